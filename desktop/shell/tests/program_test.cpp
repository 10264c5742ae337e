// The real program on a display of its own: its page, the bridge and what the page may call.

#include "desktop/shell/tests/program_harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

namespace kestrovane::desktop::shell::testing {
namespace {

// Each test gets a fresh X session, fresh folders and a started program. The members are declared
// so that the program, made last, is destroyed first, before its folders and the display it runs
// on.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body as well and leaves both optionals empty, so no
        // program starts outside the private network namespace.
        if (!in_private_network()) GTEST_SKIP() << "no network namespace of our own: the receiver would advertise";
        // The X session is started before the program so that the program's window has a display
        // to appear on.
        session_.emplace();
        program_.emplace(folders_);
    }

    std::optional<XSession> session_;
    TestFolders folders_;
    std::optional<Program> program_;
};

TEST_F(ProgramTest, ThePageShowsInTheMainWindowWithItsLogoAndPolicy) {
    Program& page = *program_;
    // Waits for a window titled Kestrovane on the test's own display; the program's log is printed
    // if none appears.
    const auto window = wait_for_window(session_->display(), "Kestrovane");
    ASSERT_TRUE(window.has_value()) << page.log();
    // The expression yields false or 0 while the image is loading and its natural width once
    // complete, so the poll ends only when that width is 512.
    ASSERT_TRUE(eventually([&] {
        return page.evaluate("const img = document.querySelector('.brand img'); return img.complete && img.naturalWidth;") ==
               512;
    })) << "the logo did not load from the embedded files";

    // The document's policy admits its own scripts but no inline one.
    EXPECT_EQ(page.evaluate(R"JS(
        const script = document.createElement('script');
        script.textContent = 'window.inlineRan = true;';
        document.body.appendChild(script);
        return window.inlineRan === true;)JS"),
              false);
    // The page is served from the program's own scheme, not from a file path or a remote host.
    EXPECT_EQ(page.evaluate("return location.href;"), "kestrovane-ui://localhost/index.html");
}

TEST_F(ProgramTest, TheReceiverRunsFromLaunchAndThePageShowsItsState) {
    Program& page = *program_;
    nlohmann::json state;
    // Polled because the receiver may still be starting; the last reply is kept so that a failure
    // prints what was last seen.
    ASSERT_TRUE(eventually([&] {
        const auto reply = page.invoke("get_app_state");
        if (reply) state = *reply;
        return reply && state["status"] == "running";
    })) << state.dump() << page.log();
    // The fixed ports, 47000 for airplay and 47001 for raop, must also match the start line
    // checked in the log below.
    EXPECT_EQ(state["controlPorts"], (nlohmann::json{{"airplay", 47000}, {"raop", 47001}}));
    EXPECT_EQ(state["version"], "1.1.2");
    EXPECT_EQ(state["platform"], "windows");
    EXPECT_EQ(state["settings"]["deviceName"], "Kestrovane");
    EXPECT_EQ(state["sessions"], nlohmann::json::array());
    EXPECT_TRUE(page.log_contains("Kestrovane receiver started airplay_port=47000 raop_port=47001")) << page.log();
    // The page has followed the receiver's events to the same state.
    EXPECT_TRUE(eventually([&] { return page.evaluate("return document.getElementById('receiver-toggle').getAttribute('aria-pressed');") == "true"; }));
    const auto window = wait_for_window(session_->display(), "Kestrovane");
    ASSERT_TRUE(window.has_value());
    // What the window shows is the page, not a blank or stale picture.
    const Pixels pixels = window_pixels(session_->display(), *window);
    // The captured window is saved under that name, so a failing run leaves the picture behind.
    save_png(pixels, "program-window-running");
    // Each pixel's red, green and blue bytes are packed into one 24-bit value, ignoring alpha; for
    // example bytes 0x12, 0x34, 0x56 give 0x123456. More than 50 distinct values means a rendered
    // page rather than a blank or single-colour fill.
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i < pixels.rgba.size(); i += 4) {
        colours.insert(pixels.rgba[i] << 16 | pixels.rgba[i + 1] << 8 | pixels.rgba[i + 2]);
    }
    EXPECT_GT(colours.size(), 50u);
}

TEST_F(ProgramTest, CommandsAnswerWithTheirTextAndTheTableKeepsTheRest) {
    Program& page = *program_;
    // Each pair is a command the page must not reach and the exact refusal text: an unknown
    // command is "not found", while a known plugin command outside the grants is "not allowed by
    // ACL".
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"no_such_command", "Command no_such_command not found"},
        {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"},
        {"plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
        {"plugin:deep-link|get_current", "Command plugin:deep-link|get_current not allowed by ACL"},
    };
    for (const auto& [command, text] : refused) {
        const auto reply = page.invoke(command, {{"url", "https://example.test/"}});
        // A refused command yields no value, and its error text must match exactly.
        ASSERT_FALSE(reply.has_value()) << command;
        EXPECT_EQ(reply.error(), text);
    }
    // A granted built-in passes the table.
    const auto toggled = page.invoke("plugin:window|internal_toggle_maximize");
    ASSERT_TRUE(toggled.has_value()) << toggled.error();
    EXPECT_TRUE(toggled->is_null());
    // An argument of the wrong type is refused with the shell's own text.
    const auto listened = page.invoke("plugin:event|listen", {{"event", "receiver-event"}, {"handler", "one"}});
    ASSERT_FALSE(listened.has_value());
    EXPECT_EQ(listened.error(), "invalid args `handler` for command `plugin:event|listen`: expected an integer");
}

