// GoogleTest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>

#include "desktop/shell/tests/x_session.hpp"
#include "desktop/shell/window_fitting.hpp"

#include <gdk/gdkx.h>

#include <X11/Xutil.h>

#include <chrono>
#include <memory>
#include <tuple>
#include <string>

namespace {

namespace shell = kestrovane::desktop::shell;
using shell::testing::pump_until;
using shell::testing::XSession;

constexpr int screen_width = 1024;
constexpr int screen_height = 600;
// Reserved by the panel at the top, so the work area is 1024 x 560.
constexpr int panel_height = 40;

// A small screen at 144 dpi with a panel along its top: the main window's 840 x 660 does not fit.
class WindowFittingTest : public ::testing::Test {
protected:
    // One X session serves every test in the suite; the 144 dpi resource is what makes the
    // expected minimum 1.5 times 520 x 420.
    static void SetUpTestSuite() {
        session_ = std::make_unique<XSession>(
            shell::testing::XSessionOptions{screen_width, screen_height, "Xft.dpi:\t144\n"});
        session_->add_top_panel(panel_height);
        // Must follow XSession, which sets DISPLAY and GDK_BACKEND for this process.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    static void TearDownTestSuite() { session_.reset(); }

    void TearDown() override {
        // Tests that destroy their own window set window_ to null so it is not destroyed twice.
        if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    }

    // The main window's starting size, placed partly off the screen, shown and framed.
    void show_window() {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, "Kestrovane");
        gtk_window_set_default_size(window_, 840, 660);
        // At 600,300 an 840 x 660 window would reach x 1440 and y 960, past the 1024 x 600 screen.
        gtk_window_move(window_, 600, 300);
        gtk_widget_show_all(GTK_WIDGET(window_));
        // A zero frame height means the window manager has not framed the window yet.
        ASSERT_TRUE(pump_until([this] { return frame_extents().height > 0; })) << "never framed";
        // The window manager may still place and size the new window: wait until GTK has seen
        // the geometry settle.
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
        auto last = geometry();
        auto last_change = std::chrono::steady_clock::now();
        // Settled means no change in frame place or client size for 200 ms, with GDK's own size
        // agreeing with what X reports.
        ASSERT_TRUE(pump_until([&] {
            const auto now = geometry();
            if (std::tie(now.frame_x, now.frame_y, now.width, now.height) !=
                std::tie(last.frame_x, last.frame_y, last.width, last.height)) {
                last = now;
                last_change = std::chrono::steady_clock::now();
            }
            return gdk_window_get_height(gdk_window) == now.height && gdk_window_get_width(gdk_window) == now.width &&
                   std::chrono::steady_clock::now() - last_change > std::chrono::milliseconds(200);
        }));
    }

    Window xid() const { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window_))); }

    // As the window manager sees the window: its client size and its frame's size and place.
    struct Geometry {
        int frame_x, frame_y, frame_width, frame_height, width, height;
    };
    // XTranslateCoordinates gives the client's origin on the root; subtracting the frame's left
    // and top gives the frame's origin, and the extents' sums give the frame's size.
    Geometry geometry() const {
        Display* display = session_->display();
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, xid(), &attributes);
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display, xid(), DefaultRootWindow(display), 0, 0, &x, &y, &child);
        const auto frame = frame_extents();
        return {x - frame.left, y - frame.top, attributes.width + frame.width, attributes.height + frame.height,
                attributes.width, attributes.height};
    }

    struct Frame {
        int left = 0, top = 0, width = 0, height = 0;
    };
    // _NET_FRAME_EXTENTS is left, right, top, bottom, so width is left plus right and height is
    // top plus bottom; an unset property gives an all-zero Frame.
    Frame frame_extents() const {
        Display* display = session_->display();
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        Frame frame;
        if (XGetWindowProperty(display, xid(), XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                               AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            if (count == 4) {
                const long* e = reinterpret_cast<long*>(data);
                frame = {static_cast<int>(e[0]), static_cast<int>(e[2]), static_cast<int>(e[0] + e[1]),
                         static_cast<int>(e[2] + e[3])};
            }
            XFree(data);
        }
        return frame;
    }

    // The minimum size the window manager is asked to keep.
    std::pair<int, int> minimum_size() const {
        XSizeHints hints{};
        long supplied = 0;
        // Flushes GTK's pending requests first, so the hints read are the current ones.
        XSync(session_->display(), False);
        // No hints, or hints without PMinSize, read as 0 x 0.
        if (!XGetWMNormalHints(session_->display(), xid(), &hints, &supplied) || (hints.flags & PMinSize) == 0) {
            return {0, 0};
        }
        return {hints.min_width, hints.min_height};
    }

    static std::unique_ptr<XSession> session_;
    GtkWindow* window_ = nullptr;
};

