#pragma once
// Opening a link in the user's default application for its scheme (the browser for https).

#include <expected>
#include <string>

namespace kestrovane::desktop::shell {

// Hands `url` to the default handler through GIO, which starts it with the link as one argument
// of its own: the link never passes through a shell. The error is GLib's message.
std::expected<void, std::string> open_in_default_app(const std::string& url);

}  // namespace kestrovane::desktop::shell