TEST_F(ProgramTest, AFrameOfAnotherOriginCannotCall) {
    Program& page = *program_;
    // The page's own document, in a sandbox that gives it an origin of its own.
    page.evaluate(R"JS(
        const frame = document.createElement('iframe');
        frame.id = 'foreign';
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.src = '/index.html';
        frame.addEventListener('load', () => { window.foreignLoaded = true; });
        document.body.appendChild(frame);)JS");
    // The load handler sets a flag on the outer window; the test waits for it before switching
    // into the frame.
    ASSERT_TRUE(eventually([&] { return page.evaluate("return window.foreignLoaded === true;") == true; }));
    page.enter_frame("#foreign");
    EXPECT_EQ(page.evaluate("return typeof window.__KESTROVANE__;"), "undefined");
    // Straight at the channel, as a foreign script would.
    const auto reply = page.evaluate_async(R"JS(
        const done = arguments[0];
        window.webkit.messageHandlers.kestrovane.postMessage({ command: 'get_app_state', args: {} })
          .then((reply) => done({ reply: reply }), (error) => done({ rejected: String(error) }));)JS");
    // Returns to the top document before asserting, so that any later call on page acts on the
    // main page.
    page.leave_frame();
    // The channel resolves rather than rejects: the refusal comes back as an object with an error
    // field.
    EXPECT_EQ(reply, (nlohmann::json{{"reply", {{"error", "Command get_app_state not allowed by ACL"}}}}));
}

TEST_F(ProgramTest, ThePageStaysInItsOriginAndOpensNoWindow) {
    Program& page = *program_;
    // The marker is set before the navigation attempt; had the page left, the marker would be
    // gone.
    page.evaluate("window.marker = 'still here'; location.href = 'about:blank'; return null;");
    page.evaluate("window.open('kestrovane-ui://localhost/index.html', '_blank'); return null;");
    // One second gives a navigation or a new window time to happen before the checks.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(page.evaluate("return location.href + ' ' + window.marker;"),
              "kestrovane-ui://localhost/index.html still here");
    EXPECT_EQ(find_windows(session_->display(), "Kestrovane").size(), 1u);
}

TEST_F(ProgramTest, EventsReachTheListenersThePageRegistered) {
    Program& page = *program_;
    // The listener is registered before the receiver is stopped, so the status change is recorded.
    page.listen("receiver-event");
    const auto stopped = page.invoke("set_receiver_enabled", {{"enabled", false}});
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    ASSERT_TRUE(eventually([&] {
        for (const auto& record : page.events("receiver-event")) {
            // A record holds the event name, an id and a payload; the receiver's own message, with
            // its type and payload, sits nested inside that payload.
            if (record["payload"] == nlohmann::json{{"type", "statusChanged"}, {"payload", "stopped"}}) return true;
        }
        return false;
    })) << page.log();
    // The record checked for its fields is the first one recorded, which need not be the stopped
    // one.
    const auto first = page.events("receiver-event").front();
    EXPECT_EQ(first["event"], "receiver-event");
    EXPECT_TRUE(first["id"].is_number_integer());
}

}  // namespace
}  // namespace kestrovane::desktop::shell::testing

namespace kestrovane::desktop::shell::testing {
namespace {

// Takes the environment by value and returns it with every entry starting with DISPLAY= removed.
std::vector<std::string> without_display(std::vector<std::string> environment) {
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
    return environment;
}

TEST(ProgramStartTest, AStartThatCannotCompleteEndsWithCode101AndSaysWhy) {
    if (!in_private_network()) GTEST_SKIP() << "no network namespace of our own: the receiver would advertise";
    XSession session;
    struct Case {
        std::string name;
        // Alters the case's folders as needed and returns the environment the program starts with.
        std::function<std::vector<std::string>(const TestFolders&)> prepare;
        std::string message;
    };
    const Case cases[] = {
        {"no display", [](const TestFolders& folders) { return without_display(folders.environment()); },
         "failed to run Kestrovane: cannot open the X display (DISPLAY is not set)"},
        {"configuration folder is a file",
         [](const TestFolders& folders) {
             // A regular file is written where the configuration folder goes, so creating the
             // folder fails with EEXIST, os error 17.
             std::ofstream(folders.program_config()) << "not a folder";
             return folders.environment();
         },
         "Failed to setup app: File exists (os error 17)"},
    };
    for (const Case& c : cases) {
        // Each case gets its own folders, so a file written by one case does not reach the next.
        TestFolders folders;
        const ExitResult result = run_program({}, c.prepare(folders));
        EXPECT_EQ(result.exit_code, 101) << c.name << "\n" << result.output;
        // Where it arose is named from the source root: no path of the machine that built it.
        const std::string why_and_where = c.message + "\n  at desktop/main.cpp:";
        EXPECT_NE(result.output.find(why_and_where), std::string::npos) << c.name << "\n" << result.output;
    }
}

TEST(ProgramStartTest, TheConfigurationFolderIsCreatedForItsOwnerAlone) {
    if (!in_private_network()) GTEST_SKIP() << "no network namespace of our own: the receiver would advertise";
    XSession session;
    TestFolders folders;
    Program page(folders);
    ASSERT_TRUE(std::filesystem::is_directory(folders.program_config()));
    // Masking with perms::all keeps only the nine permission bits, so 0700 passes and 0750 fails.
    EXPECT_EQ(std::filesystem::status(folders.program_config()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The receiver's identity is made there; the settings file is not written at start.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(folders.program_config() / "identity"); }));
    // Checked after the identity has appeared, so the program has been running for a while without
    // writing settings.
    EXPECT_FALSE(std::filesystem::exists(folders.program_config() / "settings.json"));
}

}  // namespace
}  // namespace kestrovane::desktop::shell::testing
