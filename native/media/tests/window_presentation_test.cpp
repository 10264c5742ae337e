/*
 * Drives real windows on an X server through the C interface and checks what a viewer would see:
 * title, placeholder, first sizing to the video, letterboxing, exact decoded pixels, minimum-size
 * hints with and without frame extents, sizing from the work area and font DPI, and when the
 * window-closed callback fires. Assertions poll with `eventually` because the window thread paints
 * and resizes asynchronously. The close tests share one global record; the callback fills it on
 * the window thread, and the test reads it under the record's mutex.
 */
#include "native/media/tests/window_test_support.hpp"

#include "native/media/geometry.hpp"
#include "native/media/tests/fixtures.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace kestrovane::media::testing {
namespace {

using PresentationWindowTest = WindowTest;

// What the window-closed callback saw.
struct CloseRecord {
    // Guards every field below, since the callback writes them on the window thread while the test
    // reads them on its own thread.
    std::mutex mutex;
    int calls = 0;
    std::string id;
    std::thread::id thread;
    bool window_cleared = false;
    // Set by a test before it triggers a close; the callback asks the server whether this window
    // still exists.
    Window watched = None;
    // Starts true so that a callback that never ran cannot pass for a window that is already gone.
    bool window_existed = true;
};
CloseRecord close_record;

void record_close(const char* id) {
    const auto session = find_session(id);
    std::lock_guard lock(close_record.mutex);
    ++close_record.calls;
    close_record.id = id;
    close_record.thread = std::this_thread::get_id();
    // True only if the session is still registered and its window pointer is already cleared when
    // the callback runs.
    close_record.window_cleared = session && !session->window.load();
    // Asked on a connection of its own, so the answer is the server's.
    Display* display = XOpenDisplay(nullptr);
    {
        // A window that no longer exists makes the query fail, which the trap reports through
        // sync_ok. Both must succeed for the window to count as existing.
        x11::ErrorTrap trap(display);
        XWindowAttributes attributes{};
        const bool found = XGetWindowAttributes(display, close_record.watched, &attributes) != 0;
        close_record.window_existed = trap.sync_ok() && found;
    }
    XCloseDisplay(display);
}

int close_calls() {
    std::lock_guard lock(close_record.mutex);
    return close_record.calls;
}

void reset_close_record() {
    std::lock_guard lock(close_record.mutex);
    close_record.calls = 0;
    close_record.id.clear();
    close_record.thread = {};
    close_record.window_cleared = false;
    close_record.window_existed = true;
}

TEST_F(PresentationWindowTest, ShowsTitleAndPlaceholderThenThePictureLetterboxedAndSizedToTheVideo) {
    const std::string id = "0b0c7c5e-presentation";
    const auto port = open_session(id, "Test Phone", false);
    ASSERT_TRUE(port);
    const auto session = find_session(id);
    const Window window = port->x_window();

    EXPECT_EQ(utf8_property(window, "_NET_WM_NAME"), "Kestrovane \xC2\xB7 Test Phone");
    EXPECT_EQ(wm_name(window), "Kestrovane \xC2\xB7 Test Phone");

    // 960 × 600 at 96 dpi on the 1920 × 1080 screen; the placeholder centred in light grey on black.
    ASSERT_TRUE(eventually([&] { return viewable(window) && size(window) == Size{960, 600}; }));
    Image placeholder;
    // Waits until some pixel on row 300, the vertical middle of 600, is near the light grey, which
    // means the text has been painted.
    ASSERT_TRUE(eventually([&] {
        placeholder = grab(window);
        for (std::int32_t x = 0; x < placeholder.width; ++x) {
            if (near(placeholder.at(x, 300), {230, 230, 230}, 40)) return true;
        }
        return false;
    }));
    // Takes the bounding box of every non-black pixel. Each such pixel must be a grey no brighter
    // than 230, so anything coloured or white fails.
    std::int32_t left = placeholder.width, right = -1, top = placeholder.height, bottom = -1;
    for (std::int32_t y = 0; y < placeholder.height; ++y) {
        for (std::int32_t x = 0; x < placeholder.width; ++x) {
            const Rgb c = placeholder.at(x, y);
            if (c.r == 0 && c.g == 0 && c.b == 0) continue;
            EXPECT_TRUE(c.r == c.g && c.g == c.b && c.r <= 230) << c << " at " << x << "," << y;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    ASSERT_GE(right, left);
    EXPECT_GT(right - left, 80) << "the text is a line wide";
    EXPECT_LT(bottom - top, 30) << "the text is one line of 16 pixels";
    // Centred means the box's midpoint lies at 480, 300 in the 960 × 600 window, within 3 pixels
    // across and 6 down.
    EXPECT_NEAR((left + right) / 2.0, 480, 3);
    EXPECT_NEAR((top + bottom) / 2.0, 300, 6);
    screenshot(window, "presentation-placeholder");

    // The first picture sizes the window to the video: 1920 × 1080 shrunk to 84 % of the work area.
    hand_over(*session, quadrants(1920, 1080));
    // 1920 × 0.84 = 1612.8 and 1080 × 0.84 = 907.2, both cut down to whole pixels.
    ASSERT_TRUE(eventually([&] { return size(window) == Size{1612, 907}; })) << size(window).width;
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display_, window, &hints, &supplied));
    // Once a picture has arrived, the hints carry a 320 × 180 minimum and an aspect fixed at the
    // video's 1920:1080.
    EXPECT_EQ(hints.flags & (PMinSize | PAspect), PMinSize | PAspect);
    EXPECT_EQ(hints.min_width, 320);
    EXPECT_EQ(hints.min_height, 180);
    EXPECT_EQ(hints.min_aspect.x, 1920);
    EXPECT_EQ(hints.min_aspect.y, 1080);

    // Resized by someone else to a square: the picture is letterboxed with black bars.
    XResizeWindow(display_, window, 1000, 1000);
    XFlush(display_);
    // At width 1000 the picture is 1000 × 1080 / 1920 = 562.5 rows tall, centred from 218.75, so
    // rows 219 to 781 hold it.
    const Rect drawn = *letterbox({1000, 1000}, {1920, 1080}, false);
    ASSERT_EQ(drawn, (Rect{0, 219, 1000, 781}));
    // Rows 217 and 782 lie just outside the picture and must be black. (2, 222) and (997, 778) lie
    // just inside its corners, and the four quadrant centres check that each colour survived
    // scaling.
    const Probe probes[] = {
        {{500, 100}, {0, 0, 0}},        {{500, 900}, {0, 0, 0}},          {{500, 217}, {0, 0, 0}},
        {{500, 782}, {0, 0, 0}},        {{250, 350}, {255, 0, 0}},        {{750, 350}, {0, 255, 0}},
        {{250, 650}, {0, 0, 255}},      {{750, 650}, {255, 255, 255}},    {{2, 222}, {255, 0, 0}},
        {{997, 778}, {255, 255, 255}},
    };
    expect_pixels(window, {1000, 1000}, probes);
    EXPECT_GE(port->pictures_painted(), 1u);
    screenshot(window, "presentation-letterboxed");

    native_media_destroy_session(id.c_str());
    // Destroying the session also destroys its X window, as seen from the test's own connection.
    EXPECT_FALSE(exists(window));
}

TEST_F(PresentationWindowTest, PaintsTheDecodedPictureAtItsNativeSize) {
    const Bytes avcc = read_fixture("h264-1280x720.avcc");
    const auto packets = read_records("h264-1280x720.frames", 4);
    const std::string id = "7c41e0aa-decoded";
    const auto port = open_session(id, "Decoded", false);
    ASSERT_TRUE(port);
    // The same stream decoded by a session without a window keeps its newest picture pending.
    const auto reference = Session::create("reference", "Reference", false);
    // Both sessions get the same configuration and the same four packets, so their last pictures
    // must match.
    for (const auto& target : {find_session(id), reference}) {
        ASSERT_EQ(target->configure_avc(avcc.data(), avcc.size()), NATIVE_STATUS_OK);
        for (const auto& packet : packets) ASSERT_EQ(target->decode_h264(packet.data(), packet.size(), false), NATIVE_STATUS_OK);
    }
    VideoFrame expected;
    {
        std::lock_guard lock(reference->frame_mutex);
        // Copied under the frame mutex, the same lock under which a picture is handed over into
        // `pending`.
        expected = reference->pending;
    }
    ASSERT_EQ(expected.width, 1280);

    // 1280 × 720 at 96 dpi fits 84 % of the screen: shown unscaled, pixel for pixel.
    const Window window = port->x_window();
    std::vector<Probe> probes;
    // Places a probe every 71 rows and 127 columns, each expecting the reference pixel converted
    // from its stored B, G, R order. Tolerance 0 demands an exact match, which holds only if
    // nothing was scaled.
    for (std::int32_t y = 5; y < 720; y += 71) {
        for (std::int32_t x = 3; x < 1280; x += 127) {
            const std::uint8_t* p = expected.pixels.data() + (static_cast<std::size_t>(y) * 1280 + x) * 4;
            probes.push_back({{x, y}, {p[2], p[1], p[0]}});
        }
    }
    expect_pixels(window, {1280, 720}, probes, 0);
    screenshot(window, "presentation-decoded");
    native_media_destroy_session(id.c_str());
}

TEST_F(PresentationWindowTest, TheMinimumSizeCountsTheFrameOnceTheWindowManagerFramedTheWindow) {
    const std::string id = "3e7f0d12-framed";
    const auto port = open_session(id, "Framed", false);
    ASSERT_TRUE(port);
    const Window window = port->x_window();

    // As a window manager publishes its decorations: left, right, top, bottom.
    const long extents[] = {2, 2, 30, 2};
    // Published as a 32-bit CARDINAL array; the session's window must notice the property change
    // by itself.
    XChangeProperty(display_, window, x11::atom(display_, "_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(extents), 4);
    XSync(display_, False);
    // 240 × 180 for the whole window.
    Size minimum;
    EXPECT_TRUE(eventually([&] {
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(display_, window, &hints, &supplied)) return false;
        minimum = {hints.min_width, hints.min_height};
        // The whole window's 240 × 180, minus 2 + 2 across and 30 + 2 down, leaves a client
        // minimum of 236 × 148.
        return minimum == Size{236, 148};
    })) << minimum.width << "x" << minimum.height;
    native_media_destroy_session(id.c_str());
}

// The desktop's work area and font DPI, as a window manager and xrdb publish them on the root
// window; removed again after the test, since the server outlives it.
class DesktopPropertiesTest : public WindowTest {
protected:
    // Withdraws only when a connection was opened, because SetUp skips the test without a display.
    void TearDown() override {
        if (display_ != nullptr) withdraw();
        WindowTest::TearDown();
    }

    void withdraw() {
        const Window root = DefaultRootWindow(display_);
        XDeleteProperty(display_, root, x11::atom(display_, "_NET_WORKAREA"));
        XDeleteProperty(display_, root, XA_RESOURCE_MANAGER);
        XSync(display_, False);
    }

    void publish(const std::vector<long>& work_area, const std::string& resources) {
        const Window root = DefaultRootWindow(display_);
        // An empty list or string leaves that property absent, so the window goes by the whole
        // screen or the default DPI.
        if (!work_area.empty()) {
            XChangeProperty(display_, root, x11::atom(display_, "_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(work_area.data()), static_cast<int>(work_area.size()));
        }
        if (!resources.empty()) {
            XChangeProperty(display_, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
        }
        XSync(display_, False);
    }
};

TEST_F(DesktopPropertiesTest, WindowsFollowTheWorkAreaAndTheFontDpi) {
    struct Case {
        const char* what;
        std::vector<long> work_area;  // x, y, width, height of each desktop
        std::string resources;
        Size initial, minimum;  // client sizes before the first picture
        Rect after_1080p;       // the window once a 1920 × 1080 picture came
    };
    // Work area: three quarters of 1000 × 600 is 750 × 450, and the 1080p picture fills 840 × 472
    // from the area's corner at 100, 50. Xft.dpi 144 is 1.5 times 96, so the 240 × 180 minimum
    // grows to 360 × 270.
    const Case cases[] = {
        // 84 % of 1000 × 600 holds 840 × 472; three quarters of it is the first size.
        {"work area", {100, 50, 1000, 600}, "", {750, 450}, {240, 180}, {100, 50, 940, 522}},
        {"Xft.dpi 144", {}, "Xft.antialias:\t1\nXft.dpi:\t144\n", {1440, 810}, {360, 270}, {0, 0, 1612, 907}},
    };
    for (const auto& c : cases) {
        publish(c.work_area, c.resources);
        const std::string id = std::string("desktop-") + c.what;
        const auto port = open_session(id, "Desk", false);
        ASSERT_TRUE(port) << c.what;
        const Window window = port->x_window();
        EXPECT_TRUE(eventually([&] { return size(window) == c.initial; })) << c.what << ": " << size(window).width;
        XSizeHints hints{};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(display_, window, &hints, &supplied)) << c.what;
        EXPECT_EQ((Size{hints.min_width, hints.min_height}), c.minimum) << c.what;

        hand_over(*find_session(id), quadrants(1920, 1080));
        EXPECT_TRUE(eventually([&] {
            const Point at = root_position(window);
            const Size s = size(window);
            return Rect{at.x, at.y, at.x + s.width, at.y + s.height} == c.after_1080p;
        })) << c.what << ": at " << root_position(window).x << "," << root_position(window).y << " size "
            << size(window).width << "x" << size(window).height;
        native_media_destroy_session(id.c_str());
        // Each case withdraws its properties so that the next case sees only its own.
        withdraw();
    }
}

// The window-closed handler records what it saw.
class CloseHandlerTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        reset_close_record();
        // The callback is installed only after the record is cleared; WindowTest::TearDown removes
        // it again.
        native_media_set_close_callback(record_close);
    }
};

TEST_F(CloseHandlerTest, UserCloseCallsTheHandlerOnceOnTheWindowThreadAfterTheWindowIsGone) {
    const std::string id = "5f1d2c44-user-close";
    const auto first_port = open_session(id, "Closer", false);
    ASSERT_TRUE(first_port);
    const auto session = find_session(id);
    const Window window = first_port->x_window();
    ASSERT_TRUE(eventually([&] { return viewable(window); }));
    {
        std::lock_guard lock(close_record.mutex);
        // The window id is recorded now, because the session drops its pointer to the window
        // before the callback runs.
        close_record.watched = window;
    }

    // The close arrives as a WM_DELETE_WINDOW client message, the way a window manager sends it,
    // not through the C interface.
    send_delete_window(window);
    ASSERT_TRUE(eventually([&] { return close_calls() == 1; }));
    {
        std::lock_guard lock(close_record.mutex);
        EXPECT_EQ(close_record.id, id);
        // The callback must run on a thread other than the test's, with the session still
        // registered but no longer pointing at a window.
        EXPECT_NE(close_record.thread, std::this_thread::get_id());
        EXPECT_TRUE(close_record.window_cleared);
        EXPECT_FALSE(close_record.window_existed) << "the window is gone before the handler runs";
    }
    EXPECT_FALSE(exists(window));
    EXPECT_EQ(native_media_focus_window(id.c_str()), NATIVE_STATUS_NO_WINDOW);

    // The session outlives its window: waiting again opens a new one.
    ASSERT_EQ(native_media_wait_window(id.c_str()), NATIVE_STATUS_OK);
    const auto second_port = port_of(*session);
    ASSERT_TRUE(second_port);
    EXPECT_NE(second_port, first_port);
    const Window second = second_port->x_window();  // the server may hand out the same id again
    ASSERT_TRUE(eventually([&] { return viewable(second); }));

    // Closing by the program never calls the handler.
    native_media_destroy_session(id.c_str());
    EXPECT_FALSE(exists(second));
    // The pause gives any stray callback time to run before the count is checked; a close by the
    // program must leave the count at 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(close_calls(), 1);
}

TEST_F(CloseHandlerTest, ProgramClosesNeverCallTheHandler) {
    const std::string id = "9a3e55d0-program-close";
    const auto first_port = open_session(id, "First", false);
    ASSERT_TRUE(first_port);
    const Window first = first_port->x_window();
    ASSERT_TRUE(eventually([&] { return viewable(first); }));

    // Replaced under the same identifier: the old window goes, the new session starts without one.
    ASSERT_EQ(native_media_create_session(id.c_str(), "Second", 0), NATIVE_STATUS_OK);
    EXPECT_FALSE(exists(first));
    const auto second_port = open_session(id, "Second", false);
    ASSERT_TRUE(second_port);
    const Window second = second_port->x_window();
    ASSERT_TRUE(eventually([&] { return viewable(second); }));
    EXPECT_EQ(utf8_property(second, "_NET_WM_NAME"), "Kestrovane \xC2\xB7 Second");

    native_media_destroy_session(id.c_str());
    EXPECT_FALSE(exists(second));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(close_calls(), 0);
}

TEST_F(CloseHandlerTest, AUserCloseThatComesAfterTheProgramTookTheWindowDoesNotCallTheHandler) {
    const std::string id = "c2e8a917-close-race";
    const auto port = open_session(id, "Raced", false);
    ASSERT_TRUE(port);
    const auto session = find_session(id);
    const Window window = port->x_window();
    ASSERT_TRUE(eventually([&] { return viewable(window); }));

    // The window thread is held in painting while the user's close reaches its connection and
    // the program's close takes the window and leaves its request in the mailbox.
    std::unique_lock frames(session->frame_mutex);
    port->post(WindowRequest::Repaint);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_delete_window(window);
    XSync(display_, False);
    // Destroy runs on another thread because it may wait for the blocked window thread, which
    // resumes only when this thread unlocks.
    std::thread closer([&] { native_media_destroy_session(id.c_str()); });
    // The session's window pointer is cleared before the window thread runs again, so the queued
    // user close finds the window already taken.
    ASSERT_TRUE(eventually([&] { return !session->window.load(); }));
    frames.unlock();
    closer.join();

    EXPECT_FALSE(exists(window));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(close_calls(), 0);
}

}  // namespace
}  // namespace kestrovane::media::testing
