#include "desktop/shell/url_opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes an executable that records how it was started: the argument count, then each argument,
// a line each, into `record`.
void write_recorder(const fs::path& program, const fs::path& record) {
    fs::create_directories(program.parent_path());
    const fs::path partial = record.string() + ".tmp";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << partial.string() << "' && mv '"
                           << partial.string() << "' '" << record.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
}

// A user's desktop of its own under a temporary home: no system-wide applications, and a fake
// browser registered as the handler of https links.
class FakeDesktop {
public:
    FakeDesktop() {
        std::string name = (fs::temp_directory_path() / "kestrovane-opener-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = name;
        fs::create_directories(home() / ".local/share/applications");
        fs::create_directories(home() / ".config");
        fs::create_directories(root_ / "system");
        fs::create_directories(cwd());
        write_recorder(root_ / "browser", browser_record());
        std::ofstream(home() / ".local/share/applications/fake-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << (root_ / "browser").string()
            << " %u\nMimeType=x-scheme-handler/https;\n";
        std::ofstream(home() / ".config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n";
    }
    ~FakeDesktop() { fs::remove_all(root_); }

    // Runs `action` in a child process that sees only this desktop (GLib reads the XDG folders
    // once per process); gives what the action answered.
    std::string in_child(const std::function<std::string()>& action) const {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            set_environment();
            if (::chdir(cwd().c_str()) != 0) ::_exit(2);
            const std::string answer = action();
            const bool written = ::write(pipe_fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
            ::_exit(written ? 0 : 3);
        }
        ::close(pipe_fds[1]);
        std::string answer;
        char buffer[512];
        for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) answer.append(buffer, got);
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return answer;
    }

    // Opens the link as the program does; "opened" or the error text.
    std::string open(const std::string& url) const {
        return in_child([&url] {
            const auto opened = kestrovane::desktop::shell::open_in_default_app(url);
            return opened ? std::string("opened") : opened.error();
        });
    }

    void set_environment() const {
        ::setenv("HOME", home().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root_ / "system").c_str(), 1);
    }

    fs::path root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path cwd() const { return root_ / "cwd"; }
    fs::path browser_record() const { return root_ / "browser-started"; }

private:
    fs::path root_;
};

// Waits for a recorder to have run and gives its record.
std::string wait_for_record(const fs::path& record) {
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return read_file(record);
}

TEST(UrlOpener, HandsTheLinkToTheDefaultBrowserAsOneArgumentWithoutAShell) {
    const FakeDesktop desktop;
    const std::string url = "https://example.test/p?a=1&b=$(touch%20pwned)&c=`touch%20pwned`;touch|x&d='$(touch%20pwned)'";
    EXPECT_EQ(desktop.open(url), "opened");
    EXPECT_EQ(wait_for_record(desktop.browser_record()), "1\n" + url + "\n");
    EXPECT_TRUE(fs::is_empty(desktop.cwd()));
}

TEST(UrlOpener, ALinkWithoutAHandlerFailsWithGLibsText) {
    const FakeDesktop desktop;
    const std::string answer = desktop.open("mailto:someone@example.test");
    EXPECT_NE(answer, "opened");
    EXPECT_FALSE(answer.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(desktop.browser_record()));
}

}  // namespace

namespace {

// The start script's registration: our desktop entry becomes the handler of the program's own
// links and starts the program with the link as its only argument, wherever the program lies.
TEST(DesktopEntry, RegistersTheProgramAsTheHandlerOfItsLinks) {
    const FakeDesktop desktop;
    const fs::path program = desktop.root() / "build dir $HOME \"q\" `x` \\ &" / "kestrovane";
    const fs::path record = desktop.root() / "program-started";
    write_recorder(program, record);

    const std::string registered = desktop.in_child([&program] {
        const std::string command = "bash '" KESTROVANE_SOURCE_DIR "/scripts/install-desktop-entry.sh' \"$PROGRAM\"";
        ::setenv("PROGRAM", program.c_str(), 1);
        return std::to_string(std::system(command.c_str()));
    });
    ASSERT_EQ(registered, "0");
    const fs::path icons = desktop.home() / ".local/share/icons/hicolor";
    for (const auto& [installed, source] : {std::pair{"32x32", "32x32.png"}, std::pair{"128x128", "128x128.png"},
                                            std::pair{"256x256", "128x128@2x.png"}}) {
        EXPECT_EQ(read_file(icons / installed / "apps/kestrovane.png"),
                  read_file(fs::path(KESTROVANE_SOURCE_DIR) / "desktop/icons" / source))
            << installed;
    }

    const std::string link = "kestrovane://auth?token=a%2Bb+c";
    EXPECT_EQ(desktop.open(link), "opened");
    EXPECT_EQ(wait_for_record(record), "1\n" + link + "\n");
}

}  // namespace
