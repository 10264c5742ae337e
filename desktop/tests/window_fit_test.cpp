/*
 * Tests compute_window_fit through tables of work areas, window positions and sizes, and display
 * scales, each row compared with an expected WindowFit. The outer size includes the window frame
 * and the inner size does not, so their difference (16 by 39 in many rows) is the frame the fit
 * must leave room for. Expected values list width and height, then a pair that the scale rows
 * multiply (520 by 420 at scale 1.0), then x and y. The last test feeds a result back in and
 * expects it unchanged.
 */
#include "desktop/window_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>

namespace {

using kestrovane::desktop::compute_window_fit;
using kestrovane::desktop::WindowFit;
using kestrovane::desktop::WorkArea;

// One row of inputs in the order compute_window_fit takes them, with a name streamed into
// failures.
struct Case {
    std::string name;
    WorkArea work_area;
    std::int32_t outer_x;
    std::int32_t outer_y;
    std::uint32_t outer_width;
    std::uint32_t outer_height;
    std::uint32_t inner_width;
    std::uint32_t inner_height;
    double scale;
    WindowFit expected;
};

// Invalid scales for the rows below. They, like zero and negative scales, expect the unscaled 520
// by 420.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
// A 1920 by 1040 work area at the origin, shared by several rows.
constexpr WorkArea full_hd{0, 0, 1920, 1040};

// Runs each row and names it in the failure message.
void expect_fits(std::span<const Case> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(compute_window_fit(c.work_area, c.outer_x, c.outer_y, c.outer_width, c.outer_height, c.inner_width,
                                     c.inner_height, c.scale),
                  c.expected)
            << c.name;
    }
}

// In the first row, the 856 by 699 window at 1500,800 overflows the area and moves to 1920 - 856 =
// 1064 and 1040 - 699 = 341. On an 800 by 560 area the inner size shrinks to 800 - 16 = 784 by 560
// - 39 = 521 at the origin. A window at -100 on a monitor ending at 0 moves to 0 - 856 = -856.
// When the frame alone is wider than the area, the size falls to 1 by 1. The last row's work area
// reaches past 32 bits, and the window keeps its x.
TEST(WindowFit, FitsTheWindowIntoItsWorkArea) {
    const Case cases[] = {
        {"fits, moved back inside", full_hd, 1500, 800, 856, 699, 840, 660, 1.0, {840, 660, 520, 420, 1064, 341}},
        {"already fits", full_hd, 200, 100, 856, 699, 840, 660, 1.0, {840, 660, 520, 420, 200, 100}},
        {"small work area shrinks", {0, 0, 800, 560}, 1500, 800, 856, 699, 840, 660, 1.0, {784, 521, 520, 420, 0, 0}},
        {"never enlarges", {0, 0, 3840, 2160}, 10, 10, 516, 439, 500, 400, 1.0, {500, 400, 500, 400, 10, 10}},
        {"left of the work area", {100, 50, 1920, 1040}, 20, 10, 856, 699, 840, 660, 1.0, {840, 660, 520, 420, 100, 50}},
        {"monitor left of the primary", {-1920, 0, 1920, 1080}, -100, 0, 856, 699, 840, 660, 1.0,
         {840, 660, 520, 420, -856, 0}},
        {"far left of that monitor", {-1920, 0, 1920, 1080}, -3000, 0, 856, 699, 840, 660, 1.0,
         {840, 660, 520, 420, -1920, 0}},
        {"frame wider than the work area", {40, 30, 100, 80}, 500, 500, 216, 150, 16, 50, 1.0, {1, 1, 1, 1, 40, 30}},
        {"outer smaller than inner: no frame", full_hd, 0, 0, 10, 10, 840, 660, 1.0, {840, 660, 520, 420, 0, 0}},
        {"work area far right: 64-bit limit", {std::numeric_limits<std::int32_t>::max() - 10, 0, 4000000000u, 1040},
         std::numeric_limits<std::int32_t>::max(), 0, 856, 699, 840, 660, 1.0,
         {840, 660, 520, 420, std::numeric_limits<std::int32_t>::max(), 0}},
    };
    expect_fits(cases);
}

// Rows start from 520 by 420: 1.125 gives 585 and 472.5, expected as 473, and 2.0 gives 1040 by
// 840. With the 16 by 78 frame of these rows, a 1000 by 800 area allows only 984 by 722, which
// also caps the scaled pair. A huge scale is capped at the inner size, and a tiny one still gives
// at least 1.
TEST(WindowFit, ScalesTheMinimumCappedByTheNewSize) {
    constexpr WorkArea large{0, 0, 7680, 4320};
    const Case cases[] = {
        {"1.125 rounds halves up", large, 0, 0, 1696, 1398, 1680, 1320, 1.125, {1680, 1320, 585, 473, 0, 0}},
        {"1.25", large, 0, 0, 1696, 1398, 1680, 1320, 1.25, {1680, 1320, 650, 525, 0, 0}},
        {"1.5", large, 0, 0, 1696, 1398, 1680, 1320, 1.5, {1680, 1320, 780, 630, 0, 0}},
        {"2.0", large, 0, 0, 1696, 1398, 1680, 1320, 2.0, {1680, 1320, 1040, 840, 0, 0}},
        {"2.0 on a small work area", {0, 0, 1000, 800}, 0, 0, 1696, 1398, 1680, 1320, 2.0, {984, 722, 984, 722, 0, 0}},
        {"tiny scale keeps at least 1", large, 0, 0, 856, 699, 840, 660, 1e-9, {840, 660, 1, 1, 0, 0}},
        {"scale beyond 32 bits takes the size", large, 0, 0, 856, 699, 840, 660, 1e10, {840, 660, 840, 660, 0, 0}},
        {"zero scale", large, 0, 0, 856, 699, 840, 660, 0.0, {840, 660, 520, 420, 0, 0}},
        {"negative scale", large, 0, 0, 856, 699, 840, 660, -2.0, {840, 660, 520, 420, 0, 0}},
        {"infinite scale", large, 0, 0, 856, 699, 840, 660, infinity, {840, 660, 520, 420, 0, 0}},
        {"scale not a number", large, 0, 0, 856, 699, 840, 660, nan, {840, 660, 520, 420, 0, 0}},
    };
    expect_fits(cases);
}

// The second run passes the first result with the 16 by 39 frame added back, as a resized window
// would report it, and must neither shrink nor move it again.
TEST(WindowFit, ASecondRunChangesNothing) {
    const WindowFit first = compute_window_fit({0, 0, 800, 560}, 1500, 800, 856, 699, 840, 660, 1.5);
    const WindowFit second = compute_window_fit({0, 0, 800, 560}, first.x, first.y, first.width + 16,
                                                first.height + 39, first.width, first.height, 1.5);
    EXPECT_EQ(second, first);
}

}  // namespace
