#pragma once
// Pictures for the window tests and benchmarks, and handing them to a session's window the way
// the decoder hands over a decoded picture.

#include "native/media/session.hpp"
#include "native/media/video_frame.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

namespace kestrovane::media::testing {

// Four quadrants: red, green / blue, white.
inline VideoFrame quadrants(std::int32_t w, std::int32_t h, std::uint8_t shade = 255) {
    VideoFrame f;
    f.width = w;
    f.height = h;
    f.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x) {
            const bool right = x >= w / 2;
            const bool bottom = y >= h / 2;
            std::uint8_t r = 0;
            std::uint8_t g = 0;
            std::uint8_t b = 0;
            if (!right && !bottom) r = shade;
            if (right && !bottom) g = shade;
            if (!right && bottom) b = shade;
            if (right && bottom) r = g = b = shade;
            std::uint8_t* p = f.pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    }
    return f;
}

// Hands `frame` to the session's window as the decoder does with a decoded picture; returns the
// picture it replaced, so that a caller can free it when it pleases.
inline VideoFrame hand_over(Session& session, VideoFrame frame) {
    bool size_changed = false;
    {
        std::lock_guard lock(session.frame_mutex);
        std::swap(session.pending, frame);
        session.pending_set = true;
        if (session.pending.width != session.last_w || session.pending.height != session.last_h) {
            session.last_w = session.pending.width;
            session.last_h = session.pending.height;
            size_changed = true;
        }
    }
    if (auto port = session.window.load()) {
        if (size_changed) port->post(WindowRequest::VideoSizeChanged);
        port->post(WindowRequest::Repaint);
    }
    return frame;
}

}  // namespace kestrovane::media::testing
