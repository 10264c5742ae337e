/*
 * Tests the media window's geometry helpers and the WallLayout tile wall with tables of inputs and
 * expected outputs. The helpers cover rounding division, initial and minimum window sizes,
 * letterboxing, fitting a window to a video, and the drag and caption hit tests. WallLayout keeps
 * rows of tiles in content pixels along with content_w, content_h and user_arranged.
 * add_or_update_tile, remove_tile and move_tile change those rows, drop_target maps a content
 * point to the DropTarget that move_tile accepts, and place sets the scale and offsets that
 * tile_rect and indicator_rect use.
 */
#include "native/media/geometry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kestrovane::media {
namespace {

// mul_div rounds a × b / c half away from zero. 180 × 1920 / 886 is 390.07, giving 390; 5 / 2
// gives 3, -5 / 2 gives -3, and 7 × 3 / -2 = -10.5 gives -11. A zero divisor yields -1, and so
// does a result beyond the int32 range such as 2147483647 × 2.
TEST(Geometry, MulDivRoundsHalfAwayFromZeroAndRejectsZeroDivisor) {
    struct Case {
        std::int32_t a, b, c, expected;
    };
    const Case cases[] = {
        {180, 1920, 886, 390}, {16, 144, 96, 24}, {5, 1, 2, 3},          {-5, 1, 2, -3},
        {7, 3, -2, -11},       {240, 120, 96, 300}, {1, 1, 0, -1},       {2147483647, 2, 1, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(mul_div(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
}

// The base client size is 960 × 600 at 96 dpi, scaled by dpi / 96, and each side is then capped at
// three quarters of the work area. At 144 dpi, 1440 × 900 becomes 1440 × 810; an 800 × 600 work
// area caps 960 × 600 to 600 × 450.
TEST(Geometry, InitialClientSizeIsCappedByThreeQuartersOfTheWorkArea) {
    struct Case {
        std::int32_t dpi;
        Size work, expected;
    };
    const Case cases[] = {
        {96, {1920, 1080}, {960, 600}},
        {144, {1920, 1080}, {1440, 810}},
        {96, {800, 600}, {600, 450}},
    };
    for (const auto& c : cases) EXPECT_EQ(initial_client_size(c.dpi, c.work), c.expected) << c.dpi;
}

// The shorter video side is held at 180 pixels at 96 dpi and the other side follows the aspect
// ratio. For 1920 × 1080 that is 180 × 1920 / 1080 = 320, giving 320 × 180; a 16 × 39 frame then
// makes it 336 × 219. With a zero video side the result is 240 × 180 scaled by dpi, and no frame
// is added.
TEST(Geometry, MinimumWindowSizeKeepsTheShorterVideoSideAt180Pixels) {
    struct Case {
        std::int32_t dpi;
        Size video, frame, expected;
    };
    const Case cases[] = {
        {96, {886, 1920}, {0, 0}, {180, 390}},     // portrait
        {96, {1920, 1080}, {0, 0}, {320, 180}},    // landscape
        {96, {1920, 1080}, {16, 39}, {336, 219}},  // frame added outside the video
        {144, {1080, 1080}, {0, 0}, {270, 270}},   // square counts as landscape
        {96, {0, 0}, {16, 39}, {240, 180}},        // no video yet
        {144, {0, 720}, {0, 0}, {360, 270}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(minimum_window_size(c.dpi, c.video, c.frame), c.expected)
            << c.video.width << "x" << c.video.height << " at " << c.dpi;
    }
}

// The picture is fitted inside the client and centred. 1920 × 1080 in a 1000 × 1000 client is
// 562.5 high. A window truncates that to 562, with top (1000 - 562) / 2 = 219; a tile rounds it to
// 563, with top 218. A zero side in either size gives no rectangle.
TEST(Geometry, LetterboxCentresThePictureTruncatingForWindowsAndRoundingForTiles) {
    struct Case {
        Size client, picture;
        bool tile;
        std::optional<Rect> expected;
    };
    const Case cases[] = {
        {{1000, 1000}, {1920, 1080}, false, Rect{0, 219, 1000, 781}},
        {{1000, 1000}, {1920, 1080}, true, Rect{0, 218, 1000, 781}},
        {{1000, 500}, {886, 1920}, false, Rect{385, 0, 615, 500}},
        {{1280, 720}, {1280, 720}, false, Rect{0, 0, 1280, 720}},
        {{3, 1000}, {1920, 1}, false, Rect{0, 499, 3, 500}},  // a drawn side is at least 1
        {{1000, 1000}, {0, 1080}, false, std::nullopt},
        {{0, 1000}, {1920, 1080}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(letterbox(c.client, c.picture, c.tile), c.expected)
            << c.picture.width << "x" << c.picture.height << " in " << c.client.width << "x" << c.client.height;
    }
}

// In the 144 dpi case the window's centre is (1280, 700) and the outer size is 976 × 579, so the
// left edge is 1280 - 488 = 792 and the top is 700 - 289.5, rounded to 411. The clamped cases move
// the rectangle into the work area without resizing it: 640 × 360 centred at (1800, 950) ends at
// right 1920 and bottom 1080. A zero video side, or a frame larger than the work area, gives
// nothing.
TEST(Geometry, FitToVideoShowsNativeSizeTimesDpiWithin84PercentOfTheWorkArea) {
    struct Case {
        Rect window, work;
        std::int32_t dpi;
        Size video, frame;
        std::optional<Rect> expected;
    };
    const Case cases[] = {
        // 84 % of 1040 is 873.6: the height decides, the outer size fits it.
        {{0, 0, 960, 600}, {0, 0, 1920, 1040}, 96, {1920, 1080}, {0, 0}, Rect{0, 0, 1553, 873}},
        {{0, 0, 960, 600}, {0, 0, 1920, 1040}, 96, {1920, 1080}, {16, 39}, Rect{0, 0, 1499, 873}},
        // The DPI scale is the smallest factor: 640 × 360 at 144 dpi becomes 960 × 540 plus the frame.
        {{800, 400, 1760, 1000}, {0, 0, 2560, 1400}, 144, {640, 360}, {16, 39}, Rect{792, 411, 1768, 990}},
        // Kept centred, then clamped into the work area (which may not start at 0).
        {{1700, 900, 1900, 1000}, {0, 30, 1920, 1080}, 96, {640, 360}, {0, 0}, Rect{1280, 720, 1920, 1080}},
        {{-500, -500, -100, -100}, {0, 30, 1920, 1080}, 96, {640, 360}, {0, 0}, Rect{0, 30, 640, 390}},
        {{0, 0, 960, 600}, {0, 0, 1920, 1040}, 96, {0, 1080}, {0, 0}, std::nullopt},
        {{0, 0, 960, 600}, {0, 0, 100, 100}, 96, {640, 360}, {200, 200}, std::nullopt},  // no room
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_to_video(c.window, c.work, c.dpi, c.video, c.frame), c.expected)
            << c.video.width << "x" << c.video.height << " at " << c.dpi;
    }
}

// The threshold is 4 pixels scaled by dpi / 96, and a drag starts only when the squared distance
// exceeds the threshold squared. At 96 dpi, 3,3 gives 18 > 16, while 3,2 gives 13 and 4,0 gives
// exactly 16. At 192 dpi the limit is 64, so 8,0 does not start a drag and 6,6 (72) does.
TEST(Geometry, DragStartsOnlyBeyondFourPixelsAtTheDpi) {
    struct Case {
        std::int32_t dx, dy, dpi;
        bool expected;
    };
    const Case cases[] = {
        {4, 0, 96, false}, {0, -4, 96, false}, {3, 2, 96, false}, {3, 3, 96, true},
        {5, 0, 96, true},  {8, 0, 192, false}, {6, 6, 192, true},
    };
    for (const auto& c : cases) EXPECT_EQ(drag_started(c.dx, c.dy, c.dpi), c.expected) << c.dx << "," << c.dy;
}

// The close button is a square in the top-right corner, 24 pixels at 96 dpi and 36 at 144. The
// caption strip is the rest of that top band and is half-open on both axes, so at 96 dpi x 776 and
// y 24 both fall outside it.
TEST(Geometry, WallCaptionStripIsTheTopStripLeftOfTheCloseButton) {
    struct Case {
        Point p;
        std::int32_t width, dpi;
        bool expected;
    };
    const Case cases[] = {
        {{0, 0}, 800, 96, true},     {{775, 23}, 800, 96, true},  {{776, 10}, 800, 96, false},
        {{10, 24}, 800, 96, false},  {{-1, 5}, 800, 96, false},   {{10, -1}, 800, 96, false},
        {{10, 35}, 800, 144, true},  {{764, 10}, 800, 144, false},
    };
    for (const auto& c : cases) EXPECT_EQ(wall_caption_hit(c.p, c.width, c.dpi), c.expected) << c.p.x << "," << c.p.y;
    EXPECT_EQ(wall_close_button(800, 96), (Rect{776, 0, 800, 24}));
    EXPECT_EQ(wall_close_button(800, 144), (Rect{764, 0, 800, 36}));
}

// Tile identifiers in the wall tests are the sessions' order of arrival.
std::vector<std::vector<TileId>> ids(const WallLayout& layout) {
    std::vector<std::vector<TileId>> out;
    for (const auto& row : layout.rows) {
        out.emplace_back();
        for (const auto& t : row) out.back().push_back(t.tile);
    }
    return out;
}

// Two landscape tiles of different sizes and one portrait tile, which pack as {1, 2} and then {3}.
WallLayout three_tiles() {
    WallLayout layout;
    layout.add_or_update_tile(1, 1920, 1080);
    layout.add_or_update_tile(2, 1280, 720);
    layout.add_or_update_tile(3, 886, 1920);
    return layout;
}

// Tiles sit side by side at their native sizes. Row 0 is 1920 + 1280 = 3200 wide and 1080 high,
// and row 1 holds the 886 × 1920 tile, so the content is 3200 × 3000 and row 1 starts at y 1080.
// Removing tile 1 repacks the rest into one row of 2166 × 1920.
TEST(WallLayout, TilesFillRowsOfTwoAndRepackAfterARemoval) {
    WallLayout layout = three_tiles();
    EXPECT_EQ(ids(layout), (std::vector<std::vector<TileId>>{{1, 2}, {3}}));
    EXPECT_EQ(layout.content_w, 3200);
    EXPECT_EQ(layout.content_h, 3000);
    EXPECT_EQ(layout.rows[0][1].x, 1920);
    EXPECT_EQ(layout.rows[1][0].y, 1080);

    layout.remove_tile(1);
    EXPECT_EQ(ids(layout), (std::vector<std::vector<TileId>>{{2, 3}}));
    EXPECT_EQ(layout.content_w, 2166);
    EXPECT_EQ(layout.content_h, 1920);

    // A size report for a known tile only updates it.
    layout.add_or_update_tile(3, 1920, 886);
    EXPECT_EQ(ids(layout), (std::vector<std::vector<TileId>>{{2, 3}}));
    EXPECT_EQ(layout.content_w, 3200);

    layout.remove_tile(2);
    layout.remove_tile(3);
    EXPECT_TRUE(layout.rows.empty());
    EXPECT_EQ(layout.content_w, 0);
    EXPECT_EQ(layout.content_h, 0);
}

// A DropTarget lists row, position, within_row, x, y, w, h and valid, in that order. Tile 2 sits
// at position 1 of row 0, so inserting it before position 1 or 2 of that row leaves it in place.
// Tile 3 is alone in row 1, so a new row at index 1 or 2 simply takes its own row's place. An
// invalid target is ignored, and none of these moves sets user_arranged.
TEST(WallLayout, MovesThatLeaveTheTileWhereItIsChangeNothing) {
    struct Case {
        const char* what;
        TileId tile;
        DropTarget target;
    };
    const Case cases[] = {
        {"just before itself", 2, {0, 1, true, 0, 0, 0, 0, true}},
        {"just after itself", 2, {0, 2, true, 0, 0, 0, 0, true}},
        {"new row above its own lone row", 3, {1, 0, false, 0, 0, 0, 0, true}},
        {"new row below its own lone row", 3, {2, 0, false, 0, 0, 0, 0, true}},
        {"no target", 1, {1, 0, true, 0, 0, 0, 0, false}},
    };
    for (const auto& c : cases) {
        WallLayout layout = three_tiles();
        layout.move_tile(c.tile, c.target);
        EXPECT_EQ(ids(layout), (std::vector<std::vector<TileId>>{{1, 2}, {3}})) << c.what;
        EXPECT_FALSE(layout.user_arranged) << c.what;
    }
}

// Positions count slots before the tile is taken out, so moving tile 1 to position 2 of row 0 puts
// it after tile 2. A new row at index r is inserted before the row then at r. A row emptied by the
// move disappears, as tile 3's row does when it joins row 0.
TEST(WallLayout, RealMovesRearrangeAndStopRepacking) {
    struct Case {
        const char* what;
        TileId tile;
        DropTarget target;
        std::vector<std::vector<TileId>> expected;
    };
    const Case cases[] = {
        {"to the front of its own row", 2, {0, 0, true, 0, 0, 0, 0, true}, {{2, 1}, {3}}},
        {"to the end of its own row", 1, {0, 2, true, 0, 0, 0, 0, true}, {{2, 1}, {3}}},
        {"into another row", 3, {0, 1, true, 0, 0, 0, 0, true}, {{1, 3, 2}}},
        {"a row of its own on top", 2, {0, 0, false, 0, 0, 0, 0, true}, {{2}, {1}, {3}}},
        {"a row of its own between", 1, {1, 0, false, 0, 0, 0, 0, true}, {{2}, {1}, {3}}},
        {"a row of its own at the end", 1, {2, 0, false, 0, 0, 0, 0, true}, {{2}, {3}, {1}}},
        {"a lone tile to the top", 3, {0, 0, false, 0, 0, 0, 0, true}, {{3}, {1, 2}}},
    };
    for (const auto& c : cases) {
        WallLayout layout = three_tiles();
        layout.move_tile(c.tile, c.target);
        EXPECT_EQ(ids(layout), c.expected) << c.what;
        EXPECT_TRUE(layout.user_arranged) << c.what;
    }

    // While arranged by the user, a removal keeps the rows; only an emptied row goes.
    WallLayout layout = three_tiles();
    layout.move_tile(2, {0, 0, false, 0, 0, 0, 0, true});
    ASSERT_EQ(ids(layout), (std::vector<std::vector<TileId>>{{2}, {1}, {3}}));
    layout.remove_tile(1);
    EXPECT_EQ(ids(layout), (std::vector<std::vector<TileId>>{{2}, {3}}));
    EXPECT_TRUE(layout.user_arranged);
    // Emptying the wall ends the user's arrangement: packing starts over.
    layout.remove_tile(2);
    layout.remove_tile(3);
    EXPECT_FALSE(layout.user_arranged);
    // After the wall has emptied, tiles pack again: 4 and 5 share a row, 4 leaves, and 6 joins 5
    // in that row.
    layout.add_or_update_tile(4, 100, 100);
    layout.add_or_update_tile(5, 100, 100);
    layout.remove_tile(4);
    layout.add_or_update_tile(6, 100, 100);
    EXPECT_EQ(ids(layout), (std::vector<std::vector<TileId>>{{5, 6}}));
}

// Three 1920 × 1080 tiles give row 0 of 3840 × 1080 and row 1 of 1920 × 1080, for content of 3840
// × 2160. 15 % of 1080 is 162, so the 18-pixel limit sets each band.
TEST(WallLayout, DropTargetsFollowTheRowBandsAndTileMiddles) {
    WallLayout layout;
    layout.add_or_update_tile(1, 1920, 1080);
    layout.add_or_update_tile(2, 1920, 1080);
    layout.add_or_update_tile(3, 1920, 1080);
    // Scale 1 at 96 dpi: band limit 18, thickness 3.
    struct Case {
        double x, y;
        DropTarget expected;
    };
    const Case cases[] = {
        // The top 15 % of a row, at most 18 pixels: a new row above, indicator along its top.
        {500, 10, {0, 0, false, 0, 0, 3840, 3, true}},
        {500, 1080 + 17, {1, 0, false, 0, 1080, 1920, 3, true}},
        // The bottom band: a new row below.
        {500, 1070, {1, 0, false, 0, 1077, 3840, 3, true}},
        {500, 2159, {2, 0, false, 0, 2157, 1920, 3, true}},
        // Inside a row: before the first tile whose middle lies right of the pointer.
        {900, 500, {0, 0, true, 0, 0, 3, 1080, true}},
        {1000, 500, {0, 1, true, 1920, 0, 3, 1080, true}},
        {3000, 500, {0, 2, true, 3837, 0, 3, 1080, true}},  // at most content width − thickness
        {1500, 1500, {1, 1, true, 1920, 1080, 3, 1080, true}},
        // Outside the content.
        {-1, 500, {}},
        {500, 2161, {}},
    };
    // Only a valid target has its other fields compared.
    for (const auto& c : cases) {
        // At x 1000 in row 0, tile 1's middle (960) lies left of the pointer, so the first middle
        // to the right is tile 2's at 2880; that gives position 1 with the indicator at x 1920.
        // Past 2880 the position is 2, and x is held to 3840 - 3 = 3837.
        const DropTarget d = layout.drop_target(c.x, c.y, 18, 3);
        EXPECT_EQ(d.valid, c.expected.valid) << c.x << "," << c.y;
        if (!c.expected.valid) continue;
        EXPECT_EQ(d.row, c.expected.row) << c.x << "," << c.y;
        EXPECT_EQ(d.position, c.expected.position) << c.x << "," << c.y;
        EXPECT_EQ(d.within_row, c.expected.within_row) << c.x << "," << c.y;
        EXPECT_EQ(d.x, c.expected.x) << c.x << "," << c.y;
        EXPECT_EQ(d.y, c.expected.y) << c.x << "," << c.y;
        EXPECT_EQ(d.w, c.expected.w) << c.x << "," << c.y;
        EXPECT_EQ(d.h, c.expected.h) << c.x << "," << c.y;
    }
    // A drop in the top band makes the tile a row of its own above that row.
    layout.move_tile(2, layout.drop_target(500, 1080 + 17, 18, 3));
    // y 1097 lies in row 1's top band, so the target is a new row at index 1, and tile 2 leaves
    // row 0 to sit between 1 and 3.
    EXPECT_EQ(ids(layout), (std::vector<std::vector<TileId>>{{1}, {2}, {3}}));
}

// Content of 3200 × 1080 in a 1600 × 900 client takes the smaller ratio, min(0.5, 0.83) = 0.5.
// That gives 1600 × 540, centred with offset_y (900 - 540) / 2 = 180. Tile 2 then spans x 960 to
// 1600 and y 180 to 540, and the 3-wide indicator at x 1920 spans 960 to 962. An empty layout gets
// scale 0.
TEST(WallLayout, PlacementScalesTheContentIntoTheClientArea) {
    WallLayout layout;
    layout.add_or_update_tile(1, 1920, 1080);
    layout.add_or_update_tile(2, 1280, 720);
    layout.place({1600, 900});
    EXPECT_DOUBLE_EQ(layout.scale, 0.5);
    EXPECT_DOUBLE_EQ(layout.offset_x, 0);
    EXPECT_DOUBLE_EQ(layout.offset_y, 180);
    EXPECT_EQ(layout.tile_rect(layout.rows[0][0]), (Rect{0, 180, 960, 720}));
    EXPECT_EQ(layout.tile_rect(layout.rows[0][1]), (Rect{960, 180, 1600, 540}));
    EXPECT_EQ(layout.indicator_rect({0, 1, true, 1920, 0, 3, 1080, true}), (Rect{960, 180, 962, 720}));

    WallLayout empty;
    empty.place({800, 600});
    EXPECT_EQ(empty.scale, 0);
}

// The result is an outer window rectangle. The frame is the window size minus the client size:
// zero in the first case, and 10 × 30 in the decorated one.
TEST(WallLayout, FitRectSizesTheWallToItsContent) {
    struct Case {
        const char* what;
        std::vector<Size> tiles;  // the content before and after the last one
        double old_w, old_h;
        Rect window;
        Size client;
        Rect work;
        std::int32_t dpi;
        Rect expected;
    };
    // At 96 dpi the first tile is fitted into a 960 × 720 box as 960 × 540 and centred on the old
    // centre (580, 400), giving a top of 130. At 144 dpi the box is 1440 × 1080, so the outer size
    // is 1440 × 810 plus the frame, 1450 × 840. Centred at (585, 365), that rectangle starts above
    // and left of the work area, so it is clamped to (0, 0).
    const Case cases[] = {
        // The first 1920 × 1080 tile: client 960 × 540 (the 960 × 720 box), centred on the old place.
        {"first tile", {{1920, 1080}}, 0, 0, {100, 100, 1060, 700}, {960, 600}, {0, 0, 1920, 1080}, 96,
         {100, 130, 1060, 670}},
        {"first tile, decorated", {{1920, 1080}}, 0, 0, {100, 100, 1070, 630}, {960, 500}, {0, 0, 1920, 1080}, 144,
         {0, 0, 1450, 840}},
        // A second tile keeps the current scale and the current top-left, clamped into the work area.
        {"second tile", {{1920, 1080}, {1920, 1080}}, 1920, 1080, {100, 130, 1060, 670}, {960, 540},
         {0, 0, 1920, 1080}, 96, {0, 130, 1920, 670}},
        // Tiny content is raised to 64 pixels high and 100 wide.
        {"tiny content", {{20, 10}}, 0, 0, {0, 0, 960, 600}, {960, 600}, {0, 0, 1920, 1080}, 96,
         {416, 268, 544, 332}},
        // Huge content is lowered into the work area.
        {"huge content", {{1920, 1080}, {1920, 1080}}, 1920, 1080, {0, 0, 3840, 1080}, {3840, 1080},
         {0, 0, 1920, 1080}, 96, {0, 0, 1920, 540}},
    };
    // In the second case the old content, 1920 wide, was shown 960 wide, so the scale stays 0.5
    // and the new 3840 becomes 1920, moved from left 100 to 0. In the tiny case, 20 × 10 raised to
    // 64 high is 128 × 64, centred at (480, 300).
    for (const auto& c : cases) {
        WallLayout layout;
        TileId id = 1;
        for (const auto& t : c.tiles) layout.add_or_update_tile(id++, t.width, t.height);
        const Rect got = wall_fit_rect(layout, c.old_w, c.old_h, c.window, c.client, c.work, c.dpi);
        EXPECT_EQ(got, c.expected) << c.what << ": " << got.left << "," << got.top << "," << got.right << ","
                                   << got.bottom;
    }
}

}  // namespace
}  // namespace kestrovane::media
