// GoogleTest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>

#include "desktop/shell/tests/tray_host.hpp"
#include "desktop/shell/tests/x_session.hpp"
#include "desktop/shell/tray.hpp"

#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace shell = kestrovane::desktop::shell;
using shell::testing::FakeTrayHost;
using shell::testing::SessionBus;
using shell::testing::XSession;

// Shares one session bus, X session and GTK setup across the suite; each test gets its own
// temporary icon folder.
class TrayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The bus is made first so that GTK and every tray made later use this private session
        // bus.
        bus_ = std::make_unique<SessionBus>();
        session_ = std::make_unique<XSession>();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    static void TearDownTestSuite() {
        // Torn down in the reverse order of creation.
        session_.reset();
        bus_.reset();
    }

    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "kestrovane-tray-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so name holds the created folder's path
        // afterwards.
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        icon_directory_ = name;
    }
    void TearDown() override {
        // A removed icon leaves the bus once its pending D-Bus calls have ended.
        shell::testing::pump_until([] { return false; }, std::chrono::milliseconds(300));
        fs::remove_all(icon_directory_);
    }

    static std::unique_ptr<SessionBus> bus_;
    static std::unique_ptr<XSession> session_;
    fs::path icon_directory_;
};

std::unique_ptr<SessionBus> TrayTest::bus_;
std::unique_ptr<XSession> TrayTest::session_;

// A notification area as older panels run it: it owns the tray selection of screen 0 and hears
// the icons that ask it to dock them.
class XEmbedTray {
public:
    explicit XEmbedTray(Display* display)
        : display_(display),
          window_(XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)),
          opcode_(XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False)) {
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        // Owning _NET_SYSTEM_TRAY_S0 makes this window the notification area for screen 0.
        XSetSelectionOwner(display, selection, window_, CurrentTime);
        // Icons made before the tray came learn of it from this announcement.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = DefaultRootWindow(display);
        event.xclient.message_type = XInternAtom(display, "MANAGER", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        // By the system tray protocol, the announcement carries the time, the selection atom and
        // the owner window.
        event.xclient.data.l[1] = static_cast<long>(selection);
        event.xclient.data.l[2] = static_cast<long>(window_);
        XSendEvent(display, DefaultRootWindow(display), False, StructureNotifyMask, &event);
        XFlush(display);
    }
    ~XEmbedTray() {
        XDestroyWindow(display_, window_);
        XFlush(display_);
    }
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    // The window of the first icon that asked to be docked, once one has.
    std::optional<Window> docked() {
        // Opcode 0 is SYSTEM_TRAY_REQUEST_DOCK, and data.l[2] of that message is the icon's
        // window.
        constexpr long request_dock = 0;
        // Drains every queued event on each call; events other than a first dock request are
        // dropped.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
                event.xclient.data.l[1] == request_dock && !docked_) {
                docked_ = static_cast<Window>(event.xclient.data.l[2]);
            }
        }
        return docked_;
    }

private:
    Display* display_;
    Window window_;
    Atom opcode_;
    std::optional<Window> docked_;
};

TEST_F(TrayTest, ATrayHostSeesTheIconAndItsMenuAndClicksReachTheHandler) {
    FakeTrayHost host(bus_->address());
    // A 16x16 RGBA image is 1024 bytes, all 0x80 here, so the first byte of the loaded file can be
    // checked against it.
    std::vector<std::uint8_t> pixels(16 * 16 * 4, 0x80);
    std::vector<std::string> chosen;
    auto tray = shell::Tray::create(shell::TrayIconImage{pixels, 16, 16}, icon_directory_,
                                    [&chosen](std::string_view id) { chosen.emplace_back(id); });
    ASSERT_TRUE(tray) << tray.error();
    // Waits up to the default 10 seconds for the tray to register with the host.
    ASSERT_TRUE(host.wait_for_item());

    // The icon is the image handed over, found by name in the folder the item names.
    const auto icon_name = host.item_property("IconName");
    const auto theme_path = host.item_property("IconThemePath");
    ASSERT_TRUE(icon_name && theme_path);
    GError* error = nullptr;
    // The icon file is IconName with .png added, inside IconThemePath.
    GdkPixbuf* icon = gdk_pixbuf_new_from_file((fs::path(*theme_path) / (*icon_name + ".png")).c_str(), &error);
    ASSERT_NE(icon, nullptr) << error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 16);
    EXPECT_EQ(gdk_pixbuf_get_pixels(icon)[0], 0x80);
    g_object_unref(icon);

    const auto menu = host.menu();
    ASSERT_EQ(menu.size(), 3u);
    const char* labels[] = {"显示 Kestrovane", "启动/停止接收", "退出"};
    for (std::size_t i = 0; i < menu.size(); ++i) {
        EXPECT_EQ(menu[i].label, labels[i]);
        EXPECT_TRUE(menu[i].enabled && menu[i].visible) << labels[i];
        EXPECT_EQ(menu[i].shortcut, "") << labels[i];
    }

    // "启动/停止接收" is clicked twice so that reuse of one entry is checked. The handler receives each
    // entry's id, not its label.
    for (const char* label : {"启动/停止接收", "退出", "显示 Kestrovane", "启动/停止接收"}) {
        ASSERT_TRUE(host.click(label)) << label;
    }
    // Clicks reach the handler asynchronously, so the loop is pumped until all four have been
    // recorded.
    shell::testing::pump_until([&chosen] { return chosen.size() == 4; });
    EXPECT_EQ(chosen, (std::vector<std::string>{"toggle", "quit", "show", "toggle"}));
}