std::unique_ptr<XSession> WindowFittingTest::session_;

TEST_F(WindowFittingTest, ShrinksAndMovesTheWindowIntoTheWorkAreaWithAScaledMinimum) {
    show_window();
    const auto frame = frame_extents();
    // The work area's height less the frame: with a frame 30 pixels tall in all, 600 - 40 - 30 =
    // 530.
    const int fitted_height = screen_height - panel_height - frame.height;

    shell::fit_window_to_monitor(window_);
    const bool settled = pump_until([&] {
        const auto g = geometry();
        return g.height == fitted_height && g.frame_x + g.frame_width <= screen_width &&
               minimum_size() == std::make_pair(780, fitted_height);
    });
    const auto g = geometry();
    EXPECT_TRUE(settled) << g.frame_x << "," << g.frame_y << " " << g.width << "x" << g.height;
    EXPECT_EQ(g.width, 840);
    EXPECT_EQ(g.height, fitted_height);
    // Flush with the screen's right edge: frame x is 1024 minus the frame width.
    EXPECT_EQ(g.frame_x, screen_width - g.frame_width);
    EXPECT_EQ(g.frame_y, panel_height);
    // 520 x 420 at 1.5 is 780 x 630; the height is capped by what fits.
    EXPECT_EQ(minimum_size(), std::make_pair(780, fitted_height));

    // Fitted once, the next run changes nothing.
    shell::fit_window_to_monitor(window_);
    // A condition that is never true pumps events for the full 300 ms, so any late change from the
    // second fit would show.
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    const auto again = geometry();
    EXPECT_EQ(std::make_tuple(again.frame_x, again.frame_y, again.width, again.height),
              std::make_tuple(g.frame_x, g.frame_y, g.width, g.height));
}

TEST_F(WindowFittingTest, LeavesMinimisedMaximisedAndFullScreenWindowsAlone) {
    struct Case {
        std::string name;
        void (*enter)(GtkWindow*);
        GdkWindowState state;
    };
    const Case cases[] = {
        {"minimised", gtk_window_iconify, GDK_WINDOW_STATE_ICONIFIED},
        {"maximised", gtk_window_maximize, GDK_WINDOW_STATE_MAXIMIZED},
        {"full screen", gtk_window_fullscreen, GDK_WINDOW_STATE_FULLSCREEN},
    };
    for (const auto& c : cases) {
        show_window();
        GdkGeometry hints{};
        // A known minimum set before the state change, so any change made by fitting is visible.
        hints.min_width = 100;
        hints.min_height = 100;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        ASSERT_TRUE(pump_until([&] { return minimum_size() == std::make_pair(100, 100); })) << c.name;
        c.enter(window_);
        ASSERT_TRUE(pump_until([&] { return (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(window_))) & c.state) != 0; }))
            << c.name;

        shell::fit_window_to_monitor(window_);
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        // An unchanged minimum shows fitting left the window alone in this state.
        EXPECT_EQ(minimum_size(), std::make_pair(100, 100)) << c.name;
        gtk_widget_destroy(GTK_WIDGET(window_));
        // Cleared so that the next case and TearDown do not destroy it again.
        window_ = nullptr;
    }
}

}  // namespace
