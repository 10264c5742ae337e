/*
 * Keeps one running instance per directory. claim makes the directory private, opens a lock file
 * and tries to lock it without blocking. The holder binds a Unix socket, and an InstanceListener
 * thread accepts later launches: each sends a frame of a 4-byte big-endian length and a body of
 * NUL-terminated fields (working directory, then arguments), gets the handler called, and receives
 * one accept byte. A launch that cannot lock hands its request over and gets a null pointer,
 * retrying for up to five seconds while the holder is not listening. On destruction the listener
 * and socket file go first, then the lock.
 */
#include "desktop/single_instance.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrovane::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "kestrovane_desktop";

// How long one launch may take to send its request, and how long a later launch keeps trying to
// reach an instance that holds the lock but is not listening yet (it may be starting or ending).
constexpr auto peer_time_limit = std::chrono::seconds(2);
// This limit covers both the whole retry loop in claim and the write and answer of each single
// handover.
constexpr auto handover_time_limit = std::chrono::seconds(5);
// Used between claim's attempts and after accept runs out of descriptors.
constexpr auto retry_pause = std::chrono::milliseconds(50);

// Owns one file descriptor and closes it on reset or destruction; -1 means empty, and a move
// leaves the source at -1.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Reads errno when called, so it must come straight after the call that failed.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, os_error_text(errno)); }

// sun_path must hold the path and its terminating NUL; on Linux it has 108 bytes, so 107
// characters is the longest path accepted.
std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::unexpected(fmt::format("single-instance socket path is too long: {}", text));
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// EEXIST is accepted, and lstat then checks the entry itself without following a symlink: a
// symlink fails S_ISDIR, and a directory of another user is refused.
std::expected<void, std::string> make_private_directory(const std::filesystem::path& directory) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(errno_text(fmt::format("cannot create {}", directory.native())));
    }
    struct stat info{};
    if (::lstat(directory.c_str(), &info) != 0) {
        return std::unexpected(errno_text(fmt::format("cannot examine {}", directory.native())));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return std::unexpected(fmt::format("{} is not a directory of this user", directory.native()));
    }
    // Any group or other bit is removed: mode 0755 gives 0755 & 077 = 055, which is nonzero, so
    // the mode becomes 0700.
    if ((info.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
        return std::unexpected(errno_text(fmt::format("cannot make {} private", directory.native())));
    }
    return {};
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded down to milliseconds, so less than one millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        // poll also reports errors and hangups, so the following recv or send sees them and fails.
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready > 0) return true;
        // A timeout loops back and recomputes the time left, which then ends the wait; EINTR
        // simply retries.
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Reads exactly `size` bytes; false on end of stream, error or deadline.
bool read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!wait_ready(fd, POLLIN, deadline)) return false;
        // MSG_DONTWAIT keeps a spurious readiness from blocking past the deadline; EAGAIN goes
        // back to poll.
        const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
        // The peer closed before all the bytes arrived.
        if (got == 0) return false;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Big-endian: bytes 0, 0, 1, 2 give 258.
std::uint32_t read_length(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// One connection of a later launch: the peer must be this user; its request is read within the
// cap and the time limit and then handed on.
std::optional<LaunchRequest> read_request(int fd) {
    ucred peer{};
    socklen_t peer_size = sizeof(peer);
    // SO_PEERCRED gives the connecting process's credentials, so a peer of another user is refused
    // before anything is read.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::geteuid()) {
        log::warn(log_target, "launch request refused", {log::field("reason", "peer of another user")});
        return std::nullopt;
    }
    // One deadline covers both header and body, so a peer that sends slowly is cut off two seconds
    // after its request began.
    const auto deadline = Clock::now() + peer_time_limit;
    unsigned char header[4];
    if (!read_exact(fd, reinterpret_cast<char*>(header), sizeof(header), deadline)) return std::nullopt;
    const std::uint32_t length = read_length(header);
    // The length is checked before the body is allocated, so no header can make this allocate more
    // than the cap.
    if (length > max_launch_request_bytes) {
        log::warn(log_target, "launch request refused", {log::field("reason", "too large"), log::field("bytes", length)});
        return std::nullopt;
    }
    std::string body(length, '\0');
    if (!read_exact(fd, body.data(), body.size(), deadline)) return std::nullopt;
    auto request = decode_launch_request_body(body);
    if (!request) {
        log::warn(log_target, "launch request refused", {log::field("reason", request.error())});
        return std::nullopt;
    }
    return std::move(*request);
}

}  // namespace

