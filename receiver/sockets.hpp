#pragma once
// Dual-stack sockets of the receiver: bound to the IPv6 any-address with IPV6_V6ONLY off, so IPv4
// peers reach them as IPv4-mapped addresses; close-on-exec, so no launched program inherits them.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace kestrovane::receiver {

// A TCP listener on the port (0: the system chooses), with the longest backlog the system allows:
// a burst of connection attempts larger than the backlog loses the rest, and each of those waits a
// second for its sender to try again. SO_REUSEADDR is set: on Linux a closed connection's
// TIME_WAIT would otherwise keep a restarted receiver off its fixed ports, while a port another
// socket listens on stays refused.
std::expected<asio::ip::tcp::acceptor, std::error_code> bind_tcp_listener(const asio::any_io_executor& executor,
                                                                          std::uint16_t port);

// A UDP socket on the port (0: the system chooses); no address reuse.
std::expected<asio::ip::udp::socket, std::error_code> bind_udp_socket(const asio::any_io_executor& executor,
                                                                      std::uint16_t port);

// A socket address as text: "[::ffff:127.0.0.1]:50000" or "127.0.0.1:50000".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);
std::string endpoint_text(const asio::ip::udp::endpoint& endpoint);

}  // namespace kestrovane::receiver
