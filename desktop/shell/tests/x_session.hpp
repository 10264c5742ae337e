#pragma once
// A private X display for the shell's tests: an Xvfb of its own with the openbox window manager,
// so that frames, focus, minimising and the work area behave as on a desktop. The test process's
// DISPLAY points at it while it lives.

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

namespace kestrovane::desktop::shell::testing {

struct XSessionOptions {
    int width = 1920;
    int height = 1080;
    // Text for the RESOURCE_MANAGER property, set before anything else connects (e.g. "Xft.dpi:\t144\n").
    std::string resources;
};

class XSession {
public:
    explicit XSession(const XSessionOptions& options = {});
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& display_name() const { return display_name_; }
    // A connection of the session's own, for looking at windows from outside the program.
    Display* display() const { return display_; }

    // Reserves a strip of `height` pixels at the top of the screen, as a panel does; returns once
    // the window manager has taken it out of the work area.
    void add_top_panel(int height);

private:
    pid_t xvfb_ = -1;
    pid_t window_manager_ = -1;
    std::string display_name_;
    Display* display_ = nullptr;
    Window panel_ = 0;
};

// Calls `done` after each pass of the default GLib main context until it answers true or the
// time runs out; gives its last answer.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kestrovane::desktop::shell::testing
