#include "native/media/tests/window_test_support.hpp"
#include "native/media/wall_window.hpp"

namespace kestrovane::media::testing {
namespace {

class WallWindowTest : public WindowTest {
protected:
    void TearDown() override {
        for (const auto& id : ids_) native_media_destroy_session(id.c_str());
        WindowTest::TearDown();
    }

    // A wall-mode session whose tile shows a 1280 × 720 picture of `shade`.
    std::shared_ptr<Session> open_tile(const std::string& id, const char* name, std::uint8_t shade) {
        ids_.push_back(id);
        open_session(id, name, true);
        auto session = find_session(id);
        hand_over(*session, quadrants(1280, 720, shade));
        return session;
    }

    Window tile_of(Session& session) { return port_of(session)->x_window(); }

    // Two tiles side by side: full-strength and dimmed quadrants.
    struct TwoTiles {
        std::shared_ptr<Session> first, second;
        Window a = None, b = None, wall = None;
    };
    TwoTiles open_two_tiles(const std::string& prefix, const char* first_name, const char* second_name) {
        TwoTiles t;
        t.first = open_tile(prefix + "-first", first_name, 255);
        t.second = open_tile(prefix + "-second", second_name, 160);
        t.a = tile_of(*t.first);
        t.b = tile_of(*t.second);
        t.wall = parent(t.a);
        return t;
    }

