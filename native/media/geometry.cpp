/*
 * Computes the window and wall geometry: rounded DPI scaling, letterboxing, fitting a window to
 * its video, hit tests for the wall's strip and close button, and the wall's row layout.
 * WallLayout keeps tiles in content units. Adding, removing and moving a tile end with
 * recompute(), which restacks the rows and refreshes content_w and content_h. place() must run
 * after that and before tile_rect or indicator_rect, which read its scale and offsets.
 */
#include "native/media/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrovane::media {

std::int32_t mul_div(std::int32_t number, std::int32_t numerator, std::int32_t denominator) {
    if (denominator == 0) return -1;
    const std::int64_t product = std::int64_t{number} * numerator;
    // Adding half the divisor to the magnitude before truncating rounds half away from zero: 5 ×
    // 144 / 96 = 7.5 becomes (720 + 48) / 96 = 8, and -5 gives -8.
    const std::int64_t half = std::abs(std::int64_t{denominator}) / 2;
    const bool negative = (product < 0) != (denominator < 0);
    const std::int64_t magnitude = (std::abs(product) + half) / std::abs(std::int64_t{denominator});
    const std::int64_t result = negative ? -magnitude : magnitude;
    if (result > std::numeric_limits<std::int32_t>::max() || result < std::numeric_limits<std::int32_t>::min()) {
        return -1;
    }
    return static_cast<std::int32_t>(result);
}

Size initial_client_size(std::int32_t dpi, Size work_area) {
    // At 144 dpi on a 1920 × 1080 work area: min(1440, 1440) × min(900, 810) = 1440 × 810.
    return {std::min(scale_to_dpi(960, dpi), work_area.width * 3 / 4),
            std::min(scale_to_dpi(600, dpi), work_area.height * 3 / 4)};
}

Size minimum_window_size(std::int32_t dpi, Size video, Size frame) {
    // Without a video size the minimum is a fixed 240 × 180 at 96 dpi, with no frame added.
    if (video.width < 1 || video.height < 1) return {scale_to_dpi(240, dpi), scale_to_dpi(180, dpi)};
    // n is the video's shorter side and the longer side follows the aspect ratio: a 1920 × 1080
    // video at 96 dpi gives 320 × 180 plus the frame.
    const std::int32_t n = scale_to_dpi(180, dpi);
    if (video.width < video.height) {
        return {n + frame.width, mul_div(n, video.height, video.width) + frame.height};
    }
    return {mul_div(n, video.width, video.height) + frame.width, n + frame.height};
}

std::optional<Rect> letterbox(Size client, Size picture, bool tile) {
    if (client.width < 1 || client.height < 1 || picture.width < 1 || picture.height < 1) return std::nullopt;
    // s is the largest scale at which the whole picture fits: 1280 × 720 in 800 × 600 gives
    // min(0.833, 0.625) = 0.625, drawn 800 × 450 at (0, 75).
    const double s = std::min(static_cast<double>(client.height) / picture.height,
                              static_cast<double>(client.width) / picture.width);
    const double w = picture.width * s;
    const double h = picture.height * s;
    const auto drawn = [tile](double v) {
        // Either way the drawn side is never below 1 pixel.
        return std::max<std::int32_t>(1, tile ? static_cast<std::int32_t>(std::lround(v)) : static_cast<std::int32_t>(v));
    };
    const std::int32_t dw = drawn(w);
    const std::int32_t dh = drawn(h);
    const std::int32_t x = (client.width - dw) / 2;
    const std::int32_t y = (client.height - dh) / 2;
    return Rect{x, y, x + dw, y + dh};
}

std::optional<Rect> fit_to_video(Rect window, Rect work_area, std::int32_t dpi, Size video, Size frame) {
    if (video.width < 1 || video.height < 1) return std::nullopt;
    // The DPI factor, capped by what fits 84 % of the work area once the frame is taken off.
    const double s = std::min({dpi / 96.0, (0.84 * work_area.width() - frame.width) / video.width,
                               (0.84 * work_area.height() - frame.height) / video.height});
    // A work area too small for the frame gives s at or below 0.
    if (!(s > 0)) return std::nullopt;
    const std::int32_t w = frame.width + static_cast<std::int32_t>(video.width * s);
    const std::int32_t h = frame.height + static_cast<std::int32_t>(video.height * s);
    std::int32_t x = (window.left + window.right) / 2 - w / 2;
    std::int32_t y = (window.top + window.bottom) / 2 - h / 2;
    // Clamping to max(left, right - w) keeps the bounds ordered when the window is wider than the
    // work area, so its left edge then stays on the work area.
    x = std::clamp(x, work_area.left, std::max(work_area.left, work_area.right - w));
    y = std::clamp(y, work_area.top, std::max(work_area.top, work_area.bottom - h));
    return Rect{x, y, x + w, y + h};
}

