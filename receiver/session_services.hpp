#pragma once
// A session's stream services: the five socket tasks that its first qualifying SETUP starts (the
// mirroring listener, the event and timing listeners, the audio receiver and the audio control
// drain), the driver that ends them with the session, and the timing synchroniser that every
// SETUP announcing screen mirroring restarts. No task here ever ends, removes or resets its
// session: a failing socket or media call ends at most the task itself.

#include "core/async/cancellation_token.hpp"
#include "receiver/media_sockets.hpp"
#include "receiver/receiver.hpp"
#include "receiver/session.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <expected>
#include <system_error>

namespace kestrovane::receiver {

// Spawns the five tasks into a task set, each under a child of `session_token` (the session's
// own token, not a child), and the detached driver that aborts and awaits the set once that
// token is cancelled. The sockets move into the tasks.
void start_session_services(const Receiver& receiver, SessionHandle session, MediaSockets sockets,
                            async::CancellationToken session_token);

// Stops the session's running synchroniser; when the sender gave a non-zero timing port, binds a
// new UDP socket, records its port as the session's timing_local_port and starts the synchroniser
// on it. The error is that of binding the socket or reading its port.
asio::awaitable<std::expected<void, std::error_code>> start_timing_sync(const Receiver& receiver,
                                                                        SessionHandle session);

// The event channel: every connection is read and its bytes dropped; nothing is written.
asio::awaitable<void> event_listener(asio::ip::tcp::acceptor listener, Receiver receiver,
                                     async::CancellationToken token);
// The TCP timing channel: every read is answered with the receiver's current time.
asio::awaitable<void> timing_listener(asio::ip::tcp::acceptor listener, Receiver receiver,
                                      async::CancellationToken token);
// Sends a timing request to `destination` every 3 seconds and keeps the answer's times for the next.
asio::awaitable<void> timing_sync(asio::ip::udp::socket socket, asio::ip::udp::endpoint destination);

}  // namespace kestrovane::receiver
