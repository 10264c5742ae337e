#pragma once
// Reads the first image of a Windows icon file (.ico): the program's default window icon is that
// image, decoded when the program is built.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kestrovane::desktop {

// Straight-alpha RGBA pixels, 8 bits a channel, rows from the top.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The first image of the icon directory, stored either as a PNG or as a bitmap of 32 bits a pixel
// (its own alpha) or 24 bits a pixel (transparency from the AND mask).
std::expected<RgbaImage, std::string> decode_first_icon_image(std::span<const std::uint8_t> ico);

}  // namespace kestrovane::desktop
