/*
 * Tests single-instance launching over a Unix socket. A launch request, an argument list plus a
 * working directory, is framed as a four-byte big-endian length followed by a body.
 * SingleInstance::claim either returns a running instance that serves a socket in the runtime
 * folder, or hands the request to the one already running and returns null so the caller can end.
 * Inbox gathers what the running instance's handler receives from another thread. raw_launch
 * speaks the socket protocol directly so tests can send forged frames. Each test gets a fresh
 * temporary directory, and later claims only hand over once a first claim is running.
 */
#include "desktop/single_instance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kestrovane::desktop::decode_launch_request_body;
using kestrovane::desktop::encode_launch_request;
using kestrovane::desktop::launch_request_accepted;
using kestrovane::desktop::LaunchRequest;
using kestrovane::desktop::max_launch_request_bytes;
using kestrovane::desktop::SingleInstance;

// Builds the header by hand, most significant byte first, so the encoder's byte order is checked
// independently: length 7 gives bytes 0, 0, 0, 7. The length need not match the body, which lets
// tests forge lying frames.
std::string frame_of(std::uint32_t length, const std::string& body) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)} +
           body;
}

// Cases cover an empty argument, spaces, non-ASCII bytes, an empty argument list and an empty
// directory.
TEST(LaunchRequestFraming, RoundTripsTheArgumentsAndTheDirectory) {
    const LaunchRequest requests[] = {
        {{"/usr/bin/kestrovane", "kestrovane://auth?token=a%2Bb+c"}, "/home/u"},
        {{"/opt/k e s/kestrovane"}, "/tmp/with space"},
        {{"kestrovane", "", "second", "\xE6\x98\xBE\xE7\xA4\xBA"}, ""},
        {{}, "/"},
    };
    for (const auto& request : requests) {
        const auto frame = encode_launch_request(request);
        ASSERT_TRUE(frame) << frame.error();
        ASSERT_GE(frame->size(), 4u);
        const std::string body = frame->substr(4);
        // The header must state exactly the size of what follows it.
        EXPECT_EQ(*frame, frame_of(static_cast<std::uint32_t>(body.size()), body));
        const auto decoded = decode_launch_request_body(body);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, request) << request.working_directory;
    }
}

TEST(LaunchRequestFraming, RefusesWhatCannotBeFramed) {
    // A string with an embedded NUL, which the framing cannot carry in an argument or in the
    // directory.
    const std::string nul_argument("a\0b", 3);
    // The body holds the directory's NUL, so this argument takes the cap exactly, and one more byte passes it.
    const std::string largest(max_launch_request_bytes - 2, 'x');
    EXPECT_TRUE(encode_launch_request({{largest}, ""}));
    EXPECT_FALSE(encode_launch_request({{largest + "x"}, ""}));
    EXPECT_FALSE(encode_launch_request({{"kestrovane", nul_argument}, "/"}));
    EXPECT_FALSE(encode_launch_request({{"kestrovane"}, nul_argument}));

    // Decoding refuses an empty body, a body with no NUL at all, and one whose last part lacks its
    // closing NUL.
    for (const std::string& body : {std::string(), std::string("/home/u"), std::string("/home/u\0arg", 11)}) {
        EXPECT_FALSE(decode_launch_request_body(body)) << body.size();
    }
}

