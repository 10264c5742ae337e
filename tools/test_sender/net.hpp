#pragma once
// Blocking sockets with time-outs for the test sender: it plays one sender step by step, so plain
// blocking calls guarded by poll() are all it needs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <sys/socket.h>

#include "tools/test_sender/fixtures.hpp"

namespace kestrovane::test_sender {

// A numeric IPv4 or IPv6 address with a port.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;

    static std::expected<Endpoint, std::string> parse(const std::string& host, std::uint16_t port);
    std::uint16_t port() const;
    std::string to_string() const;
};

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();
    // Ends the sending direction (the peer reads the end of the stream) without closing.
    void shutdown_write();

    // From the local address `from` when one is given.
    static std::expected<Socket, std::string> connect_tcp(const Endpoint& to, std::chrono::milliseconds timeout,
                                                          const std::optional<Endpoint>& from = std::nullopt);
    // A UDP socket bound to port 0 of the loopback address of `family`.
    static std::expected<Socket, std::string> bind_udp(int family);

    std::expected<void, std::string> send_all(std::span<const std::uint8_t> bytes);
    // Up to `buffer.size()` bytes; 0 at the end of the stream; an error text at the time-out.
    std::expected<std::size_t, std::string> receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);
    std::expected<void, std::string> send_to(std::span<const std::uint8_t> bytes, const Endpoint& to);
    // One datagram and where it came from; nullopt when none came within the time-out.
    std::expected<std::optional<std::pair<std::size_t, Endpoint>>, std::string> receive_from(
        std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);
    std::expected<Endpoint, std::string> local_endpoint() const;

private:
    int fd_ = -1;
};

// True once the peer has ended or reset the connection, within the time-out; what it still sends
// before that is read and dropped.
bool closed_by_peer(Socket& socket, std::chrono::milliseconds timeout);

}  // namespace kestrovane::test_sender
