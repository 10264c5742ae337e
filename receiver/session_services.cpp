/*
 * Runs a session's network services on the receiver's executor. start_session_services spawns five
 * socket tasks into one shared task set, each under its own child of the session token. It also
 * spawns a detached driver that waits for that token, aborts the set and joins it. The TCP event
 * and timing listeners share serve_listener and differ only in the coroutine run per connection.
 * start_timing_sync swaps the session's timing token under the session lock and spawns
 * timing_sync, a UDP loop that sends timing requests to the sender's timing port on a fixed
 * period.
 */
#include "receiver/session_services.hpp"

#include "core/async/task.hpp"
#include "core/log.hpp"
#include "receiver/audio_service.hpp"
#include "receiver/mirroring_service.hpp"
#include "receiver/sockets.hpp"
#include "receiver/timing_packets.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <utility>

namespace kestrovane::receiver {
namespace {

constexpr std::string_view services_target = "kestrovane_receiver::services";
// Each tick waits at most timing_reply_wait (500 ms) for an answer, which is well inside the
// 3-second period, so a slow reply never delays the next request.
constexpr std::chrono::seconds timing_period{3};
constexpr std::chrono::milliseconds timing_reply_wait{500};

using asio::experimental::as_tuple;

// The shared_ptr keeps the task set alive until the session token fires. Abort comes before join,
// so join_all waits on tasks already told to stop rather than on tasks still serving.
asio::awaitable<void> join_set_driver(async::CancellationToken token, std::shared_ptr<async::TaskSet> tasks) {
    co_await token.async_wait();
    tasks->abort_all();
    co_await tasks->join_all();
}

asio::awaitable<void> event_connection(asio::ip::tcp::socket stream, async::CancellationToken token) {
    // The 4096-byte buffer is reused for every read and its bytes are discarded. The connection
    // ends when the peer closes it, a read fails, or the token is found cancelled after a read
    // completes.
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        auto [error, count] = co_await stream.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
        if (token.is_cancelled() || error || count == 0) co_return;
    }
}

asio::awaitable<void> timing_responder(asio::ip::tcp::socket stream, async::CancellationToken token) {
    std::array<std::uint8_t, kTimingBufferBytes> buffer{};
    for (;;) {
        auto [error, count] = co_await stream.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
        if (token.is_cancelled() || error || count == 0) co_return;
        // The reply is built in the same buffer as the request. timing_reply_in_place returns its
        // length, which may differ from count, and exactly that many bytes are written back.
        const std::size_t length = timing_reply_in_place(buffer, count, ntp_now());
        auto [write_error, written] =
            co_await asio::async_write(stream, asio::buffer(buffer.data(), length), as_tuple(asio::use_awaitable));
        // A failed or short write ends only this connection; the listener keeps accepting.
        if (write_error || written != length) co_return;
    }
}

// Accepts until cancelled or an accept fails; each connection runs under a child of `token`.
template <typename Serve>
asio::awaitable<void> serve_listener(asio::ip::tcp::acceptor listener, Receiver receiver, async::CancellationToken token,
                                     Serve serve) {
    for (;;) {
        auto [error, stream] = co_await listener.async_accept(as_tuple(asio::use_awaitable));
        // An accept error ends the whole listener, not one connection, and no code here starts it
        // again.
        if (token.is_cancelled() || error) co_return;
        // Each connection gets its own child token, so cancelling the listener's token also
        // reaches every open connection.
        async::CancellationToken child = token.child();
        async::spawn(receiver.shared().executor, serve(std::move(stream), child), &child);
    }
}

}  // namespace

asio::awaitable<void> event_listener(asio::ip::tcp::acceptor listener, Receiver receiver, async::CancellationToken token) {
    return serve_listener(std::move(listener), std::move(receiver), std::move(token), event_connection);
}

asio::awaitable<void> timing_listener(asio::ip::tcp::acceptor listener, Receiver receiver, async::CancellationToken token) {
    return serve_listener(std::move(listener), std::move(receiver), std::move(token), timing_responder);
}

