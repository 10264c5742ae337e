#include "native/media/platform/back_buffer.hpp"

#include "native/media/platform/x11.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kestrovane::media::platform {

BackBuffer::BackBuffer(Display* display) : display_(display) {}

BackBuffer::~BackBuffer() {
    release();
    sws_freeContext(sws_);
}

bool BackBuffer::ensure(Size size) {
    if (image_ != nullptr && size == size_) return true;
    release();
    if (size.width < 1 || size.height < 1) return false;
    const int screen = DefaultScreen(display_);
    Visual* visual = DefaultVisual(display_, screen);
    const int depth = DefaultDepth(display_, screen);
    const auto w = static_cast<unsigned>(size.width);
    const auto h = static_cast<unsigned>(size.height);

    // Shared memory spares copying every picture through the socket; a remote server (or one
    // that refuses the segment) gets the plain image.
    if (XShmQueryExtension(display_)) {
        image_ = XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_, w, h);
        if (image_ != nullptr) {
            shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * h, IPC_CREAT | 0600);
            void* address = shm_.shmid >= 0 ? shmat(shm_.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
            if (address != reinterpret_cast<void*>(-1)) {
                shm_.shmaddr = image_->data = static_cast<char*>(address);
                shm_.readOnly = False;
                x11::ErrorTrap trap(display_);
                XShmAttach(display_, &shm_);
                shm_attached_ = trap.sync_ok();
            }
            // Marked for removal at once: the segment goes with the last detach, even after a crash.
            if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
            if (!shm_attached_) {
                if (image_->data != nullptr) shmdt(image_->data);
                image_->data = nullptr;
                XDestroyImage(image_);
                image_ = nullptr;
            }
        }
    }
    if (image_ == nullptr) {
        char* data = static_cast<char*>(std::malloc(std::size_t{w} * h * 4));
        if (data == nullptr) return false;
        image_ = XCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, 0, data, w, h, 32, 0);
        if (image_ == nullptr) {
            std::free(data);
            return false;
        }
    }
    size_ = size;
    return true;
}

void BackBuffer::release() {
    if (pixmap_ != None) {
        XFreePixmap(display_, pixmap_);
        pixmap_ = None;
    }
    if (image_ != nullptr) {
        if (shm_attached_) {
            XShmDetach(display_, &shm_);
            XSync(display_, False);
            shmdt(shm_.shmaddr);
            image_->data = nullptr;
            shm_attached_ = false;
        }
        XDestroyImage(image_);  // frees a plain image's pixels too
        image_ = nullptr;
    }
    shm_ = {};
    size_ = {};
}

void BackBuffer::fill_black(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    if (w <= 0 || h <= 0) return;
    for (std::int32_t row = y; row < y + h; ++row) {
        std::memset(image_->data + static_cast<std::ptrdiff_t>(row) * image_->bytes_per_line + x * 4, 0,
                    static_cast<std::size_t>(w) * 4);
    }
}

void BackBuffer::clear() { fill_black(0, 0, size_.width, size_.height); }

bool BackBuffer::draw_picture(const VideoFrame& frame, Rect target) {
    const std::int32_t cw = size_.width;
    const std::int32_t ch = size_.height;
    target.left = std::clamp(target.left, 0, cw);
    target.right = std::clamp(target.right, target.left, cw);
    target.top = std::clamp(target.top, 0, ch);
    target.bottom = std::clamp(target.bottom, target.top, ch);
    fill_black(0, 0, cw, target.top);
    fill_black(0, target.bottom, cw, ch - target.bottom);
    fill_black(0, target.top, target.left, target.height());
    fill_black(target.right, target.top, cw - target.right, target.height());
    if (target.width() < 1 || target.height() < 1) return true;

    const std::int32_t stride = image_->bytes_per_line;
    auto* dst = reinterpret_cast<std::uint8_t*>(image_->data) + static_cast<std::ptrdiff_t>(target.top) * stride +
                target.left * 4;
    const std::int32_t src_stride = frame.width * 4;
    if (target.width() == frame.width && target.height() == frame.height) {
        for (std::int32_t row = 0; row < frame.height; ++row) {
            std::memcpy(dst + static_cast<std::ptrdiff_t>(row) * stride,
                        frame.pixels.data() + static_cast<std::ptrdiff_t>(row) * src_stride,
                        static_cast<std::size_t>(src_stride));
        }
        return true;
    }
    sws_ = sws_getCachedContext(sws_, frame.width, frame.height, AV_PIX_FMT_BGRA, target.width(), target.height(),
                                AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) return false;
    const std::uint8_t* src_planes[4] = {frame.pixels.data(), nullptr, nullptr, nullptr};
    const int src_strides[4] = {src_stride, 0, 0, 0};
    std::uint8_t* dst_planes[4] = {dst, nullptr, nullptr, nullptr};
    const int dst_strides[4] = {stride, 0, 0, 0};
    return sws_scale(sws_, src_planes, src_strides, 0, frame.height, dst_planes, dst_strides) == target.height();
}

void BackBuffer::put(Drawable drawable, GC gc) {
    const auto w = static_cast<unsigned>(size_.width);
    const auto h = static_cast<unsigned>(size_.height);
    if (shm_attached_) {
        XShmPutImage(display_, drawable, gc, image_, 0, 0, 0, 0, w, h, False);
        XSync(display_, False);  // the server has read the segment once this returns
    } else {
        XPutImage(display_, drawable, gc, image_, 0, 0, 0, 0, w, h);
    }
}

Pixmap BackBuffer::pixmap(Drawable window) {
    if (pixmap_ == None && image_ != nullptr) {
        pixmap_ = XCreatePixmap(display_, window, static_cast<unsigned>(size_.width),
                                static_cast<unsigned>(size_.height),
                                static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))));
    }
    return pixmap_;
}

}  // namespace kestrovane::media::platform
