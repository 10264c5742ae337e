// The real program's window, tray, single instance and links, on a display and a session bus of
// its own: a later launch hands its sign-in link over, even while the first one is still starting,
// closing the main window hides it, and the tray's items act as a tray host's clicks make them.

#include "desktop/shell/tests/program_harness.hpp"
#include "desktop/shell/tests/tray_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Holds the first instance's set-up back in the middle: its settings file is a named pipe, whose
// read waits for a writer and then for the writer's end. Set-up reads it after the application
// exists and before its state is registered.
class SettingsHold {
public:
    explicit SettingsHold(const fs::path& config_folder) : path_(config_folder / "settings.json") {
        fs::create_directories(config_folder);
        fs::permissions(config_folder, fs::perms::owner_all);
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    ~SettingsHold() { release(); }
    SettingsHold(const SettingsHold&) = delete;
    SettingsHold& operator=(const SettingsHold&) = delete;

    // True once set-up waits in its read (a writer can open the pipe only while a reader has it open).
    bool reached(std::chrono::milliseconds limit) {
        return eventually([&] { return (writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                          limit);
    }
    // Set-up reads an empty file and goes on with the default settings.
    void release() {
        if (writer_ >= 0) ::close(std::exchange(writer_, -1));
    }

private:
    fs::path path_;
    int writer_ = -1;
};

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

TEST_F(WindowTrayLinksTest, ASignInLinkHandedOverWhileTheFirstInstanceStartsIsKeptUntilItIsReady) {
    ProgramService service(folders_);
    service.fake().reply("/user/me", {.body = R"({"email":"a@example.com","name":"A"})"});
    std::future<std::unique_ptr<Program>> starting;
    SettingsHold hold(folders_.program_config());  // let go before `starting` waits, whatever fails
    starting = std::async(std::launch::async, [this] { return std::make_unique<Program>(folders_); });
    ASSERT_TRUE(hold.reached(30s)) << "set-up never read its settings";

    const ExitResult later = run_program({"kestrovane://auth?token=held+back"}, folders_.environment());
    EXPECT_EQ(later.exit_code, 0) << later.output;
    const fs::path auth = folders_.program_config() / ".auth";
    EXPECT_FALSE(fs::exists(auth)) << "the link was handled before the application was set up";
    hold.release();

    // The page loads: the first instance came through its start.
    const std::unique_ptr<Program> program = starting.get();
    ASSERT_TRUE(eventually([&] { return fs::exists(auth); })) << program->log();
    EXPECT_EQ(read_file(auth), "held back");
    // The link was handled before the page listened, so the page learns of it from the state it
    // fetches: signed in once the service has answered for the link's token.
    const nlohmann::json signed_in{{"isLoggedIn", true}, {"email", "a@example.com"}, {"name", "A"}, {"avatarUrl", nullptr}};
    nlohmann::json account;
    EXPECT_TRUE(eventually([&] {
        const auto state = program->invoke("get_app_state");
        account = state ? (*state)["account"] : nlohmann::json(state.error());
        return account == signed_in;
    })) << account.dump() << "\n" << program->log();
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
    // The host hears the answer to its click: the program does not end before it is sent.
    ASSERT_TRUE(host_->click(quit_item)) << host_->last_error() << "\n" << program.output();
    EXPECT_EQ(program.wait_for_exit(), 0) << program.output();
}

}  // namespace
}  // namespace kestrovane::desktop::shell::testing