bool drag_started(std::int32_t dx, std::int32_t dy, std::int32_t dpi) {
    // Strictly more than the threshold: at 96 dpi a move of (3, 4), 5 pixels, starts a drag, and
    // (0, 4) does not.
    return std::hypot(static_cast<double>(dx), static_cast<double>(dy)) > scale_to_dpi(4, dpi);
}

bool wall_caption_hit(Point p, std::int32_t client_width, std::int32_t dpi) {
    const std::int32_t strip = scale_to_dpi(24, dpi);
    // The strip stops one button width short of the right edge, so presses on the close button are
    // not caption hits.
    return p.x >= 0 && p.x < client_width - strip && p.y >= 0 && p.y < strip;
}

Rect wall_close_button(std::int32_t client_width, std::int32_t dpi) {
    const std::int32_t b = scale_to_dpi(24, dpi);
    return Rect{client_width - b, 0, client_width, b};
}

// Rows stack top to bottom and tiles left to right; each row is as tall as its tallest tile. Rows
// {640×360, 640×480} and {1280×720} give content 1280 × 1200.
void WallLayout::recompute() {
    content_w = 0;
    content_h = 0;
    for (auto& row : rows) {
        double x = 0;
        double tallest = 0;
        for (auto& t : row) {
            t.x = x;
            t.y = content_h;
            x += t.w;
            tallest = std::max(tallest, t.h);
        }
        content_w = std::max(content_w, x);
        content_h += tallest;
    }
}

bool WallLayout::contains(TileId tile) const {
    return std::ranges::any_of(rows, [tile](const auto& row) {
        return std::ranges::any_of(row, [tile](const WallTile& t) { return t.tile == tile; });
    });
}

void WallLayout::add_or_update_tile(TileId tile, std::uint32_t w, std::uint32_t h) {
    bool found = false;
    for (auto& row : rows) {
        for (auto& t : row) {
            if (t.tile == tile) {
                t.w = w;
                t.h = h;
                found = true;
            }
        }
    }
    // A known tile only takes its new size and keeps its place; a new one joins the last row while
    // it holds fewer than two tiles, else starts a row.
    if (!found) {
        if (rows.empty() || rows.back().size() >= 2) rows.emplace_back();
        rows.back().push_back(WallTile{tile, 0, 0, static_cast<double>(w), static_cast<double>(h)});
    }
    recompute();
}

void WallLayout::compact_rows() {
    std::erase_if(rows, [](const auto& row) { return row.empty(); });
    // An emptied wall forgets the user's arrangement, so later removals reflow again.
    if (rows.empty()) user_arranged = false;
}

void WallLayout::remove_tile(TileId tile) {
    for (auto& row : rows) std::erase_if(row, [tile](const WallTile& t) { return t.tile == tile; });
    compact_rows();
    // Without a user arrangement the remaining tiles are reflowed in order two per row: [A B][C D]
    // minus B becomes [A C][D].
    if (!user_arranged) {
        std::vector<WallTile> all;
        for (auto& row : rows) all.insert(all.end(), row.begin(), row.end());
        rows.clear();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i % 2 == 0) rows.emplace_back();
            rows.back().push_back(all[i]);
        }
    }
    recompute();
}

void WallLayout::move_tile(TileId tile, const DropTarget& target) {
    if (!target.valid) return;
    std::size_t r = 0;
    std::size_t n = 0;
    bool found = false;
    for (std::size_t i = 0; i < rows.size() && !found; ++i) {
        for (std::size_t j = 0; j < rows[i].size(); ++j) {
            if (rows[i][j].tile == tile) {
                r = i;
                n = j;
                found = true;
                break;
            }
        }
    }
    if (!found) return;
    const WallTile moving = rows[r][n];
    if (target.within_row) {
        if (target.row >= rows.size()) return;
        // Dropping just before or just after the tile's own slot in its own row changes nothing.
        if (target.row == r && (target.position == n || target.position == n + 1)) return;
        std::size_t position = target.position;
        // Erasing the tile first shifts later slots left by one: in [A B C], moving A to position
        // 3 inserts at 2, giving [B C A].
        if (target.row == r && n < position) --position;
        rows[r].erase(rows[r].begin() + static_cast<std::ptrdiff_t>(n));
        auto& dest = rows[target.row];
        // A position past the destination's end appends.
        position = std::min(position, dest.size());
        dest.insert(dest.begin() + static_cast<std::ptrdiff_t>(position), moving);
    } else {
        // row may equal rows.size(), meaning a new last row.
        if (target.row > rows.size()) return;
        // A tile alone in its row, dropped as a new row just above or below itself, would land
        // where it already is.
        if (rows[r].size() == 1 && (target.row == r || target.row == r + 1)) return;
        // Removing the tile leaves its (maybe empty) row in place, so the target index still
        // counts the rows as they were before the move.
        rows[r].erase(rows[r].begin() + static_cast<std::ptrdiff_t>(n));
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(target.row), std::vector<WallTile>{moving});
    }
    compact_rows();
    // Any move marks the layout as arranged by the user, which stops remove_tile from reflowing
    // it.
    user_arranged = true;
    recompute();
}

