// The real program's window, tray, single instance and links, on a display and a session bus of
// its own: a later launch hands its sign-in link over, closing the main window hides it, and the
// tray's items act as a tray host's clicks make them.

#include "desktop/shell/tests/program_harness.hpp"
#include "desktop/shell/tests/tray_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace kestrovane::desktop::shell::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* show_item = "显示 Kestrovane";
constexpr const char* toggle_item = "启动/停止接收";
constexpr const char* quit_item = "退出";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WindowTrayLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_network()) GTEST_SKIP() << "no network namespace of our own: the receiver would advertise";
        // Before the program starts: it finds its tray host on this bus.
        bus_.emplace();
        folders_.use_session_bus(bus_->address());
        host_.emplace(bus_->address());
        session_.emplace();
    }

    Window main_window(const Program& program) {
        const auto window = wait_for_window(session_->display(), "Kestrovane");
        if (!window) ADD_FAILURE() << "no main window\n" << program.log();
        return window.value_or(0);
    }

    std::string receiver_status(Program& program) {
        const auto state = program.invoke("get_app_state");
        return state ? (*state)["status"].get<std::string>() : state.error();
    }

    std::optional<SessionBus> bus_;
    std::optional<FakeTrayHost> host_;
    std::optional<XSession> session_;
    TestFolders folders_;
};

TEST_F(WindowTrayLinksTest, ALaterLaunchWithASignInLinkStoresTheTokenAndShowsTheHiddenWindow) {
    Program program(folders_);
    const Window window = main_window(program);
    ASSERT_NE(window, 0u);
    program.listen("account-updated");

    close_through_window_manager(session_->display(), window);
    ASSERT_TRUE(eventually([&] { return !is_viewable(session_->display(), window); })) << "closing did not hide it";
    EXPECT_EQ(receiver_status(program), "running") << "the program ended with its window";

    const ExitResult later = run_program({"kestrovane://auth?token=a%2Bb+c"}, folders_.environment());
    EXPECT_EQ(later.exit_code, 0) << later.output;
    EXPECT_EQ(find_windows(session_->display(), "Kestrovane").size(), 1u) << "the later launch opened a window";

    const fs::path auth = folders_.program_config() / ".auth";
    ASSERT_TRUE(eventually([&] { return fs::exists(auth); })) << program.log();
    EXPECT_EQ(read_file(auth), "a+b c");
    EXPECT_EQ(fs::status(auth).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(eventually([&] { return !program.events("account-updated").empty(); }));
    EXPECT_EQ(program.events("account-updated").front()["payload"],
              (nlohmann::json{{"isLoggedIn", false}, {"email", nullptr}, {"name", nullptr}, {"avatarUrl", nullptr}}));
    EXPECT_TRUE(eventually([&] { return is_viewable(session_->display(), window); })) << "the window stayed hidden";
    EXPECT_FALSE(program.log_contains("a+b c")) << "the token was logged";
}

TEST_F(WindowTrayLinksTest, TheTraysItemsToggleTheReceiverAndShowTheWindow) {
    Program program(folders_);
    const Window window = main_window(program);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(host_->wait_for_item()) << program.log();
    ASSERT_TRUE(eventually([&] { return receiver_status(program) == "running"; })) << program.log();

    ASSERT_TRUE(host_->click(toggle_item));
    EXPECT_TRUE(eventually([&] { return receiver_status(program) == "stopped"; }));
    ASSERT_TRUE(host_->click(toggle_item));
    EXPECT_TRUE(eventually([&] { return receiver_status(program) == "running"; }));

    close_through_window_manager(session_->display(), window);
    ASSERT_TRUE(eventually([&] { return !is_viewable(session_->display(), window); }));
    ASSERT_TRUE(host_->click(show_item));
    EXPECT_TRUE(eventually([&] { return is_viewable(session_->display(), window); }));
}

TEST_F(WindowTrayLinksTest, TheTraysQuitEndsTheProgramWithZero) {
    RunningProgram program({}, folders_.environment());
    // Nothing waited for the program's start yet: on a loaded machine that alone takes seconds.
    ASSERT_TRUE(host_->wait_for_item(std::chrono::seconds(30))) << program.output();
    ASSERT_TRUE(host_->click(quit_item));
    EXPECT_EQ(program.wait_for_exit(), 0) << program.output();
}

}  // namespace
}  // namespace kestrovane::desktop::shell::testing