class TempDir {
public:
    TempDir() {
        std::string name = (std::filesystem::temp_directory_path() / "kestrovane-instance-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why it is given the string's mutable
        // buffer.
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Collects what the running instance is handed.
class Inbox {
public:
    // The handler may run on a thread other than the test's, so each append happens under the
    // mutex and wakes any waiter.
    SingleInstance::RequestHandler handler() {
        return [this](LaunchRequest request) {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
            changed_.notify_all();
        };
    }
    std::vector<LaunchRequest> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Waits at most ten seconds and then returns whatever arrived. A missing request shows up
        // as a failed comparison in the caller rather than a hang.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
        return requests_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LaunchRequest> requests_;
};

// Writes raw bytes to the instance's socket and tells whether it answered that it took them.
bool raw_launch(const std::filesystem::path& socket_file, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf always NUL-terminates and cuts the path to fit sun_path.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_file.c_str());
    bool accepted = false;
    // MSG_NOSIGNAL turns a peer that closed early into a failed send instead of a SIGPIPE that
    // would kill the test process.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        ::shutdown(fd, SHUT_WR);
        // Shutting down the write side tells the server no more bytes will come, so a short body
        // ends instead of stalling. Only a single byte equal to launch_request_accepted counts as
        // taken, and a closed or silent connection counts as refused.
        char answer = 0;
        accepted = ::recv(fd, &answer, 1, 0) == 1 && answer == launch_request_accepted;
    }
    ::close(fd);
    return accepted;
}

const LaunchRequest first_launch{{"/usr/bin/kestrovane"}, "/home/u"};
const LaunchRequest sign_in_launch{{"/usr/bin/kestrovane", "kestrovane://auth?token=a%2Bb+c"}, "/home/u/Downloads"};

std::filesystem::perms permissions(const std::filesystem::path& path) {
    // Masks off the bits beyond owner, group and other permissions, so the result compares
    // directly with owner_all.
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    // Claims the instance in the runtime folder as the first launch; it must run.
    std::unique_ptr<SingleInstance> run_first() {
        auto running = SingleInstance::claim(runtime_, first_launch, inbox_.handler());
        if (!running) ADD_FAILURE() << running.error();
        // A null pointer means the request was handed over. The first launch must instead get a
        // running instance.
        if (!running || *running == nullptr) throw std::runtime_error("the first launch did not run");
        return std::move(*running);
    }
    std::filesystem::path socket_file() const { return SingleInstance::socket_path(runtime_); }

    TempDir dir_;
    std::filesystem::path runtime_ = dir_.path() / "app";
    Inbox inbox_;
    // Handler for later launches. They hand over instead of running, so it is not expected to
    // receive anything.
    Inbox unused_;
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsRequestOverAndEnds) {
    auto running = run_first();
    // Claiming leaves the runtime folder readable, writable and searchable by its owner only.
    EXPECT_EQ(permissions(runtime_), std::filesystem::perms::owner_all);

    for (int launch = 0; launch < 2; ++launch) {
        auto later = SingleInstance::claim(runtime_, sign_in_launch, unused_.handler());
        ASSERT_TRUE(later) << later.error();
        EXPECT_EQ(*later, nullptr);  // handed over: the caller ends
    }
    EXPECT_EQ(inbox_.wait_for(2), (std::vector<LaunchRequest>{sign_in_launch, sign_in_launch}));

    // Once the running instance ends, the next launch runs and finds no stale socket in its way.
    running.reset();
    auto next = SingleInstance::claim(runtime_, first_launch, unused_.handler());
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(*next, nullptr);
}

// The first launch never frames its arguments, so size does not matter for it. Only the later
// launch, which must send them, is refused with a message.
TEST_F(SingleInstanceTest, ALongCommandLineStartsTheFirstLaunchAndOnlyAHandoverIsRefused) {
    const LaunchRequest long_launch{{"/usr/bin/kestrovane", std::string(max_launch_request_bytes, 'x')}, "/home/u"};
    auto first = SingleInstance::claim(runtime_, long_launch, inbox_.handler());
    ASSERT_TRUE(first) << first.error();
    EXPECT_NE(*first, nullptr);

    const auto later = SingleInstance::claim(runtime_, long_launch, unused_.handler());
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "the argument list exceeds 65536 bytes");
}

