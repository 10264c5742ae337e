/*
 * Decodes the first image of an ICO file into RGBA pixels. The icon header and the first directory
 * entry give the image's byte range. Bytes that start with the PNG signature go to libpng's
 * simplified reader; any other bytes are read as an uncompressed 24- or 32-bit bitmap with its
 * mask. Every failure comes back as a text rather than an exception.
 */
#include "desktop/icon_file.hpp"

#include <png.h>

#include <cstring>

namespace kestrovane::desktop {
namespace {

// Little-endian: bytes 0x34, 0x12 give 0x1234. The caller must have checked that both bytes exist.
std::uint32_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return read_u16(bytes, at) | (read_u16(bytes, at + 2) << 16);
}

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> data) {
    // libpng's simplified API needs the structure zeroed and its version set before reading
    // begins.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
        return std::unexpected(std::string("icon image is not a readable PNG: ") + image.message);
    }
    image.format = PNG_FORMAT_RGBA;
    // The format is set before PNG_IMAGE_SIZE, so the buffer holds four bytes for each pixel.
    RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        const std::string message = image.message;
        png_image_free(&image);
        return std::unexpected("icon image is not a readable PNG: " + message);
    }
    return out;
}

std::expected<RgbaImage, std::string> decode_bitmap(std::span<const std::uint8_t> data) {
    // A bitmap needs a 40-byte header at least. The header's own size, which may be larger, gives
    // where the pixels start.
    if (data.size() < 40 || read_u32(data, 0) < 40) return std::unexpected("icon bitmap header is truncated");
    const std::uint32_t header_size = read_u32(data, 0);
    const auto width = static_cast<std::int32_t>(read_u32(data, 4));
    const auto double_height = static_cast<std::int32_t>(read_u32(data, 8));
    const std::uint32_t bits = read_u16(data, 14);
    const std::uint32_t compression = read_u32(data, 16);
    // The stored height counts the colour rows and the mask rows together, so it must be even, and
    // the image is half as tall, at most 1024 by 1024.
    if (width <= 0 || width > 1024 || double_height <= 0 || double_height % 2 != 0 || double_height / 2 > 1024) {
        return std::unexpected("icon bitmap has an unusable size");
    }
    if (compression != 0 || (bits != 32 && bits != 24)) {
        return std::unexpected("icon bitmap is neither 32 nor 24 bits a pixel uncompressed");
    }
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(double_height / 2);
    // Rows are padded to four bytes. At width 10 and 24 bits, a colour row takes 32 bytes and a
    // mask row takes 4.
    const std::size_t colour_stride = ((w * bits + 31) / 32) * 4;
    const std::size_t mask_stride = ((w + 31) / 32) * 4;
    const std::size_t colour_at = header_size;
    const std::size_t mask_at = colour_at + colour_stride * h;
    const bool has_mask = data.size() >= mask_at + mask_stride * h;
    // The mask bytes are read only for 24-bit images, so only they must hold the whole mask.
    // 32-bit images take their alpha from the pixel instead.
    if (data.size() < mask_at || (bits == 24 && !has_mask)) return std::unexpected("icon bitmap is truncated");

    RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), std::vector<std::uint8_t>(w * h * 4)};
    for (std::size_t y = 0; y < h; ++y) {
        const std::size_t source_row = h - 1 - y;  // bitmaps store the bottom row first
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t* px = data.data() + colour_at + source_row * colour_stride + x * (bits / 8);
            std::uint8_t* dst = out.rgba.data() + (y * w + x) * 4;
            // Pixels are stored blue, green, red, so the bytes are swapped into RGBA order.
            dst[0] = px[2];
            dst[1] = px[1];
            dst[2] = px[0];
            if (bits == 32) {
                dst[3] = px[3];
            } else {
                const std::uint8_t mask_byte = data[mask_at + source_row * mask_stride + x / 8];
                // One mask bit per pixel, most significant first. At x = 10, the bit is 0x20 of
                // byte 1, and a set bit makes the pixel transparent.
                dst[3] = (mask_byte & (0x80 >> (x % 8))) ? 0 : 255;
            }
        }
    }
    return out;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_first_icon_image(std::span<const std::uint8_t> ico) {
    // An icon file starts with 0, then type 1, then an image count.
    if (ico.size() < 6 || read_u16(ico, 0) != 0 || read_u16(ico, 2) != 1) {
        return std::unexpected("not an icon file");
    }
    if (read_u16(ico, 4) == 0 || ico.size() < 6 + 16) return std::unexpected("icon file holds no image");
    // The first directory entry is 16 bytes long and starts at byte 6. Its bytes 8 and 12 hold the
    // image's size and offset.
    const std::uint32_t size = read_u32(ico, 6 + 8);
    const std::uint32_t offset = read_u32(ico, 6 + 12);
    // Comparing size with the bytes left after offset, rather than adding the two, cannot
    // overflow.
    if (offset > ico.size() || size > ico.size() - offset) return std::unexpected("icon image lies outside the file");
    const auto data = ico.subspan(offset, size);
    static constexpr std::uint8_t png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (data.size() >= sizeof png_signature && std::memcmp(data.data(), png_signature, sizeof png_signature) == 0) {
        return decode_png(data);
    }
    return decode_bitmap(data);
}

}  // namespace kestrovane::desktop
