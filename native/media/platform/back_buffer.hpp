#pragma once
// A window's off-screen picture: a client-side BGRX image of the client size (in shared memory
// when the server offers MIT-SHM, else a plain XImage), into which pictures are scaled with
// libswscale, and, for windows that draw text over the picture, a server-side pixmap of the same
// size. Used only on its window's thread; rebuilt when the client size changes.

#include "native/media/geometry.hpp"
#include "native/media/video_frame.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

struct SwsContext;

namespace kestrovane::media::platform {

class BackBuffer {
public:
    explicit BackBuffer(Display* display);
    ~BackBuffer();
    BackBuffer(const BackBuffer&) = delete;
    BackBuffer& operator=(const BackBuffer&) = delete;

    // Makes the buffer `size` large (a no-op when it already is); false when it cannot be made.
    bool ensure(Size size);
    void release();

    Size size() const { return size_; }

    // Fills the whole image black.
    void clear();
    // Draws `frame` scaled into `target` (client coordinates inside the image) and fills the
    // rest of the image black.
    bool draw_picture(const VideoFrame& frame, Rect target);

    // Copies the image to `drawable` at (0, 0); returns once the server has read it, so the
    // image may be drawn into again.
    void put(Drawable drawable, GC gc);

    // The server-side copy for drawing text over the picture; made on first use.
    Pixmap pixmap(Drawable window);

private:
    void fill_black(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

    Display* display_;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool shm_attached_ = false;
    Pixmap pixmap_ = None;
    Size size_{};
    SwsContext* sws_ = nullptr;
};

}  // namespace kestrovane::media::platform
