/*
 * Binds the receiver's TCP listeners and UDP sockets through one template and formats their
 * endpoints as text. A raw IPv6 socket is opened with close-on-exec, handed to an asio socket,
 * then set dual-stack, given its address-reuse setting, bound to the any-address, put to listening
 * for acceptors only, and made non-blocking. The first failing step ends the chain and its error
 * is returned.
 */
#include "receiver/sockets.hpp"

#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>

namespace kestrovane::receiver {
namespace {

// SOCK_CLOEXEC is passed to socket() itself, so the flag holds from the moment the descriptor
// exists; a negative result becomes a system_category error built from errno.
std::expected<int, std::error_code> open_ipv6_socket(int type) {
    const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return fd;
}

template <typename Socket>
std::expected<Socket, std::error_code> bind_dual_stack(const asio::any_io_executor& executor, int type,
                                                       std::uint16_t port, bool reuse_address) {
    auto fd = open_ipv6_socket(type);
    if (!fd) return std::unexpected(fd.error());
    using Protocol = typename Socket::protocol_type;
    Socket socket(executor);
    asio::error_code ec;
    // Until assign succeeds, the asio socket does not own the descriptor, so this failure path
    // must close it by hand; after it, the socket closes the descriptor itself on any later error.
    socket.assign(Protocol::v6(), *fd, ec);
    if (ec) {
        ::close(*fd);
        return std::unexpected(ec);
    }
    // Clearing IPV6_V6ONLY must come before bind, or the socket would take IPv6 peers only.
    socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.set_option(asio::socket_base::reuse_address(reuse_address), ec);
    if (!ec) socket.bind(typename Protocol::endpoint(asio::ip::address_v6::any(), port), ec);
    // Only the acceptor listens; a UDP socket is ready once it is bound.
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::acceptor>) {
        if (!ec) socket.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return std::unexpected(ec);  // the socket closes as it goes
    return socket;
}

}  // namespace

std::expected<asio::ip::tcp::acceptor, std::error_code> bind_tcp_listener(const asio::any_io_executor& executor,
                                                                          std::uint16_t port) {
    return bind_dual_stack<asio::ip::tcp::acceptor>(executor, SOCK_STREAM, port, true);
}

std::expected<asio::ip::udp::socket, std::error_code> bind_udp_socket(const asio::any_io_executor& executor,
                                                                      std::uint16_t port) {
    return bind_dual_stack<asio::ip::udp::socket>(executor, SOCK_DGRAM, port, false);
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    // IPv6 addresses are bracketed so the port's colon stays apart from the address's colons, as
    // in "[::1]:80".
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
    return endpoint_text(asio::ip::tcp::endpoint(endpoint.address(), endpoint.port()));
}

}  // namespace kestrovane::receiver
