#include "desktop/shell/url_opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A desktop of its own: only a fake browser that records its arguments is registered, as the
// handler of https links.
class FakeDesktop {
public:
    FakeDesktop() {
        std::string name = (fs::temp_directory_path() / "kestrovane-opener-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = name;
        fs::create_directories(root_ / "data/applications");
        fs::create_directories(root_ / "config");
        fs::create_directories(root_ / "system");
        fs::create_directories(root_ / "cwd");
        std::ofstream(root_ / "browser") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << (root_ / "opened.tmp").string()
                                         << "\" && mv \"" << (root_ / "opened.tmp").string() << "\" \""
                                         << opened_file().string() << "\"\n";
        fs::permissions(root_ / "browser", fs::perms::owner_all);
        std::ofstream(root_ / "data/applications/fake-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << (root_ / "browser").string()
            << " %u\nMimeType=x-scheme-handler/https;\n";
        std::ofstream(root_ / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n";
    }
    ~FakeDesktop() { fs::remove_all(root_); }

    // Opens the link in a child process that sees only this desktop (GLib reads the XDG
    // folders once per process); gives "opened" or the error text.
    std::string open(const std::string& url) const {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
            ::setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
            ::setenv("XDG_CONFIG_DIRS", (root_ / "system").c_str(), 1);
            if (::chdir((root_ / "cwd").c_str()) != 0) ::_exit(2);
            const auto opened = kestrovane::desktop::shell::open_in_default_app(url);
            const std::string answer = opened ? "opened" : opened.error();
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

    // What the fake browser was started with: the argument count, then each argument, a line each.
    std::string wait_for_browser() const {
        for (int i = 0; i < 200 && !fs::exists(opened_file()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return read_file(opened_file());
    }

    fs::path opened_file() const { return root_ / "opened"; }
    fs::path cwd() const { return root_ / "cwd"; }

private:
    fs::path root_;
};

TEST(UrlOpener, HandsTheLinkToTheDefaultBrowserAsOneArgumentWithoutAShell) {
    const FakeDesktop desktop;
    const std::string url = "https://example.test/p?a=1&b=$(touch%20pwned)&c=`touch%20pwned`;touch|x&d='$(touch%20pwned)'";
    EXPECT_EQ(desktop.open(url), "opened");
    EXPECT_EQ(desktop.wait_for_browser(), "1\n" + url + "\n");
    EXPECT_TRUE(fs::is_empty(desktop.cwd()));
}

TEST(UrlOpener, ALinkWithoutAHandlerFailsWithGLibsText) {
    const FakeDesktop desktop;
    const std::string answer = desktop.open("mailto:someone@example.test");
    EXPECT_NE(answer, "opened");
    EXPECT_FALSE(answer.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(desktop.opened_file()));
}

}  // namespace
