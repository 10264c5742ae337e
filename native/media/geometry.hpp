#pragma once
// Sizes and positions of the presentation windows and the wall, as pure functions of their
// inputs, so that the platform layer only measures and applies them.
//
// Window rectangles are outer rectangles (decorations included); `frame` is the decoration's
// total width and height (zero when no window manager decorates the window).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrovane::media {

struct Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// number × numerator / denominator with a 64-bit product, rounded half away from zero;
// -1 when the denominator is 0 or the result does not fit 32 bits.
std::int32_t mul_div(std::int32_t number, std::int32_t numerator, std::int32_t denominator);

// A length given at 96 dpi, at `dpi`.
inline std::int32_t scale_to_dpi(std::int32_t length, std::int32_t dpi) { return mul_div(length, dpi, 96); }

// --- presentation window ---

// Client size of a new presentation window before any picture: 960 × 600 at 96 dpi, at most
// three quarters of the work area.
Size initial_client_size(std::int32_t dpi, Size work_area);

// Smallest window size the user may drag a top-level window to; once the video size is known
// the video's shorter side stays at least 180 pixels at 96 dpi.
Size minimum_window_size(std::int32_t dpi, Size video, Size frame);

// Where a picture of `picture` pixels is drawn, centred and letterboxed in a client area of
// `client`. Tiles round the drawn size, top-level windows truncate it. nullopt when there is no
// picture or no client area.
std::optional<Rect> letterbox(Size client, Size picture, bool tile);

// The window rectangle that shows `video` at its native size times the DPI scale, shrunk to
// fit 84 % of the work area (frame included), kept centred on `window` and clamped into the
// work area. nullopt when there is no video size or no room.
std::optional<Rect> fit_to_video(Rect window, Rect work_area, std::int32_t dpi, Size video, Size frame);

// A tile's press turns into a drag once the pointer moved more than 4 pixels (at 96 dpi).
bool drag_started(std::int32_t dx, std::int32_t dy, std::int32_t dpi);

// --- wall window ---

// The wall's own caption strip: the top 24 pixels (at 96 dpi) of the client area, left of the
// close button.
bool wall_caption_hit(Point client_point, std::int32_t client_width, std::int32_t dpi);

// The close button: a square of the strip's height in the client area's top-right corner.
Rect wall_close_button(std::int32_t client_width, std::int32_t dpi);

using TileId = std::uint64_t;

// One tile in content units (the tiles' video pixels before scaling).
struct WallTile {
    TileId tile = 0;
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
};

struct DropTarget {
    std::size_t row = 0;       // target row, or the index a new row is inserted at
    std::size_t position = 0;  // place within the row (0 = before the first tile)
    bool within_row = false;   // false: a new row at index `row`
    double x = 0;              // the drop indicator, in content units
    double y = 0;
    double w = 0;
    double h = 0;
    bool valid = false;
};

// The wall's arrangement: rows of at most two tiles (unless the user arranged them otherwise),
// scaled as a whole into the client area with the aspect ratio kept.
class WallLayout {
public:
    std::vector<std::vector<WallTile>> rows;
    double content_w = 0;  // widest row: sum of its tiles' widths
    double content_h = 0;  // sum of each row's tallest tile
    bool user_arranged = false;
    double scale = 0;  // client pixels per content unit
    double offset_x = 0;
    double offset_y = 0;

    void recompute();
    void add_or_update_tile(TileId tile, std::uint32_t w, std::uint32_t h);
    void remove_tile(TileId tile);
    void compact_rows();
    void move_tile(TileId tile, const DropTarget& target);
    DropTarget drop_target(double x, double y, double band_limit, double thickness) const;

    // Scale and offsets for a client area of `client`.
    void place(Size client);
    // Client rectangles of a tile and of the drop indicator under the current scale.
    Rect tile_rect(const WallTile& tile) const;
    Rect indicator_rect(const DropTarget& target) const;

    bool contains(TileId tile) const;
};

// The wall's new window rectangle after its content changed from `old_content` (ow × oh, both
// 0 before the first content): the current scale is kept, a first content starts at most
// 960 × 720 (at 96 dpi), the content never shrinks below 64 pixels high or 100 wide and never
// outgrows the work area.
Rect wall_fit_rect(const WallLayout& layout, double old_w, double old_h, Rect window, Size client,
                   Rect work_area, std::int32_t dpi);

}  // namespace kestrovane::media
