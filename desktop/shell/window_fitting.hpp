#pragma once
// Keeping the main window inside its monitor's work area on GTK/X11, in physical pixels: the
// window is measured here and placed as compute_window_fit says.

#include <gtk/gtk.h>

namespace kestrovane::desktop::shell {

// Leaves a minimised, maximised or full-screen window alone (its minimum size too); otherwise
// sets its minimum inner size, and its inner size and position where they change. Reports
// nothing: a window that cannot be measured stays as it is. On the UI thread.
//
// The minimum lives in the window's geometry hints, so the window must not also have a size
// request of that size (GTK keeps a window at least as large as its request).
void fit_window_to_monitor(GtkWindow* window);

}  // namespace kestrovane::desktop::shell
