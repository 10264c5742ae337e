#pragma once
// The RTSP control server: the two listeners, their accept tasks and one task per control
// connection, which decodes requests, has each handled and writes the replies in order.

#include "core/async/cancellation_token.hpp"
#include "core/protocol/rtsp.hpp"
#include "receiver/control_limits.hpp"
#include "receiver/receiver.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

namespace kestrovane::receiver {

// A listener on the port; when the port is taken or access to it is refused, one WARN and a
// listener on a port the system assigns.
std::expected<asio::ip::tcp::acceptor, std::error_code> bind_rtsp_listener(const asio::any_io_executor& executor,
                                                                           std::uint16_t port);

// Accepts connections until the token is cancelled or an accept fails with an error that does not
// pass; after one that passes (a shortage of descriptors or memory, a refused connection) it
// reports it once, rests briefly and accepts again. Each connection gets a detached task of its
// own that no token ends.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, Receiver receiver, async::CancellationToken token);

asio::awaitable<void> serve_connection(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer, Receiver receiver);

// A reply with the status and reason, "CSeq" when given, "Server", no body.
protocol::RtspResponse build_error_reply(std::optional<std::uint32_t> cseq, std::uint16_t status,
                                         std::string_view reason);

}  // namespace kestrovane::receiver