// Builds the frame: each field is followed by a NUL. Working directory "/h" with argument "a"
// gives the body "/h", NUL, "a", NUL, five bytes, behind the header bytes 0, 0, 0, 5.
std::expected<std::string, std::string> encode_launch_request(const LaunchRequest& request) {
    std::string body;
    const auto append = [&body](std::string_view text) {
        // A NUL inside a field would split it in two on decoding, shifting every later field.
        if (text.find('\0') != std::string_view::npos) return false;
        body.append(text);
        body.push_back('\0');
        return true;
    };
    bool ok = append(request.working_directory);
    // The && stops appending after the first field that fails.
    for (const auto& argument : request.arguments) ok = ok && append(argument);
    if (!ok) return std::unexpected(std::string("the argument list holds a NUL byte"));
    // The cap counts the body only, as the reader's check does.
    if (body.size() > max_launch_request_bytes) {
        return std::unexpected(fmt::format("the argument list exceeds {} bytes", max_launch_request_bytes));
    }
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                      static_cast<char>(length)};
    return frame + body;
}

// Needs the trailing NUL, drops it, and splits the rest at each NUL: the first field is the
// working directory, the others the arguments. A body of one NUL gives an empty directory and no
// arguments; "/h", NUL, NUL gives "/h" and one empty argument.
std::expected<LaunchRequest, std::string> decode_launch_request_body(std::string_view body) {
    if (body.empty() || body.back() != '\0') return std::unexpected(std::string("malformed launch request"));
    body.remove_suffix(1);
    LaunchRequest request;
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        // find's npos is clamped to the size, so the last field runs to the end.
        const std::size_t end = std::min(body.find('\0', start), body.size());
        const std::string_view text = body.substr(start, end - start);
        if (first) {
            request.working_directory = std::string(text);
        } else {
            request.arguments.emplace_back(text);
        }
        if (end == body.size()) break;
        start = end + 1;
    }
    return request;
}

// Accepts later launches on its own thread until it is destroyed.
class InstanceListener {
public:
    // thread_ is declared last, so the socket, path and handler are set before the thread starts
    // using them.
    InstanceListener(Fd socket, std::filesystem::path path, SingleInstance::RequestHandler handler)
        : socket_(std::move(socket)), path_(std::move(path)), handler_(std::move(handler)),
          thread_([this] { serve(); }) {}

    ~InstanceListener() {
        ::shutdown(socket_.get(), SHUT_RDWR);  // wakes the blocked accept
        // The thread is joined before the socket file is removed and before the members close the
        // socket, so it never accepts on a closed descriptor.
        thread_.join();
        ::unlink(path_.c_str());
    }

private:
    void serve() {
        for (;;) {
            Fd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) {
                // These errors concern one connection or a shortage of descriptors; for the
                // shortage the loop pauses so it does not spin. Any other error, as after
                // shutdown, ends the thread.
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                    if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(retry_pause);
                    continue;
                }
                return;  // shut down
            }
            auto request = read_request(peer.get());
            // A refused or incomplete request is closed without an answer byte, so the sender's
            // handover reports failure.
            if (!request) continue;
            // The handler runs on this thread, one connection at a time, so a slow handler delays
            // the next launch.
            handler_(std::move(*request));
            // The answer goes out only after the handler returns; whether it is delivered is not
            // checked.
            write_all(peer.get(), std::string_view(&launch_request_accepted, 1), Clock::now() + peer_time_limit);
        }
    }

    Fd socket_;
    std::filesystem::path path_;
    SingleInstance::RequestHandler handler_;
    std::thread thread_;
};

