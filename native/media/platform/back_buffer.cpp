/*
 * Keeps the newest decoded picture on the X server and paints it letterboxed. upload copies BGRA
 * rows into an XImage, which sits in shared memory when MIT-SHM attaches and in malloc'd memory
 * otherwise. It then puts that image into a pixmap of the picture's size, and image and pixmap are
 * rebuilt only when the size changes. compose fills black bars around the target and lets XRender
 * scale the pixmap bilinearly into it, either into the window or into an off-screen pixmap that
 * present copies across. release frees the source and off-screen objects, and the destructor then
 * frees the window picture and the GC.
 */
#include "native/media/platform/back_buffer.hpp"

#include "native/media/platform/x11.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

namespace kestrovane::media::platform {

BackBuffer::BackBuffer(Display* display, Window window)
    : display_(display),
      window_(window),
      gc_(XCreateGC(display, window, 0, nullptr)),
      format_(XRenderFindVisualFormat(display, DefaultVisual(display, DefaultScreen(display)))) {
    // The bars and clear_off_screen fill with this GC's foreground.
    XSetForeground(display_, gc_, BlackPixel(display_, DefaultScreen(display_)));
    window_picture_ = XRenderCreatePicture(display_, window_, format_, 0, nullptr);
}

BackBuffer::~BackBuffer() {
    release();
    XRenderFreePicture(display_, window_picture_);
    XFreeGC(display_, gc_);
}

bool BackBuffer::make_source(Size size) {
    // Any previous image, pixmap and picture are freed first; upload reaches this only when the
    // picture size changes.
    release_source();
    const int screen = DefaultScreen(display_);
    Visual* visual = DefaultVisual(display_, screen);
    const auto depth = static_cast<unsigned>(DefaultDepth(display_, screen));
    const auto w = static_cast<unsigned>(size.width);
    const auto h = static_cast<unsigned>(size.height);

    // Shared memory spares copying every picture through the socket; a remote server (or one
    // that refuses the segment) gets the plain image.
    if (XShmQueryExtension(display_)) {
        image_ = XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &shm_, w, h);
        if (image_ != nullptr) {
            // The segment is sized from the row length Xlib chose, which may exceed width × 4.
            shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * h, IPC_CREAT | 0600);
            void* address = shm_.shmid >= 0 ? shmat(shm_.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
            if (address != reinterpret_cast<void*>(-1)) {
                shm_.shmaddr = image_->data = static_cast<char*>(address);
                shm_.readOnly = False;
                // X errors arrive asynchronously, so the trap syncs to learn whether the server
                // could attach the segment.
                x11::ErrorTrap trap(display_);
                XShmAttach(display_, &shm_);
                shm_attached_ = trap.sync_ok();
            }
            // Marked for removal at once: the segment goes with the last detach, even after a crash.
            if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
            if (!shm_attached_) {
                if (image_->data != nullptr) shmdt(image_->data);
                // data is cleared before XDestroyImage, so XDestroyImage does not free memory it
                // never allocated.
                image_->data = nullptr;
                XDestroyImage(image_);
                image_ = nullptr;
            }
        }
    }
    if (image_ == nullptr) {
        // 32-bit pixels with the row length computed by Xlib; 1280 × 720 takes 3,686,400 bytes.
        char* data = static_cast<char*>(std::malloc(std::size_t{w} * h * 4));
        if (data == nullptr) return false;
        image_ = XCreateImage(display_, visual, depth, ZPixmap, 0, data, w, h, 32, 0);
        if (image_ == nullptr) {
            std::free(data);
            return false;
        }
    }
    x11::ErrorTrap trap(display_);
    source_ = XCreatePixmap(display_, window_, w, h, depth);
    // Edge pixels repeat outwards, so bilinear scaling does not darken the picture's border.
    XRenderPictureAttributes attributes{};
    attributes.repeat = RepeatPad;
    source_picture_ = XRenderCreatePicture(display_, source_, format_, CPRepeat, &attributes);
    XRenderSetPictureFilter(display_, source_picture_, FilterBilinear, nullptr, 0);
    // On failure source_size_ stays empty, so holds_picture reports that no picture is held.
    if (!trap.sync_ok()) {
        release_source();
        return false;
    }
    source_size_ = size;
    return true;
}

void BackBuffer::release_source() {
    if (source_picture_ != None) XRenderFreePicture(display_, source_picture_);
    if (source_ != None) XFreePixmap(display_, source_);
    source_picture_ = None;
    source_ = None;
    if (image_ != nullptr) {
        if (shm_attached_) {
            XShmDetach(display_, &shm_);
            // The sync makes the server detach before the client unmaps the segment with shmdt.
            XSync(display_, False);
            shmdt(shm_.shmaddr);
            image_->data = nullptr;
            shm_attached_ = false;
        }
        XDestroyImage(image_);  // frees a plain image's pixels too
        image_ = nullptr;
    }
    shm_ = {};
    source_size_ = {};
}

