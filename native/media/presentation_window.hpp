#pragma once
// A session's presentation window: a top-level X window, or a tile of the wall in wall mode,
// made and run by the session's window thread (Session::window_thread). It paints the newest
// decoded picture letterboxed, or the placeholder "<name> · AirPlay" until the first picture;
// sizes itself to the video; and reports a user's close to the window-closed callback.

#include "native/media/platform/mailbox.hpp"
#include "native/media/session.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>

namespace kestrovane::media {

// The port other threads post the session's window requests into.
class PresentationPort final : public WindowPort {
public:
    explicit PresentationPort(Window window) : window_(window) {}
    void post(WindowRequest request) override { mailbox_.post(request); }

    // The X window (a child of the wall for a tile).
    Window x_window() const { return window_; }
    // Pictures painted so far (placeholders not counted).
    std::uint64_t pictures_painted() const { return painted_.load(std::memory_order_acquire); }

    platform::Mailbox<WindowRequest>& mailbox() { return mailbox_; }
    void count_painted_picture() { painted_.fetch_add(1, std::memory_order_release); }

private:
    const Window window_;
    platform::Mailbox<WindowRequest> mailbox_;
    std::atomic<std::uint64_t> painted_{0};
};

// Height of the placeholder's font at 96 dpi, in pixels.
inline constexpr std::int32_t placeholder_font_px = 16;

}  // namespace kestrovane::media
