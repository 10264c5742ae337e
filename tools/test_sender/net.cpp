/*
 * Wraps POSIX sockets for the test sender. Endpoint holds a numeric IPv4 or IPv6 address in a
 * sockaddr_storage, and Socket owns one descriptor, closes it when destroyed and can only be
 * moved. Every socket is created non-blocking, so each call that could block first waits in poll()
 * for readiness with a time-out and fails instead of hanging. Failures are returned as text built
 * from errno, never thrown, and closed_by_peer builds on receive to drain a connection until the
 * peer ends it.
 */
#include "tools/test_sender/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrovane::test_sender {
namespace {

// Reads errno when called, so it must come directly after the failing call.
std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Waits until the socket is ready; false at the time-out.
std::expected<bool, std::string> wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    // An interrupted poll is retried with the full time-out again. Any readiness counts, including
    // an error or hang-up, so the call that follows is what reports the failure.
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return std::unexpected(errno_text("poll"));
    }
}

}  // namespace

std::expected<Endpoint, std::string> Endpoint::parse(const std::string& host, std::uint16_t port) {
    // Only numeric forms are accepted and no name is looked up, so "localhost" is an error. IPv4
    // is tried first.
    Endpoint endpoint;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // Ports are stored in network byte order and turned back by port().
        v4->sin_port = htons(port);
        endpoint.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        endpoint.length = sizeof(sockaddr_in6);
    } else {
        return std::unexpected(fmt::format("not a numeric address: {}", host));
    }
    return endpoint;
}

std::uint16_t Endpoint::port() const {
    // Any family other than IPv4 is read as IPv6.
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

std::string Endpoint::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, port());
    }
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, port());
}

Socket::~Socket() { close(); }

// The moved-from socket is left at -1 so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Socket::close() {
    // fd_ is cleared before closing, so a second close or the destructor does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void Socket::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::expected<Socket, std::string> Socket::connect_tcp(const Endpoint& to, std::chrono::milliseconds timeout,
                                                      const std::optional<Endpoint>& from) {
    // The non-blocking flag is what makes the connect time-out possible, and the socket stays
    // non-blocking for later sends and receives. On any error return below, the Socket's
    // destructor closes the descriptor.
    Socket socket(::socket(to.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.is_open()) return std::unexpected(errno_text("socket"));
    if (from && ::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&from->address), from->length) != 0) {
        return std::unexpected(errno_text("bind"));
    }
    if (::connect(socket.fd_, reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) {
        // A non-blocking connect usually reports EINPROGRESS; an immediate success skips the wait.
        if (errno != EINPROGRESS) return std::unexpected(errno_text("connect"));
        auto ready = wait_for(socket.fd_, POLLOUT, timeout);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(std::string("connect: timed out"));
        // Writability only says the attempt finished. SO_ERROR tells whether it succeeded, for
        // instance ECONNREFUSED when nothing listens.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket.fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return std::unexpected(fmt::format("connect: {}", std::strerror(error)));
    }
    return socket;
}

std::expected<Socket, std::string> Socket::bind_udp(int family) {
    Socket socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.is_open()) return std::unexpected(errno_text("socket"));
    // Port 0 lets the system choose a free port, which local_endpoint reveals.
    auto local = Endpoint::parse(family == AF_INET ? "127.0.0.1" : "::1", 0);
    if (::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&local->address), local->length) != 0) {
        return std::unexpected(errno_text("bind"));
    }
    return socket;
}

std::expected<void, std::string> Socket::send_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed connection return EPIPE as an error instead of
        // raising SIGPIPE. Short writes just advance the span and loop.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full send buffer is waited on for up to 10 seconds each time, whatever time-outs
            // the caller uses elsewhere.
            auto ready = wait_for(fd_, POLLOUT, std::chrono::seconds(10));
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::unexpected(std::string("send: timed out"));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return std::unexpected(errno_text("send"));
        }
    }
    return {};
}

std::expected<std::size_t, std::string> Socket::receive(std::span<std::uint8_t> buffer,
                                                        std::chrono::milliseconds timeout) {
    auto ready = wait_for(fd_, POLLIN, timeout);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(std::string("receive: timed out"));
    for (;;) {
        // There is one recv after readiness, so fewer bytes than the buffer holds may come back; 0
        // means the peer ended the stream.
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno_text("recv"));
    }
}

std::expected<void, std::string> Socket::send_to(std::span<const std::uint8_t> bytes, const Endpoint& to) {
    // Sends one datagram per call without waiting for readiness.
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.address), to.length);
    if (n < 0) return std::unexpected(errno_text("sendto"));
    return {};
}

std::expected<std::optional<std::pair<std::size_t, Endpoint>>, std::string> Socket::receive_from(
    std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    auto ready = wait_for(fd_, POLLIN, timeout);
    if (!ready) return std::unexpected(ready.error());
    // Unlike receive, a quiet time-out here is not an error but an empty result.
    if (!*ready) return std::nullopt;
    Endpoint from;
    // length goes in as the room available and comes back as the size of the sender's address.
    from.length = sizeof from.address;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from.address), &from.length);
    if (n < 0) return std::unexpected(errno_text("recvfrom"));
    return std::pair{static_cast<std::size_t>(n), from};
}

std::expected<Endpoint, std::string> Socket::local_endpoint() const {
    Endpoint local;
    local.length = sizeof local.address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local.address), &local.length) != 0) {
        return std::unexpected(errno_text("getsockname"));
    }
    return local;
}

bool closed_by_peer(Socket& socket, std::chrono::milliseconds timeout) {
    std::array<std::uint8_t, 4096> buffer{};
    // The deadline is fixed once, so all the reads together share one time-out. Each read gets
    // only what is left, and less than a millisecond left counts as none.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto n = socket.receive(buffer, left);
        if (n && *n == 0) return true;                                   // end of stream
        // receive's time-out error contains "timed out", so any other error, such as a reset,
        // counts as the peer closing.
        if (!n && n.error().find("timed out") == std::string::npos) return true;  // reset
        if (!n) return false;
    }
}

}  // namespace kestrovane::test_sender