TEST_F(TrayTest, WithoutAnImageTheIconIsTheProgramsThemeIcon) {
    FakeTrayHost host(bus_->address());
    auto tray = shell::Tray::create(std::nullopt, icon_directory_, [](std::string_view) {});
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(host.wait_for_item());
    EXPECT_EQ(host.item_property("IconName"), "kestrovane");
    EXPECT_EQ(host.menu().size(), 3u);
}

TEST_F(TrayTest, AnIconTheHostDidNotTakeIsOfferedAgainUnderAnIdOfItsOwn) {
    // The host refuses the first registration, so the tray must register a second time.
    FakeTrayHost host(bus_->address(), 1);
    auto tray = shell::Tray::create(std::nullopt, icon_directory_, [](std::string_view) {});
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(host.wait_for_item());
    const auto id = host.item_property("Id");
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(id->starts_with("kestrovane-")) << *id;
    EXPECT_EQ(host.menu().size(), 3u);
}

TEST_F(TrayTest, WithoutATrayHostTheIconDocksInTheXEmbedTray) {
    // No FakeTrayHost exists in this test, so the watcher name has no owner on the bus.
    XEmbedTray notification_area(session_->display());
    std::vector<std::uint8_t> pixels(16 * 16 * 4, 0x80);
    auto tray = shell::Tray::create(shell::TrayIconImage{pixels, 16, 16}, icon_directory_, [](std::string_view) {});
    ASSERT_TRUE(tray) << tray.error();
    // The indicator's stand-in icon reads past the end of the theme's search path unless it finds
    // the icon folder there: the folder is in it before the stand-in is made.
    gchar** paths = nullptr;
    // The search path is copied out and freed before the check that it holds the icon folder.
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, nullptr);
    std::vector<std::string> search_path(paths, paths + g_strv_length(paths));
    g_strfreev(paths);
    EXPECT_NE(std::find(search_path.begin(), search_path.end(), icon_directory_.native()), search_path.end());

    // Pumping the main context lets the tray send its dock request while docked() reads it from
    // the X connection.
    ASSERT_TRUE(shell::testing::pump_until([&] { return notification_area.docked().has_value(); }))
        << "no icon asked to be docked";
    // The docked icon is set by name: the theme finds the image handed over.
    GtkIconInfo* found = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), "kestrovane-tray", 16, GtkIconLookupFlags{});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(fs::path(gtk_icon_info_get_filename(found)), icon_directory_ / "kestrovane-tray.png");
    g_object_unref(found);
}

TEST_F(TrayTest, AnIconWhosePixelsDoNotMatchItsSizeIsRefused) {
    // 15x16x4 is 960 bytes where a 16x16 image needs 1024, so the image is refused.
    std::vector<std::uint8_t> pixels(15 * 16 * 4);
    const auto tray = shell::Tray::create(shell::TrayIconImage{pixels, 16, 16}, icon_directory_, [](std::string_view) {});
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error(), "the tray icon's pixels do not match its size");
}

TEST_F(TrayTest, AnIconFolderThatCannotBeWrittenFailsWithTheReason) {
    std::vector<std::uint8_t> pixels(16 * 16 * 4);
    // The subfolder does not exist, so the icon cannot be written and the error text names that
    // failure.
    const auto tray = shell::Tray::create(shell::TrayIconImage{pixels, 16, 16}, icon_directory_ / "missing", [](std::string_view) {});
    ASSERT_FALSE(tray);
    EXPECT_NE(tray.error().find("cannot write the tray icon"), std::string::npos) << tray.error();
}

}  // namespace
