#pragma once
// One decoded picture. Pictures move between the decoder and the window by swapping whole
// records, never by copying pixels, so each buffer keeps the capacity it has grown to.

#include <cstdint>
#include <vector>

namespace kestrovane::media {

struct VideoFrame {
    std::vector<std::uint8_t> pixels;  // top-down BGRA, rows of exactly 4 * width bytes
    std::int32_t width = 0;
    std::int32_t height = 0;
};

}  // namespace kestrovane::media