bool BackBuffer::upload(const VideoFrame& frame) {
    const Size size{frame.width, frame.height};
    // A failed rebuild leaves no picture and returns false.
    if (size != source_size_ && !make_source(size)) return false;
    const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
    // Row by row, since the image's bytes_per_line can be wider than the frame's tightly packed 4
    // × width bytes.
    for (std::int32_t y = 0; y < frame.height; ++y) {
        std::memcpy(image_->data + static_cast<std::ptrdiff_t>(y) * image_->bytes_per_line,
                    frame.pixels.data() + static_cast<std::size_t>(y) * row, row);
    }
    const auto w = static_cast<unsigned>(frame.width);
    const auto h = static_cast<unsigned>(frame.height);
    if (shm_attached_) {
        XShmPutImage(display_, source_, gc_, image_, 0, 0, 0, 0, w, h, False);
        XSync(display_, False);  // the server has read the segment once this returns
    } else {
        XPutImage(display_, source_, gc_, image_, 0, 0, 0, 0, w, h);
    }
    return true;
}

Pixmap BackBuffer::off_screen(Size client) {
    // The same size reuses the pixmap; otherwise the old one is freed first, and an empty size
    // only frees it, which release relies on.
    if (off_screen_ != None && off_screen_size_ == client) return off_screen_;
    if (off_screen_picture_ != None) XRenderFreePicture(display_, off_screen_picture_);
    if (off_screen_ != None) XFreePixmap(display_, off_screen_);
    off_screen_picture_ = None;
    off_screen_ = None;
    off_screen_size_ = {};
    if (client.width < 1 || client.height < 1) return None;
    x11::ErrorTrap trap(display_);
    const Pixmap pixmap =
        XCreatePixmap(display_, window_, static_cast<unsigned>(client.width), static_cast<unsigned>(client.height),
                      static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))));
    const Picture picture = XRenderCreatePicture(display_, pixmap, format_, 0, nullptr);
    if (!trap.sync_ok()) {
        // The server is out of memory for it: the paint is skipped and tried again next time.
        XRenderFreePicture(display_, picture);
        XFreePixmap(display_, pixmap);
        return None;
    }
    off_screen_ = pixmap;
    off_screen_picture_ = picture;
    off_screen_size_ = client;
    return off_screen_;
}

// Up to four rectangles: full-width bars above and below target, then left and right bars between
// its top and bottom, with empty ones dropped. A 1920 × 1200 client with a target from 0,60 to
// 1920,1140 gets only the two 1920 × 60 bars.
void BackBuffer::fill_bars(Drawable drawable, Size client, Rect t) {
    XRectangle bars[4];
    int count = 0;
    const auto add = [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
        if (w > 0 && h > 0) {
            bars[count++] = XRectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w),
                                       static_cast<unsigned short>(h)};
        }
    };
    add(0, 0, client.width, t.top);
    add(0, t.bottom, client.width, client.height - t.bottom);
    add(0, t.top, t.left, t.height());
    add(t.right, t.top, client.width - t.right, t.height());
    if (count > 0) XFillRectangles(display_, drawable, gc_, bars, count);
}

void BackBuffer::compose(bool to_off_screen, Size client, Rect target) {
    const Drawable drawable = to_off_screen ? off_screen_ : window_;
    const Picture picture = to_off_screen ? off_screen_picture_ : window_picture_;
    // Bars are drawn even before any picture arrives, leaving the area outside target black.
    fill_bars(drawable, client, target);
    if (!holds_picture() || target.width() < 1 || target.height() < 1) return;
    // The transform maps destination pixels back into the picture.
    XTransform scale{{{XDoubleToFixed(static_cast<double>(source_size_.width) / target.width()), 0, 0},
                      {0, XDoubleToFixed(static_cast<double>(source_size_.height) / target.height()), 0},
                      {0, 0, XDoubleToFixed(1)}}};
    XRenderSetPictureTransform(display_, source_picture_, &scale);
    // PictOpSrc replaces the target area outright instead of blending with it.
    XRenderComposite(display_, PictOpSrc, source_picture_, None, picture, 0, 0, 0, 0, target.left, target.top,
                     static_cast<unsigned>(target.width()), static_cast<unsigned>(target.height()));
}

// Expects off_screen(client) to have returned a pixmap.
void BackBuffer::clear_off_screen(Size client) {
    XFillRectangle(display_, off_screen_, gc_, 0, 0, static_cast<unsigned>(client.width),
                   static_cast<unsigned>(client.height));
}

// Also expects the off-screen pixmap made for this client size.
void BackBuffer::present(Size client) {
    XCopyArea(display_, off_screen_, window_, gc_, 0, 0, static_cast<unsigned>(client.width),
              static_cast<unsigned>(client.height), 0, 0);
}

void BackBuffer::release() {
    release_source();
    // An empty size frees the off-screen pixmap and its picture.
    off_screen(Size{});
}

}  // namespace kestrovane::media::platform
