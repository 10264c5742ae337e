#pragma once
// The screen-mirroring stream of a session: a listener on its mirroring data port and one task per
// connection, which frames the stream, decrypts each video payload with the connection's own
// AES-128-CTR keystream and hands codec configurations and access units to the media session.

#include "core/async/cancellation_token.hpp"
#include "receiver/receiver.hpp"
#include "receiver/session.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>

namespace kestrovane::receiver {

inline constexpr std::uint64_t mirroring_max_payload_bytes = 16 * 1024 * 1024;

// Each accepted connection runs under a clone of the session's stream token taken when it is
// accepted, so a reset for screen mirroring ends the connections of the moment only.
asio::awaitable<void> mirroring_listener(asio::ip::tcp::acceptor listener, SessionHandle session, Receiver receiver,
                                         async::CancellationToken token);

asio::awaitable<void> mirroring_connection(asio::ip::tcp::socket stream, SessionHandle session, Receiver receiver,
                                           async::CancellationToken token);

}  // namespace kestrovane::receiver
