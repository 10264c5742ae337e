#pragma once
// One running instance per user: the first launch holds a lock file and listens on a Unix socket
// beside it; a later launch finds the lock taken, hands its argument list and working directory
// over that socket and ends. The running instance accepts only peers of its own user and reads
// at most max_launch_request_bytes from each.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::desktop {

// What a launch hands to the running instance.
struct LaunchRequest {
    std::vector<std::string> arguments;  // the first is the program's path
    std::string working_directory;
    friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// The largest body a launch may send; far more than a link or a few paths need.
inline constexpr std::size_t max_launch_request_bytes = 64 * 1024;

// The bytes on the socket: a 4-byte big-endian body length, then the body: the working directory
// and each argument, each followed by a NUL byte. Texts holding a NUL byte, or a body over the
// cap, are refused.
std::expected<std::string, std::string> encode_launch_request(const LaunchRequest& request);
std::expected<LaunchRequest, std::string> decode_launch_request_body(std::string_view body);

// The byte the running instance answers once it has taken a request over.
inline constexpr char launch_request_accepted = '\x06';

class InstanceListener;

// Holds the lock and serves later launches for as long as it lives.
class SingleInstance {
public:
    using RequestHandler = std::function<void(LaunchRequest)>;

    // Takes the lock in `directory` (created 0700 when missing; it must belong to this user) and
    // listens there, or, when another process holds it, hands `request` to that process.
    // Only a handover frames `request`, so its size limit never keeps the first launch from running.
    // Gives the held instance, nullptr after a handover, or an error when neither worked.
    // `on_request` runs on a thread of the instance's own, once for each later launch.
    static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(const std::filesystem::path& directory,
                                                                             const LaunchRequest& request,
                                                                             RequestHandler on_request);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    static std::filesystem::path lock_path(const std::filesystem::path& directory);
    static std::filesystem::path socket_path(const std::filesystem::path& directory);

private:
    SingleInstance(int lock_fd, std::unique_ptr<InstanceListener> listener);

    int lock_fd_;
    std::unique_ptr<InstanceListener> listener_;
};

}  // namespace kestrovane::desktop
