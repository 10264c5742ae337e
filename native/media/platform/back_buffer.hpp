#pragma once
// A window's pictures on the X server. The newest picture is copied into a shared-memory image
// (a plain XImage where the server offers no MIT-SHM) and put into a server-side pixmap of the
// picture's size, once per picture; every paint then lets the server scale it (XRender, bilinear)
// into the letterbox rectangle, either straight into the window or, for windows that draw text
// over the picture, into an off-screen pixmap of the client size that is then copied to the
// window in one request. Used only on its window's thread.

#include "native/media/geometry.hpp"
#include "native/media/video_frame.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>

#include <cstdint>

namespace kestrovane::media::platform {

class BackBuffer {
public:
    BackBuffer(Display* display, Window window);
    ~BackBuffer();
    BackBuffer(const BackBuffer&) = delete;
    BackBuffer& operator=(const BackBuffer&) = delete;

    // Sends `frame` to the server; false when the memory for it cannot be had.
    bool upload(const VideoFrame& frame);
    bool holds_picture() const { return source_size_.width > 0; }

    // The off-screen pixmap of `client` size (made or re-made as needed); None when it cannot be made.
    Pixmap off_screen(Size client);

    // Black bars around `target` and the uploaded picture scaled into it, drawn into the
    // off-screen pixmap (`to_off_screen`) or straight into the window.
    void compose(bool to_off_screen, Size client, Rect target);
    // The off-screen pixmap filled black.
    void clear_off_screen(Size client);
    // Copies the off-screen pixmap to the window.
    void present(Size client);

    GC gc() const { return gc_; }

    // Frees everything on the server and in shared memory.
    void release();

private:
    bool make_source(Size size);
    void release_source();
    void fill_bars(Drawable drawable, Size client, Rect target);

    Display* display_;
    Window window_;
    GC gc_;
    XRenderPictFormat* format_;
    Picture window_picture_ = None;

    // The picture as the server holds it.
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool shm_attached_ = false;
    Pixmap source_ = None;
    Picture source_picture_ = None;
    Size source_size_{};

    Pixmap off_screen_ = None;
    Picture off_screen_picture_ = None;
    Size off_screen_size_{};
};

}  // namespace kestrovane::media::platform
