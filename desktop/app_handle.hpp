#pragma once
// What the desktop logic needs of the shell that hosts it. The shell implements it; tests fake it.
// Held as std::shared_ptr<AppHandle> by every command and task that outlives its caller.

#include "core/async/runtime.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kestrovane::desktop {

struct DesktopState;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends a named event with its JSON payload to every window of the application. Callable from
    // any thread; a failed delivery is the shell's to drop.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Opens the URL in the user's default browser; the error is the opener's own text.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

    // Shows the main window, restores it from the minimised state, fits it into its monitor and
    // focuses it; nothing when there is no main window. Callable from any thread.
    virtual void show_main_window() = 0;

    // The managed state, registered before any command, link or task can reach it.
    virtual DesktopState& state() = 0;

    // The runtime that the commands and tasks run on.
    virtual async::Runtime& runtime() = 0;
};

}  // namespace kestrovane::desktop
