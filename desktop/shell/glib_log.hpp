#pragma once
// GLib's own log records (GTK's, WebKit's, GIO's) go into the program's log, at the same level.

namespace kestrovane::desktop::shell {

// Installs GLib's log writer; once, before GTK starts.
void forward_glib_log();

}  // namespace kestrovane::desktop::shell
