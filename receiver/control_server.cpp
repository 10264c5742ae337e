#include "receiver/control_server.hpp"

#include "core/async/task.hpp"
#include "core/io_error.hpp"
#include "core/log.hpp"
#include "receiver/request_dispatch.hpp"
#include "receiver/sockets.hpp"
#include "receiver/stall_watch.hpp"
#include "receiver/transit_budget.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kestrovane::receiver {
namespace {

constexpr std::string_view rtsp_target = "kestrovane_receiver::rtsp";
constexpr std::string_view awaited_body = "request body";
constexpr std::string_view awaited_reply = "reply to be read";

// How long the listener rests after an accept error that passes.
constexpr auto accept_pause = std::chrono::milliseconds(100);

// Address in use, or access refused (EPERM is a refusal too, from a security module or filter).
bool falls_back(const std::error_code& error) {
    const auto number = os_error_number(error);
    return number == EADDRINUSE || number == EACCES || number == EPERM;
}

// A shortage that ends as connections close (descriptors and memory run out easily from the
// network, since control connections never time out), or a connection the system refused: the
// listener itself is sound and accepts again after a short rest.
bool passes(const std::error_code& error) {
    const auto number = os_error_number(error);
    return number == EMFILE || number == ENFILE || number == ENOBUFS || number == ENOMEM || number == EPERM;
}

// A connection that failed before it was taken, or a signal: nothing is wrong with the listener,
// and the next connection is taken at once, as ever.
bool retries_at_once(const std::error_code& error) {
    const auto number = os_error_number(error);
    return number == ECONNABORTED || number == EPROTO || number == EINTR;
}

// One connection waiting on the (non-blocking) listener, taken without waiting; close-on-exec like
// every socket of the receiver, so that no program the desktop launches holds it open.
std::expected<std::pair<asio::ip::tcp::socket, asio::ip::tcp::endpoint>, std::error_code> take_connection(
    asio::ip::tcp::acceptor& listener, const asio::any_io_executor& executor) {
    asio::ip::tcp::endpoint peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    const int fd = ::accept4(listener.native_handle(), peer.data(), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    peer.resize(length);
    asio::ip::tcp::socket stream(executor);
    asio::error_code error;
    stream.assign(peer.protocol(), fd, error);
    if (error) {
        ::close(fd);
        return std::unexpected(error);
    }
    return std::pair{std::move(stream), peer};
}

// The buffer that every read of a control connection on this thread goes through, so that an idle
// connection holds none of its own.
std::span<std::uint8_t> read_space() {
    thread_local const auto space = std::make_unique_for_overwrite<std::uint8_t[]>(control_read_bytes);
    return {space.get(), control_read_bytes};
}

// Writes the whole reply on the non-blocking stream; false when the connection has ended. A peer
// that takes none of it for the stall limit is cut: one that never reads would otherwise keep
// its connection, and the replies piling up for it, for ever.
asio::awaitable<bool> write_reply(asio::ip::tcp::socket& stream, StallWatch& watch, std::vector<std::uint8_t> reply) {
    std::span<const std::uint8_t> rest = reply;
    while (!rest.empty()) {
        asio::error_code error;
        const std::size_t count = stream.write_some(asio::buffer(rest.data(), rest.size()), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            const auto waiting = watch.waiting(awaited_reply, rest.size());
            auto [wait_error] = co_await stream.async_wait(asio::socket_base::wait_write,
                                                           asio::experimental::as_tuple(asio::use_awaitable));
            if (wait_error) co_return false;
            continue;
        }
        if (error) co_return false;
        rest = rest.subspan(count);
    }
    co_return true;
}

}  // namespace

std::expected<asio::ip::tcp::acceptor, std::error_code> bind_rtsp_listener(const asio::any_io_executor& executor,
                                                                           std::uint16_t port) {
    auto listener = bind_tcp_listener(executor, port);
    if (listener || !falls_back(listener.error())) return listener;
    log::warn(rtsp_target, "control port unavailable; using an OS-assigned port",
              {log::field("requested_port", port), log::field("error", io_error_text(listener.error()))});
    return bind_tcp_listener(executor, 0);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, Receiver receiver, async::CancellationToken token) {
    // The error of the failing run of accepts, reported once: a shortage fails every accept
    // until it ends.
    std::optional<std::error_code> reported;
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
        if (token.is_cancelled()) co_return;
        // Every connection already waiting is taken in one go, not one per round through the
        // runtime: under a burst of connections the backlog would overflow, and each connection
        // left out waits a second for its sender to try again.
        auto taken = take_connection(listener, receiver.shared().executor);
        if (taken) {
            reported.reset();
            auto& [stream, peer] = *taken;
            async::spawn_detached(receiver.shared().executor, serve_connection(std::move(stream), peer, receiver));
            continue;
        }
        std::error_code error = taken.error();
        if (const auto number = os_error_number(error); number == EAGAIN || number == EWOULDBLOCK) {
            auto [wait_error] = co_await listener.async_wait(asio::socket_base::wait_read,
                                                             asio::experimental::as_tuple(asio::use_awaitable));
            if (token.is_cancelled()) co_return;
            if (!wait_error) continue;
            error = wait_error;
        }
        if (retries_at_once(error)) continue;
        if (error != reported) {
            const std::string text = io_error_text(error);
            log::error(rtsp_target, "RTSP listener failed", {log::field("error", text)});
            receiver.shared().publish(ErrorEvent{text});
            reported = error;
        }
        if (!passes(error)) co_return;
        pause.expires_after(accept_pause);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer, Receiver receiver) {
    const std::string peer_text = endpoint_text(peer);
    log::info(rtsp_target, "RTSP control connection accepted", {log::field("peer", peer_text)});
    ConnectionContext context{std::nullopt, peer};
    protocol::RtspDecoder decoder(control_max_header_bytes, control_max_body_bytes);
    StallWatch watch(stream, receiver.shared().transit_stall_limit, rtsp_target);
    TransitHold transit(receiver.shared().transit, control_request_copies, stream, watch, awaited_body);
    asio::error_code option_error;
    // Each reply leaves at once, also the second of two pipelined requests.
    stream.set_option(asio::ip::tcp::no_delay(true), option_error);
    stream.non_blocking(true, option_error);

    for (;;) {
        // A large body still arriving waits for room before more of it is read.
        co_await transit.cover(decoder.incomplete_request_bytes());
        decoder.reserve_incomplete_request();

        // No wait lies between the read into the thread's buffer and the push that copies it out.
        const std::span<std::uint8_t> space = read_space();
        asio::error_code read_error;
        const std::size_t count = stream.read_some(asio::buffer(space.data(), space.size()), read_error);
        if (read_error == asio::error::would_block || read_error == asio::error::try_again) {
            const auto waiting = transit.awaiting_bytes();
            auto [wait_error] = co_await stream.async_wait(asio::socket_base::wait_read,
                                                           asio::experimental::as_tuple(asio::use_awaitable));
            if (!wait_error) continue;
            read_error = wait_error;
        }
        if (read_error == asio::error::eof) co_return;
        if (read_error) {
            log::debug(rtsp_target, "RTSP connection closed",
                       {log::field("peer", peer_text), log::field("error", io_error_text(read_error))});
            co_return;
        }
        auto requests = decoder.push(space.first(count));
        if (!requests) {
            log::warn(rtsp_target, "invalid RTSP request",
                      {log::field("peer", peer_text), log::field("error", requests.error().message())});
            co_await write_reply(stream, watch, build_error_reply(std::nullopt, 400, "Bad Request").to_bytes());
            co_return;
        }
        for (auto& request : *requests) {
            HandledRequest handled = co_await handle_request(receiver, context, std::move(request));
            // Only the first request of a read can be the one room was held for, and once handled
            // its bytes are gone: the room serves others while the reply waits for the peer.
            transit.release();
            if (!co_await write_reply(stream, watch, handled.response.to_bytes())) co_return;
            if (handled.remove_session) co_await receiver.remove_session(*handled.remove_session);
        }
    }
}

protocol::RtspResponse build_error_reply(std::optional<std::uint32_t> cseq, std::uint16_t status,
                                         std::string_view reason) {
    auto reply = protocol::RtspResponse::ok(cseq);
    reply.status = status;
    reply.reason = std::string(reason);
    return reply;
}

}  // namespace kestrovane::receiver