    std::vector<std::string> ids_;
};

TEST_F(WallWindowTest, TwoSessionsBecomeTwoTilesOfOneWallAndRemovingOneRepacksTheOther) {
    const auto [first, second, a, b, wall] = open_two_tiles("wall", "Left Phone", "Right Pad");
    EXPECT_EQ(parent(b), wall);
    Wall* process_wall = get_or_create_wall();
    ASSERT_NE(process_wall, nullptr);
    EXPECT_EQ(process_wall->window(), wall);
    EXPECT_EQ(utf8_property(wall, "_NET_WM_NAME"), "Kestrovane \xC2\xB7 AirPlay");

    // The first 1280 × 720 tile starts the wall at scale 0.75 (the 960 × 720 box); the second
    // keeps that scale beside it.
    ASSERT_TRUE(eventually([&] {
        return viewable(wall) && viewable(a) && viewable(b) && size(wall) == Size{1920, 540} &&
               geometry(a) == Rect{0, 0, 960, 540} && geometry(b) == Rect{960, 0, 1920, 540};
    })) << size(wall).width << "x" << size(wall).height;

    // Each tile paints its picture and its name label.
    const Probe probes[] = {
        {{240, 135}, {255, 0, 0}},     {{720, 135}, {0, 255, 0}},     {{720, 405}, {255, 255, 255}},
        {{1200, 135}, {160, 0, 0}},    {{1680, 405}, {160, 160, 160}}, {{9, 521}, {40, 40, 42}},
        {{969, 521}, {40, 40, 42}},
    };
    expect_pixels(wall, {1920, 540}, probes);
    screenshot(wall, "wall-two-tiles");

    // The remaining tile is packed again at the wall's current scale.
    native_media_destroy_session("wall-first");
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(eventually([&] { return size(wall) == Size{960, 540} && geometry(b) == Rect{0, 0, 960, 540}; }))
        << size(wall).width << "x" << size(wall).height;

    // An empty wall hides.
    native_media_destroy_session("wall-second");
    EXPECT_TRUE(eventually([&] { return !viewable(wall); }));
}

TEST_F(WallWindowTest, DroppingATileInTheBottomBandOfItsRowMakesItARowOfItsOwnBelow) {
    const auto [first, second, a, b, wall] = open_two_tiles("drag", "Dragged", "Stays");
    ASSERT_TRUE(eventually([&] { return geometry(b) == Rect{960, 0, 1920, 540} && viewable(a); }));

    // Press inside the first tile, move past the drag threshold to the row's bottom band (its
    // lowest 18 pixels at 96 dpi), release.
    const Point origin = root_position(a);
    send_pointer(a, ButtonPress, {100, 100}, {origin.x + 100, origin.y + 100});
    send_pointer(a, MotionNotify, {400, 535}, {origin.x + 400, origin.y + 535});
    send_pointer(a, ButtonRelease, {400, 535}, {origin.x + 400, origin.y + 535});

    // Rows [second], [first] at the same scale: the wall grows to 960 × 1080.
    EXPECT_TRUE(eventually([&] {
        return size(wall) == Size{960, 1080} && geometry(b) == Rect{0, 0, 960, 540} &&
               geometry(a) == Rect{0, 540, 960, 1080};
    })) << size(wall).width << "x" << size(wall).height << " first at " << geometry(a).top;

    // The user's arrangement survives a removal: the other tile keeps its own row.
    native_media_destroy_session("drag-first");
    EXPECT_TRUE(eventually([&] { return size(wall) == Size{960, 540} && geometry(b) == Rect{0, 0, 960, 540}; }));
}

TEST_F(WallWindowTest, ClosingTheWallOnlyHidesItAndFocusingATileShowsItAgain) {
    const auto session = open_tile("hide-me", "Hidden", 255);
    const Window tile = tile_of(*session);
    const Window wall = parent(tile);
    ASSERT_TRUE(eventually([&] { return viewable(wall) && size(wall) == Size{960, 540}; }));

    struct Way {
        const char* what;
        std::function<void()> close;
    };
    const Way ways[] = {
        {"the window manager's close", [&] { send_delete_window(wall); }},
        {"the close button",
         [&] {
             // The wall's children: the close button is the one in the top-right corner.
             Window root = None;
             Window parent_window = None;
             Window* children = nullptr;
             unsigned count = 0;
             XQueryTree(display_, wall, &root, &parent_window, &children, &count);
             Window button = None;
             for (unsigned i = 0; i < count; ++i) {
                 const Rect r = geometry(children[i]);
                 if (r.top == 0 && r.right == size(wall).width && r.width() == 24) button = children[i];
             }
             if (children != nullptr) XFree(children);
             ASSERT_NE(button, None);
             send_pointer(button, ButtonPress, {10, 10}, {0, 0});
             send_pointer(button, ButtonRelease, {10, 10}, {0, 0});
         }},
    };
    std::int32_t video_width = 1280;
    for (const auto& way : ways) {
        way.close();
        EXPECT_TRUE(eventually([&] { return !viewable(wall); })) << way.what;
        EXPECT_TRUE(exists(tile)) << way.what;
        EXPECT_TRUE(session->window.load()) << way.what;
        // A new video size changes the content but keeps the hidden wall hidden.
        video_width = video_width == 1280 ? 640 : 1280;
        hand_over(*session, quadrants(video_width, video_width * 9 / 16, 100));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(viewable(wall)) << way.what;

        ASSERT_EQ(native_media_focus_window("hide-me"), NATIVE_STATUS_OK);
        EXPECT_TRUE(eventually([&] { return viewable(wall); })) << way.what;
    }
}

TEST_F(WallWindowTest, AMaximisedWallKeepsItsSizeWhileItsAspectFollowsTheContent) {
    const auto first = open_tile("maximised-first", "One", 255);
    const Window a = tile_of(*first);
    const Window wall = parent(a);
    ASSERT_TRUE(eventually([&] { return viewable(wall) && size(wall) == Size{960, 540}; }));

    // Marked maximised as a window manager does; the mark goes with the test, the wall stays.
    const Atom state = x11::atom(display_, "_NET_WM_STATE");
    const long maximised[] = {static_cast<long>(x11::atom(display_, "_NET_WM_STATE_MAXIMIZED_VERT")),
                              static_cast<long>(x11::atom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ"))};
    XChangeProperty(display_, wall, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(maximised), 2);
    XSync(display_, False);
    struct Unmark {
        Display* d;
        Window w;
        Atom a;
        ~Unmark() {
            XDeleteProperty(d, w, a);
            XSync(d, False);
        }
    } unmark{display_, wall, state};

    // 2560 × 720 of content in the unchanged 960 × 540 client area: scale 0.375, centred.
    const auto second = open_tile("maximised-second", "Two", 160);
    const Window b = tile_of(*second);
    EXPECT_TRUE(eventually([&] {
        return geometry(a) == Rect{0, 135, 480, 405} && geometry(b) == Rect{480, 135, 960, 405};
    })) << geometry(b).left << "," << geometry(b).top;
    EXPECT_EQ(size(wall), (Size{960, 540}));
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display_, wall, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PAspect);
    EXPECT_EQ((Size{hints.min_aspect.x, hints.min_aspect.y}), (Size{2560, 720}));
    EXPECT_EQ((Size{hints.max_aspect.x, hints.max_aspect.y}), (Size{2560, 720}));
}

}  // namespace
}  // namespace kestrovane::media::testing
