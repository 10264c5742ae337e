#pragma once
// Tests of the real program: `kestrovane` runs on an X display of its own with a window manager
// (XSession), with configuration and runtime folders of the test's own, inside the private network
// and mount namespaces of the test process (see program_test_main.cpp), started by WebKitWebDriver
// so that the test can run script in its real page.

// Google Test and the fake service first: Xlib defines macros (None, Bool, Status) that their
// headers use as names.
#include <gtest/gtest.h>

#include "desktop/tests/fake_service.hpp"

#include "desktop/shell/tests/x_session.hpp"

#include <nlohmann/json.hpp>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane::desktop::shell::testing {

using namespace std::chrono_literals;

// False when the test process could not get a network namespace of its own: the program's
// receiver would then advertise on the machine's network, so the tests skip.
bool in_private_network();

// Where the tests keep their screenshots and logs (in the build folder).
std::filesystem::path artifact_directory();

// Temporary XDG folders, removed at the end; the environment of every program the test starts.
class TestFolders {
public:
    TestFolders();
    ~TestFolders();
    TestFolders(const TestFolders&) = delete;
    TestFolders& operator=(const TestFolders&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path config_home() const { return root_ / "config"; }
    std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
    // The program's configuration folder inside config_home().
    std::filesystem::path program_config() const { return config_home() / "app.kestrovane.desktop"; }
    // The calling process's environment with the XDG folders (and no colours in the log). The
    // user's session bus is left out: programs get one only when a test hands theirs over.
    std::vector<std::string> environment() const;
    void use_session_bus(std::string address) { session_bus_ = std::move(address); }

private:
    std::filesystem::path root_;
    std::string session_bus_;
};

struct ExitResult {
    int exit_code = -1;  // -1: still running after the time limit (then killed)
    std::string output;  // standard output and standard error together
};

// Runs the program without WebKitWebDriver and waits for it to end.
ExitResult run_program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                       std::chrono::milliseconds limit = 20s);

// The program started without WebKitWebDriver; killed when it still runs at the end.
class RunningProgram {
public:
    RunningProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Its exit code once it has ended; -1 when it still ran after `limit` (it is then killed).
    int wait_for_exit(std::chrono::milliseconds limit = 20s);
    // Its standard output and standard error together, so far.
    std::string output() const;

private:
    std::filesystem::path output_path_;
    int pid_ = -1;
    std::optional<int> exit_code_;
};

// The fake account and update service where the program looks for the real one: on 127.0.0.1 at
// the port of the address the program was built with, the address's host name leading there and
// the service's throw-away CA the one that libcurl trusts, for the programs the test starts while
// this lives. Files mounted over /etc/hosts and libcurl's CA bundle do it, in the test process's
// mount namespace alone.
class ProgramService {
public:
    explicit ProgramService(const TestFolders& folders);
    ProgramService(const ProgramService&) = delete;
    ProgramService& operator=(const ProgramService&) = delete;

    desktop::testing::FakeService& fake() { return service_; }

private:
    struct Origin {
        std::string host;
        std::uint16_t port = 0;
    };
    // A file over another until it goes.
    class Cover {
    public:
        Cover(const std::filesystem::path& replacement, std::filesystem::path target);
        ~Cover();
        Cover(const Cover&) = delete;
        Cover& operator=(const Cover&) = delete;

    private:
        std::filesystem::path target_;
    };

    // The host and port of the address the program was built with.
    static Origin program_origin();
    ProgramService(const TestFolders& folders, const Origin& origin);

    desktop::testing::FakeService service_;
    Cover hosts_;
    Cover trusted_;
};

// Polls `done` until it answers true or the time runs out; gives its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// The running program and its page, through a WebKitWebDriver session.
class Program {
public:
    // Starts the program with `arguments` (after its path). The page has loaded when it returns.
    explicit Program(const TestFolders& folders, std::vector<std::string> arguments = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // window.__KESTROVANE__.invoke: the command's JSON reply, or its rejection, which must be text.
    std::expected<nlohmann::json, std::string> invoke(const std::string& command,
                                                      const nlohmann::json& args = nlohmann::json::object());
    // Runs `script` as a function body with `args` as arguments; gives what it returns.
    nlohmann::json evaluate(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // As evaluate, with a callback as the last argument that the script calls with its result.
    nlohmann::json evaluate_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

    // Subscribes the page to `event` through the bridge; every delivery is kept for events().
    void listen(const std::string& event);
    // The records delivered so far ({event, id, payload}).
    std::vector<nlohmann::json> events(const std::string& event);

    // Runs the rest inside the frame that `css` finds, until leave_frame().
    void enter_frame(const std::string& css);
    void leave_frame();

    // The program's standard output and error so far.
    std::string log() const;
    bool log_contains(const std::string& text) const { return log().find(text) != std::string::npos; }

private:
    nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body) const;

    const TestFolders& folders_;
    std::filesystem::path log_path_;
    int driver_pid_ = -1;
    int port_ = 0;
    std::string session_;
};

// Top-level windows of `display` (framed or not) whose title is `title`.
std::vector<Window> find_windows(Display* display, const std::string& title);
// Waits for a mapped top-level window with that title.
std::optional<Window> wait_for_window(Display* display, const std::string& title, std::chrono::milliseconds limit = 10s);
bool is_viewable(Display* display, Window window);

// The window's pixels as 8-bit RGBA, rows from the top (read with XGetImage).
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    const std::uint8_t* at(int x, int y) const { return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
};
Pixels window_pixels(Display* display, Window window);
// Saves the pixels as artifact_directory()/name.png.
std::filesystem::path save_png(const Pixels& pixels, const std::string& name);

// Asks the window manager to close the window, as its close button does.
void close_through_window_manager(Display* display, Window window);

}  // namespace kestrovane::desktop::shell::testing
