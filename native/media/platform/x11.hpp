#pragma once
// The X11 side of the media windows: one Display connection per window thread, the few EWMH and
// ICCCM properties the windows use, and an error handler that logs instead of ending the process.
//
// Xlib is made thread-safe (XInitThreads) by a static initializer of this module, before main
// runs, so that it precedes every other Xlib call of the process (GTK's included).

#include "native/media/geometry.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace kestrovane::media::x11 {

// Makes sure XInitThreads ran and the logging error handler is installed; cheap after the first call.
void initialise();

// A toolkit that opens its own display installs its own error handler, which may end the process
// on an error of any connection. This puts the logging handlers back; errors of `toolkit_display`
// still go to the toolkit's handler, so that its own error traps keep working.
void reinstall_error_handlers(Display* toolkit_display);

// Xft keeps process-wide lists of displays and fonts without locking them: every Xft call, and
// every XCloseDisplay (which runs Xft's clean-up for that display), holds this lock.
std::mutex& xft_mutex();

struct DisplayCloser {
    void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection of the calling thread's own; null (logged) when the display cannot be opened.
DisplayPtr open_display();

// While one lives, X errors of the calling thread's requests are recorded instead of logged.
// Each connection is used by one thread only, so its errors arrive on that thread.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Waits for the server to process everything sent so far; true when no request failed.
    bool sync_ok();

private:
    Display* display_;
    bool* previous_;
    bool failed_ = false;
};

Atom atom(Display* display, const char* name);

// Dots per inch from the Xft.dpi resource; 96 when absent or unreadable.
std::int32_t dpi(Display* display);

// The work area from _NET_WORKAREA of the current desktop; the root window when absent.
Rect work_area(Display* display);

// Decoration sizes from _NET_FRAME_EXTENTS (zero before the window manager framed the window,
// or without one): left, right, top, bottom.
struct FrameExtents {
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::int32_t top = 0;
    std::int32_t bottom = 0;
    Size size() const { return {left + right, top + bottom}; }
};
FrameExtents frame_extents(Display* display, Window window);

// The window's size inside its border.
Size client_size(Display* display, Window window);

// The window's outer rectangle (decorations included) in root coordinates, and its client size.
struct WindowGeometry {
    Rect outer;
    Size client;
    FrameExtents frame;
};
WindowGeometry window_geometry(Display* display, Window window);

// Moves and sizes a top-level window so that its outer rectangle becomes `outer`.
void move_resize_outer(Display* display, Window window, Rect outer, const FrameExtents& frame);

// Maximised in both directions, or minimised (iconic or hidden), as _NET_WM_STATE and WM_STATE say.
bool is_maximised(Display* display, Window window);
bool is_minimised(Display* display, Window window);

// Title in _NET_WM_NAME (UTF-8) and WM_NAME; WM_CLASS; WM_DELETE_WINDOW in WM_PROTOCOLS.
void set_top_level_properties(Display* display, Window window, std::string_view title, const char* class_name);

// True for a ClientMessage carrying WM_DELETE_WINDOW.
bool is_delete_request(Display* display, const XEvent& event);

// Maps (restoring a minimised window), raises and asks the window manager to activate the window.
void bring_to_front(Display* display, Window window);

// Lets the window manager move the window as if its title bar were pressed at `root_point`
// with `button` (the caller has given up its own pointer grab).
void begin_move(Display* display, Window window, Point root_point, unsigned int button);

// Withdraws a top-level window (hides it) as ICCCM asks.
void hide(Display* display, Window window);

// Screen point to the window's client coordinates.
Point to_client(Display* display, Window window, Point root_point);

// The visual the windows paint with: TrueColor, 24 or 32 bits deep, pixels stored as B, G, R, X
// bytes, known to XRender (which scales the pictures). False otherwise: the windows then cannot
// be made.
bool has_bgrx_visual(Display* display);

// Blocks until the X connection has an event queued or `fd` turns readable; sends what is
// buffered first.
void wait_for_input(Display* display, int fd);

// Pixel value of an RGB colour on such a visual.
inline unsigned long pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | b;
}

}  // namespace kestrovane::media::x11