namespace {

enum class Handover { Done, NobodyListening };

// Sends the request to the instance listening at `address` and waits for its answer.
std::expected<Handover, std::string> hand_over(const sockaddr_un& address, const std::string& frame) {
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(errno_text("cannot create a socket"));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) return Handover::NobodyListening;
        return std::unexpected(errno_text("cannot reach the running instance"));
    }
    const auto deadline = Clock::now() + handover_time_limit;
    char answer = 0;
    if (!write_all(socket.get(), frame, deadline) || !read_exact(socket.get(), &answer, 1, deadline) ||
        answer != launch_request_accepted) {
        return std::unexpected(std::string("the running instance did not take the launch request"));
    }
    return Handover::Done;
}

std::expected<Fd, std::string> listen_at(const std::filesystem::path& path, const sockaddr_un& address) {
    // Holding the lock, any socket file here is a dead instance's.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(errno_text(fmt::format("cannot remove {}", path.native())));
    }
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(errno_text("cannot create a socket"));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return std::unexpected(errno_text(fmt::format("cannot bind {}", path.native())));
    }
    // Up to 8 later launches may wait to be accepted.
    if (::listen(socket.get(), 8) != 0) return std::unexpected(errno_text(fmt::format("cannot listen on {}", path.native())));
    return socket;
}

}  // namespace

std::filesystem::path SingleInstance::lock_path(const std::filesystem::path& directory) {
    return directory / "kestrovane.lock";
}

std::filesystem::path SingleInstance::socket_path(const std::filesystem::path& directory) {
    return directory / "kestrovane.sock";
}

SingleInstance::SingleInstance(int lock_fd, std::unique_ptr<InstanceListener> listener)
    : lock_fd_(lock_fd), listener_(std::move(listener)) {}

SingleInstance::~SingleInstance() {
    // The lock descriptor is owned here and closed after the listener is gone.
    listener_.reset();  // the socket goes before the lock, so a new instance never finds a stale one in use
    ::close(lock_fd_);
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(
    const std::filesystem::path& directory, const LaunchRequest& request, RequestHandler on_request) {
    if (auto made = make_private_directory(directory); !made) return std::unexpected(made.error());
    const auto socket_file = socket_path(directory);
    const auto address = socket_address(socket_file);
    if (!address) return std::unexpected(address.error());

    const auto lock_file = lock_path(directory);
    // O_NOFOLLOW refuses a lock file that is a symlink. The flock lock is dropped by the kernel
    // when its holder's descriptors close, a crash included.
    Fd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return std::unexpected(errno_text(fmt::format("cannot open {}", lock_file.native())));

    const auto deadline = Clock::now() + handover_time_limit;
    // Framed only for a handover: the instance that runs takes any command line.
    std::optional<std::string> frame;
    for (;;) {
        // Never blocks: success means no live instance holds the lock.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto socket = listen_at(socket_file, *address);
            if (!socket) return std::unexpected(socket.error());
            auto listener = std::make_unique<InstanceListener>(std::move(*socket), socket_file, std::move(on_request));
            return std::unique_ptr<SingleInstance>(new SingleInstance(lock.release(), std::move(listener)));
        }
        // EWOULDBLOCK means another instance holds the lock; EINTR just tries again.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(errno_text(fmt::format("cannot lock {}", lock_file.native())));
        }
        // The frame is encoded once, on the first failed lock, and reused for every retry.
        if (!frame) {
            auto encoded = encode_launch_request(request);
            if (!encoded) return std::unexpected(encoded.error());
            frame = std::move(*encoded);
        }
        const auto handed = hand_over(*address, *frame);
        if (!handed) return std::unexpected(handed.error());
        // A null pointer with no error means the running instance took the request.
        if (*handed == Handover::Done) return nullptr;
        // Checked after each handover, so at least one attempt is made; retries run about every 50
        // ms until five seconds have passed.
        if (Clock::now() >= deadline) {
            return std::unexpected(std::string("another instance holds the lock but does not listen"));
        }
        // The next pass tries the lock again too, since the holder may have ended meanwhile.
        std::this_thread::sleep_for(retry_pause);
    }
}

}  // namespace kestrovane::desktop
