// GoogleTest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>

#include "desktop/shell/tests/tray_host.hpp"
#include "desktop/shell/tests/x_session.hpp"
#include "desktop/shell/tray.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace shell = kestrovane::desktop::shell;
using shell::testing::FakeTrayHost;
using shell::testing::SessionBus;
using shell::testing::XSession;

class TrayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = std::make_unique<SessionBus>();
        session_ = std::make_unique<XSession>();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    static void TearDownTestSuite() {
        session_.reset();
        bus_.reset();
    }

    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "kestrovane-tray-XXXXXX").string();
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

TEST_F(TrayTest, ATrayHostSeesTheIconAndItsMenuAndClicksReachTheHandler) {
    FakeTrayHost host(bus_->address());
    std::vector<std::uint8_t> pixels(16 * 16 * 4, 0x80);
    std::vector<std::string> chosen;
    auto tray = shell::Tray::create(shell::TrayIconImage{pixels, 16, 16}, icon_directory_,
                                    [&chosen](std::string_view id) { chosen.emplace_back(id); });
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(host.wait_for_item());

    // The icon is the image handed over, found by name in the folder the item names.
    const auto icon_name = host.item_property("IconName");
    const auto theme_path = host.item_property("IconThemePath");
    ASSERT_TRUE(icon_name && theme_path);
    GError* error = nullptr;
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

    for (const char* label : {"启动/停止接收", "退出", "显示 Kestrovane", "启动/停止接收"}) {
        ASSERT_TRUE(host.click(label)) << label;
    }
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

TEST_F(TrayTest, AnIconWhosePixelsDoNotMatchItsSizeIsRefused) {
    std::vector<std::uint8_t> pixels(15 * 16 * 4);
    const auto tray = shell::Tray::create(shell::TrayIconImage{pixels, 16, 16}, icon_directory_, [](std::string_view) {});
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error(), "the tray icon's pixels do not match its size");
}

TEST_F(TrayTest, AnIconFolderThatCannotBeWrittenFailsWithTheReason) {
    std::vector<std::uint8_t> pixels(16 * 16 * 4);
    const auto tray = shell::Tray::create(shell::TrayIconImage{pixels, 16, 16}, icon_directory_ / "missing", [](std::string_view) {});
    ASSERT_FALSE(tray);
    EXPECT_NE(tray.error().find("cannot write the tray icon"), std::string::npos) << tray.error();
}

}  // namespace
