#pragma once
// Text on the media windows, drawn with Xft in the "Sans" family.

#include "native/media/geometry.hpp"

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <string_view>

typedef struct _XftFont XftFont;

namespace kestrovane::media::platform {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

class TextPainter {
public:
    // `pixel_size`: the font's height in pixels (already scaled to the display's DPI).
    TextPainter(Display* display, std::int32_t pixel_size);
    ~TextPainter();
    TextPainter(const TextPainter&) = delete;
    TextPainter& operator=(const TextPainter&) = delete;

    bool ok() const { return font_ != nullptr; }
    std::int32_t width(std::string_view utf8) const;

    // One line centred in `box`, both ways.
    void draw_centred(Drawable drawable, Rect box, std::string_view utf8, Rgb colour) const;
    // One line left-aligned and vertically centred in `box`, ended with "…" where it is cut to fit.
    void draw_left_with_ellipsis(Drawable drawable, Rect box, std::string_view utf8, Rgb colour) const;

    // The longest start of `utf8`, cut at a character boundary, that followed by "…" fits `width`
    // (all of it when it fits as it is).
    std::string fit_with_ellipsis(std::string_view utf8, std::int32_t width) const;

private:
    void draw(Drawable drawable, Rect clip, std::int32_t x, std::int32_t baseline, std::string_view utf8,
              Rgb colour) const;
    std::int32_t baseline_in(Rect box) const;

    Display* display_;
    XftFont* font_ = nullptr;
};

}  // namespace kestrovane::media::platform