DropTarget WallLayout::drop_target(double x, double y, double band_limit, double thickness) const {
    DropTarget none;
    // x and y are in content units; a point outside the content targets nothing.
    if (x < 0 || x > content_w || y < 0 || y > content_h) return none;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (row.empty()) continue;
        double rh = 0;
        double rw = 0;
        for (const auto& t : row) {
            rh = std::max(rh, t.h);
            rw += t.w;
        }
        if (rh == 0) continue;
        const double ry = row.front().y;
        // A y on the boundary between two rows matches the upper row first.
        if (y < ry || y > ry + rh) continue;
        // The top and bottom bands, 15 % of the row's height capped at band_limit, target a new
        // row before or after this one, shown as a horizontal bar across the row.
        const double band = std::min(0.15 * rh, band_limit);
        if (y < ry + band) return DropTarget{i, 0, false, 0, ry, rw, thickness, true};
        if (y > ry + rh - band) return DropTarget{i + 1, 0, false, 0, ry + rh - thickness, rw, thickness, true};
        std::size_t position = row.size();
        for (std::size_t j = 0; j < row.size(); ++j) {
            // The slot is before the first tile whose centre lies right of x: with two 640-wide
            // tiles, x = 700 lies left of the centre at 960 and gives position 1.
            if (row[j].w != 0 && row[j].x + row[j].w * 0.5 > x) {
                position = j;
                break;
            }
        }
        // The vertical bar sits at the slot's tile edge or at the row's end, held back by
        // thickness so it ends at content_w.
        const double ix = std::min(position < row.size() ? row[position].x : rw, content_w - thickness);
        return DropTarget{i, position, true, ix, ry, thickness, rh, true};
    }
    return none;
}

void WallLayout::place(Size client) {
    // A uniform scale fitting the content, centred: 1280 × 1200 in a 640 × 800 client gives 0.5,
    // offset (0, 100). Empty content gives scale 0.
    scale = (content_w != 0 && content_h != 0)
                ? std::min(static_cast<double>(client.height) / content_h, static_cast<double>(client.width) / content_w)
                : 0;
    offset_x = (client.width - content_w * scale) * 0.5;
    offset_y = (client.height - content_h * scale) * 0.5;
}

namespace {
Rect scaled_rect(double x, double y, double w, double h, double scale, double offset_x, double offset_y) {
    // Both corners are rounded independently, so a tile whose x equals its neighbour's x + w gets
    // the same rounded edge.
    return Rect{static_cast<std::int32_t>(std::lround(scale * x + offset_x)),
                static_cast<std::int32_t>(std::lround(scale * y + offset_y)),
                static_cast<std::int32_t>(std::lround((x + w) * scale + offset_x)),
                static_cast<std::int32_t>(std::lround((y + h) * scale + offset_y))};
}
}  // namespace

Rect WallLayout::tile_rect(const WallTile& t) const { return scaled_rect(t.x, t.y, t.w, t.h, scale, offset_x, offset_y); }

Rect WallLayout::indicator_rect(const DropTarget& d) const {
    return scaled_rect(d.x, d.y, d.w, d.h, scale, offset_x, offset_y);
}

Rect wall_fit_rect(const WallLayout& layout, double old_w, double old_h, Rect window, Size client, Rect work,
                   std::int32_t dpi) {
    const double cw = layout.content_w;
    const double ch = layout.content_h;
    // The frame is measured as the difference between the window and its client.
    const std::int32_t frame_w = window.width() - client.width;
    const std::int32_t frame_h = window.height() - client.height;
    const double k = dpi / 96.0;
    // Earlier content keeps the current pixels per content unit. A first content starts at the DPI
    // factor, fitted to 960 × 720 and never enlarged: 1920 × 1080 at 96 dpi gives 0.5, or 960 ×
    // 540.
    double scale = (old_w != 0 && old_h != 0) ? std::min(client.height / old_h, client.width / old_w)
                                              : k * std::min({960.0 / cw, 720.0 / ch, 1.0});
    scale = std::max(scale, std::max(k * 64.0 / ch, k * 100.0 / cw));
    // The work area is applied last, so it overrides the minimum of 64 × 100.
    scale = std::min({scale, (work.width() - frame_w) / cw, (work.height() - frame_h) / ch});
    const std::int32_t w = frame_w + static_cast<std::int32_t>(std::lround(scale * cw));
    const std::int32_t h = frame_h + static_cast<std::int32_t>(std::lround(scale * ch));
    // A resized wall keeps its top-left corner; a first one is centred on the current window.
    std::int32_t left = old_w != 0 ? window.left : (window.left + window.right - w) / 2;
    std::int32_t top = old_h != 0 ? window.top : (window.top + window.bottom - h) / 2;
    // An overflowing edge is pulled back inside from whichever side it crosses.
    left = left > work.right - w ? work.right - w : std::max(left, work.left);
    top = top > work.bottom - h ? work.bottom - h : std::max(top, work.top);
    return Rect{left, top, left + w, top + h};
}

}  // namespace kestrovane::media
