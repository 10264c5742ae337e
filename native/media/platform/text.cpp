/*
 * Draws UTF-8 text with Xft in a Sans font of the given pixel size. width measures a string's
 * advance, and draw renders it clipped to a rectangle in an 8-bit RGB colour. The centred and
 * ellipsis variants compute their x position and baseline from these. Every Xft call holds
 * x11::xft_mutex.
 */
#include "native/media/platform/text.hpp"

#include "native/media/media_log.hpp"
#include "native/media/platform/x11.hpp"

#include <X11/Xft/Xft.h>

namespace kestrovane::media::platform {
namespace {
constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // …
}

TextPainter::TextPainter(Display* display, std::int32_t pixel_size) : display_(display) {
    // Xft calls are serialised through one shared mutex, here and in the other members.
    std::lock_guard lock(x11::xft_mutex());
    font_ = XftFontOpen(display_, DefaultScreen(display_), XFT_FAMILY, XftTypeString, "Sans", XFT_PIXEL_SIZE,
                        XftTypeDouble, static_cast<double>(pixel_size), nullptr);
    // A null font is kept: width then measures 0 and every draw does nothing.
    if (font_ == nullptr) log_media("cannot open the font Sans");
}

TextPainter::~TextPainter() {
    std::lock_guard lock(x11::xft_mutex());
    if (font_ != nullptr) XftFontClose(display_, font_);
}

std::int32_t TextPainter::width(std::string_view utf8) const {
    if (font_ == nullptr || utf8.empty()) return 0;
    std::lock_guard lock(x11::xft_mutex());
    XGlyphInfo extents{};
    XftTextExtentsUtf8(display_, font_, reinterpret_cast<const FcChar8*>(utf8.data()), static_cast<int>(utf8.size()),
                       &extents);
    return extents.xOff;
}

// Centres the font's ascent plus descent in box: top 10, height 40, ascent 15 and descent 5 give
// 10 + 10 + 15 = 35. Needs an open font, and both callers check for one first.
std::int32_t TextPainter::baseline_in(Rect box) const {
    return box.top + (box.height() - (font_->ascent + font_->descent)) / 2 + font_->ascent;
}

void TextPainter::draw(Drawable drawable, Rect clip, std::int32_t x, std::int32_t baseline, std::string_view utf8,
                       Rgb colour) const {
    if (font_ == nullptr || utf8.empty()) return;
    std::lock_guard lock(x11::xft_mutex());
    const int screen = DefaultScreen(display_);
    Visual* visual = DefaultVisual(display_, screen);
    const Colormap colormap = DefaultColormap(display_, screen);
    // A draw object is made per call and destroyed at the end, so any drawable can be passed.
    XftDraw* draw = XftDrawCreate(display_, drawable, visual, colormap);
    if (draw == nullptr) return;
    XRectangle r{static_cast<short>(clip.left), static_cast<short>(clip.top), static_cast<unsigned short>(clip.width()),
                 static_cast<unsigned short>(clip.height())};
    XftDrawSetClipRectangles(draw, 0, 0, &r, 1);
    // 8-bit channels are scaled by 257 to 16 bits, so 255 becomes 65535; alpha is fully opaque.
    const XRenderColor render{static_cast<unsigned short>(colour.r * 257), static_cast<unsigned short>(colour.g * 257),
                              static_cast<unsigned short>(colour.b * 257), 0xffff};
    XftColor color{};
    if (XftColorAllocValue(display_, visual, colormap, &render, &color)) {
        XftDrawStringUtf8(draw, &color, font_, x, baseline, reinterpret_cast<const FcChar8*>(utf8.data()),
                          static_cast<int>(utf8.size()));
        XftColorFree(display_, visual, colormap, &color);
    }
    XftDrawDestroy(draw);
}

void TextPainter::draw_centred(Drawable drawable, Rect box, std::string_view utf8, Rgb colour) const {
    if (font_ == nullptr) return;
    // A box from 0 to 200 and text 120 wide give x = 40; wider text gets a negative offset, and
    // the clip cuts it on both sides.
    draw(drawable, box, box.left + (box.width() - width(utf8)) / 2, baseline_in(box), utf8, colour);
}

void TextPainter::draw_left_with_ellipsis(Drawable drawable, Rect box, std::string_view utf8, Rgb colour) const {
    if (font_ == nullptr) return;
    draw(drawable, box, box.left, baseline_in(box), fit_with_ellipsis(utf8, box.width()), colour);
}

std::string TextPainter::fit_with_ellipsis(std::string_view utf8, std::int32_t available) const {
    // Otherwise keeps the longest prefix that ends on a character boundary and still fits with the
    // ellipsis. If even one character does not fit, the ellipsis alone is returned, whether it
    // fits or not.
    if (width(utf8) <= available) return std::string(utf8);
    // Character boundaries: every byte that is not a UTF-8 continuation byte.
    std::string best(ellipsis);
    for (std::size_t end = 1; end < utf8.size(); ++end) {
        if ((static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) continue;
        std::string candidate = std::string(utf8.substr(0, end)) + std::string(ellipsis);
        // The first candidate that is too wide ends the search.
        if (width(candidate) > available) break;
        best = std::move(candidate);
    }
    return best;
}

}  // namespace kestrovane::media::platform
