#pragma once
// The synchronous commands: sign-in and sign-out, and the links the page asks to open in the
// user's browser. They run on the UI thread and reply before they return.

#include "desktop/app_handle.hpp"
#include "desktop/command_reply.hpp"
#include "desktop/desktop_state.hpp"

#include <string>

namespace kestrovane::desktop {

// Opens the service's sign-in page; the sign-in comes back later as the application's own link.
CommandReply sign_in(AppHandle& app);
// Deletes the token file and stores the signed-out account; emits nothing.
CommandReply sign_out(const DesktopState& state);
// Open `url` in its normalised form when it is an https link with a host and no user information.
CommandReply open_update_download(AppHandle& app, const std::string& url);
CommandReply open_announcement_link(AppHandle& app, const std::string& url);

}  // namespace kestrovane::desktop
