#include "receiver/control_server.hpp"

#include "core/async/task.hpp"
#include "core/io_error.hpp"
#include "core/log.hpp"
#include "receiver/request_dispatch.hpp"
#include "receiver/sockets.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <optional>

namespace kestrovane::receiver {
namespace {

constexpr std::string_view rtsp_target = "kestrovane_receiver::rtsp";

// How long the listener rests after an accept error that passes.
constexpr auto accept_pause = std::chrono::milliseconds(100);

// Address in use, or access refused (EPERM is a refusal too, from a security module or filter).
bool falls_back(const std::error_code& error) {
    const auto number = os_error_number(error);
    return number == EADDRINUSE || number == EACCES || number == EPERM;
}

// Errors of one connection, or of a shortage that closing connections ends (descriptors and
// memory run out easily from the network, since control connections never time out): the
// listener itself is sound.
bool passes(const std::error_code& error) {
    const auto number = os_error_number(error);
    if (!number) return false;
    switch (*number) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EPERM: case EINTR:
            return true;
        default:
            return false;
    }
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
        asio::ip::tcp::endpoint peer;
        auto [error, stream] = co_await listener.async_accept(peer, asio::experimental::as_tuple(asio::use_awaitable));
        if (token.is_cancelled()) co_return;
        if (!error) {
            reported.reset();
            async::spawn(receiver.shared().executor, serve_connection(std::move(stream), peer, receiver));
            continue;
        }
        if (error != reported) {
            const std::string text = io_error_text(error);
            log::error(rtsp_target, "RTSP listener failed", {log::field("error", text)});
            receiver.shared().publish(ErrorEvent{text});
            reported = error;
        }
        if (!passes(error)) co_return;
        pause.expires_after(accept_pause);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (token.is_cancelled()) co_return;
    }
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer, Receiver receiver) {
    const std::string peer_text = endpoint_text(peer);
    log::info(rtsp_target, "RTSP control connection accepted", {log::field("peer", peer_text)});
    ConnectionContext context{std::nullopt, peer};
    protocol::RtspDecoder decoder(control_max_header_bytes, control_max_body_bytes);
    // One read buffer per connection, reused for every read (not zeroed: reads fill it).
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(control_read_bytes);

    for (;;) {
        auto [read_error, count] = co_await stream.async_read_some(asio::buffer(buffer.get(), control_read_bytes), asio::experimental::as_tuple(asio::use_awaitable));
        if (read_error == asio::error::eof) co_return;
        if (read_error) {
            log::debug(rtsp_target, "RTSP connection closed",
                       {log::field("peer", peer_text), log::field("error", io_error_text(read_error))});
            co_return;
        }
        auto requests = decoder.push(std::span(buffer.get(), count));
        if (!requests) {
            log::warn(rtsp_target, "invalid RTSP request",
                      {log::field("peer", peer_text), log::field("error", requests.error().message())});
            const auto reply = build_error_reply(std::nullopt, 400, "Bad Request").to_bytes();
            co_await asio::async_write(stream, asio::buffer(reply), asio::experimental::as_tuple(asio::use_awaitable));
            co_return;
        }
        for (auto& request : *requests) {
            HandledRequest handled = co_await handle_request(receiver, context, std::move(request));
            const auto reply = handled.response.to_bytes();
            auto [write_error, written] =
                co_await asio::async_write(stream, asio::buffer(reply), asio::experimental::as_tuple(asio::use_awaitable));
            if (write_error || written != reply.size()) co_return;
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