TEST_F(SingleInstanceTest, ASocketFileLeftByACrashedInstanceIsReplaced) {
    std::filesystem::create_directory(runtime_);
    // Simulates a crashed instance's leftovers: a regular file at the socket path and a folder
    // that group members can read. The claim must tighten the folder and serve in place of the
    // file.
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read);
    std::ofstream(socket_file()) << "left over";

    auto running = run_first();
    EXPECT_EQ(permissions(runtime_), std::filesystem::perms::owner_all);
    EXPECT_TRUE(raw_launch(socket_file(), *encode_launch_request(sign_in_launch)));
    EXPECT_EQ(inbox_.wait_for(1), std::vector<LaunchRequest>{sign_in_launch});
}

TEST_F(SingleInstanceTest, RefusesOversizedAndMalformedRequestsAndKeepsServing) {
    auto running = run_first();
    // Directory, its NUL, then one more NUL: exactly max_launch_request_bytes long.
    const std::string largest_body = "/" + std::string(max_launch_request_bytes - 3, 'd') + '\0' + '\0';
    ASSERT_EQ(largest_body.size(), max_launch_request_bytes);
    struct Case {
        std::string name;
        std::string bytes;
        bool accepted;
    };
    // Rows check that a header over the cap is refused without waiting for its body, and that a
    // body shorter than its stated length is refused. So are a body lacking its final NUL, an
    // empty body and a header under four bytes. A body at exactly the cap is accepted.
    const Case cases[] = {
        {"length over the cap, no body sent", frame_of(max_launch_request_bytes + 1, ""), false},
        {"largest length", frame_of(4'294'967'295u, std::string(16, 'a')), false},
        {"body shorter than its length", frame_of(100, std::string("/\0", 2)), false},
        {"body without its final NUL", frame_of(7, "/home/u"), false},
        {"empty body", frame_of(0, ""), false},
        {"header cut short", std::string("\0\0", 2), false},
        {"body of exactly the cap", frame_of(static_cast<std::uint32_t>(largest_body.size()), largest_body), true},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_launch(socket_file(), c.bytes), c.accepted) << c.name;

    // Still serving, and nothing refused reached the handler.
    EXPECT_TRUE(raw_launch(socket_file(), *encode_launch_request(sign_in_launch)));
    const auto requests = inbox_.wait_for(2);
    ASSERT_EQ(requests.size(), 2u);
    // A directory of cap minus two bytes shows that the cap-sized frame reached the handler whole.
    EXPECT_EQ(requests.front().working_directory.size(), max_launch_request_bytes - 2);
    EXPECT_EQ(requests.back(), sign_in_launch);
}

TEST_F(SingleInstanceTest, RefusesAPeerOfAnotherUser) {
    // Changing to another user id needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to launch as another user";
    auto running = run_first();
    // Opened up only so that the other user can reach the socket at all.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket_file().c_str(), 0777), 0);

    const std::string frame = *encode_launch_request({{"kestrovane", "kestrovane://auth?token=stolen"}, "/"});
    const auto path = socket_file();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed before the user, since after giving up root the process could no
        // longer change its group. Exit code 2 marks a failed switch, 1 a request taken over and 0
        // a refusal.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(raw_launch(path, frame) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's launch was taken over";

    // After refusing the other user, the instance still serves its own user.
    EXPECT_TRUE(raw_launch(socket_file(), *encode_launch_request(sign_in_launch)));
    EXPECT_EQ(inbox_.wait_for(1), std::vector<LaunchRequest>{sign_in_launch});
}

TEST_F(SingleInstanceTest, RefusesAFolderThatIsNotThisUsersDirectory) {
    std::ofstream(dir_.path() / "file") << "x";
    // A regular file given as the runtime folder must be refused, not used.
    const auto claimed = SingleInstance::claim(dir_.path() / "file", first_launch, inbox_.handler());
    ASSERT_FALSE(claimed);
    EXPECT_NE(claimed.error().find("is not a directory of this user"), std::string::npos) << claimed.error();
}

}  // namespace