void start_session_services(const Receiver& receiver, SessionHandle session, MediaSockets sockets,
                            async::CancellationToken session_token) {
    const auto& executor = receiver.shared().executor;
    auto tasks = std::make_shared<async::TaskSet>();
    // The lambdas below capture sockets by reference and each moves one member out, so every
    // socket goes to exactly one task.
    const auto spawn = [&](auto make_task) {
        async::CancellationToken child = session_token.child();
        tasks->spawn(executor, make_task(child), &child);
    };
    spawn([&](async::CancellationToken token) {
        return mirroring_listener(std::move(sockets.mirroring), session, receiver, std::move(token));
    });
    spawn([&](async::CancellationToken token) { return event_listener(std::move(sockets.event), receiver, std::move(token)); });
    spawn([&](async::CancellationToken token) { return timing_listener(std::move(sockets.timing), receiver, std::move(token)); });
    spawn([&](async::CancellationToken token) {
        return audio_receiver(std::move(sockets.audio_data), session, receiver, std::move(token));
    });
    spawn([&](async::CancellationToken token) { return drain_udp(std::move(sockets.audio_control), std::move(token)); });
    // The driver gets no token of its own. It ends only once session_token is cancelled and the
    // whole set has been joined.
    async::spawn(executor, join_set_driver(session_token, std::move(tasks)));
}

asio::awaitable<std::expected<void, std::error_code>> start_timing_sync(const Receiver& receiver, SessionHandle session) {
    asio::ip::tcp::endpoint peer;
    std::optional<std::uint16_t> client_port;
    std::optional<async::CancellationToken> previous;
    {
        auto locked = co_await session->lock();
        peer = locked->peer;
        client_port = locked->client_timing_port;
        previous = std::exchange(locked->timing_token, std::nullopt);
    }
    if (previous) previous->cancel();
    // A missing or zero port still leaves the previous synchroniser stopped, with
    // timing_local_port untouched and no new task.
    if (!client_port || *client_port == 0) co_return std::expected<void, std::error_code>{};

    const asio::ip::udp::endpoint destination(peer.address(), *client_port);
    // Binding to port 0 lets the system pick a free port, which is read back and recorded as the
    // session's timing_local_port.
    auto socket = bind_udp_socket(receiver.shared().executor, 0);
    if (!socket) co_return std::unexpected(socket.error());
    std::error_code error;
    const std::uint16_t local_port = socket->local_endpoint(error).port();
    if (error) co_return std::unexpected(error);

    std::optional<async::CancellationToken> token;
    std::optional<async::CancellationToken> raced;
    {
        auto locked = co_await session->lock();
        token = locked->session_token.child();
        locked->timing_local_port = local_port;
        raced = std::exchange(locked->timing_token, *token);
    }
    // A SETUP of another connection may have started its synchroniser since this one took the
    // token out; only the newest may run, or the older would ping the sender until the session ends.
    if (raced) raced->cancel();
    log::info(services_target, "AirPlay timing sync started",
              {log::field("destination", endpoint_text(destination)), log::field("local_port", local_port)});
    // The task runs under the token just stored in the session. It is stopped by the next
    // start_timing_sync, a mirroring reset, or the end of the session.
    async::spawn(receiver.shared().executor, timing_sync(std::move(*socket), destination), &*token);
    co_return std::expected<void, std::error_code>{};
}

asio::awaitable<void> timing_sync(asio::ip::udp::socket socket, asio::ip::udp::endpoint destination) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer period(socket.get_executor());
    asio::steady_timer reply_wait(socket.get_executor());
    std::array<std::uint8_t, kTimingBufferBytes> buffer{};
    std::array<std::uint8_t, 8> last_remote_transmit{};
    NtpTimestamp last_receive = 0;
    // next_tick starts at the current time, so the first request goes out at once.
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        // Aborting the task (its token cancelled) ends this wait and so the task.
        period.expires_at(next_tick);
        co_await period.async_wait(asio::use_awaitable);
        // A late task skips the ticks it missed instead of catching up.
        const auto now = std::chrono::steady_clock::now();
        while (next_tick <= now) next_tick += timing_period;

        const auto request = timing_request(last_remote_transmit, last_receive, ntp_now());
        auto [send_error, sent] =
            co_await socket.async_send_to(asio::buffer(request), destination, as_tuple(asio::use_awaitable));
        (void)sent;
        // A failed send skips waiting for a reply and goes straight to the next tick.
        if (send_error) continue;

        asio::ip::udp::endpoint from;
        reply_wait.expires_after(timing_reply_wait);
        // Whichever operation finishes first wins and the other is cancelled; index 0 means the
        // receive finished.
        auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer), from, as_tuple(asio::use_awaitable)) ||
                                 reply_wait.async_wait(as_tuple(asio::use_awaitable)));
        if (outcome.index() != 0) continue;  // no answer in time
        const auto [receive_error, count] = std::get<0>(outcome);
        if (receive_error) continue;
        // last_receive is stamped for any successful datagram from any address.
        // last_remote_transmit changes only for a datagram at least a request long: its 8 bytes at
        // offset 24 are carried in the next request.
        last_receive = ntp_now();
        if (count >= kTimingRequestBytes) std::copy_n(buffer.begin() + 24, 8, last_remote_transmit.begin());
    }
}

}  // namespace kestrovane::receiver
