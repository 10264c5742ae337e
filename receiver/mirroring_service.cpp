/*
 * Accepts the mirroring connections of one session and runs one loop per connection that reads
 * into the framer's own buffer under the shared transit budget, splits the bytes into packets and
 * delivers each packet under the session's lock. A codec configuration goes to configure_avc; a
 * video payload is decrypted in place with the connection's cipher and passed to decode_h264, both
 * calls running on the receiver's blocking executor. The cipher is made lazily, once the session
 * has both an AES key and a stream connection id. The first frame a connection decodes
 * successfully moves the session state to MirroringStarted and, once the lock is released,
 * triggers a session update broadcast.
 */
#include "receiver/mirroring_service.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/protocol/mirroring.hpp"
#include "core/protocol/stream_cipher.hpp"
#include "receiver/sockets.hpp"
#include "receiver/stall_watch.hpp"
#include "receiver/task_end.hpp"
#include "receiver/transit_budget.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <tuple>
#include <variant>

namespace kestrovane::receiver {
namespace {

constexpr std::string_view services_target = "kestrovane_receiver::services";
constexpr std::string_view awaited_payload = "mirroring payload";

using asio::experimental::as_tuple;

// What one connection keeps between its reads.
struct ConnectionState {
    // Empty until the session's keys are known; video arriving before then is dropped.
    std::optional<protocol::MirroringCipher> cipher;
    bool first_read_logged = false;
    bool frame_delivered = false;
};

// One packet under the session's lock; true when this was the connection's first delivered frame.
asio::awaitable<bool> deliver(protocol::MirroringPacket& packet, ReceiverSession& session, ConnectionState& connection,
                              const Receiver& receiver) {
    // Captured by value by the blocking calls below.
    auto media = session.media;
    if (std::holds_alternative<protocol::MirroringPacketKinds::CodecConfig>(packet.kind)) {
        log::info(services_target, "mirroring AVC configuration received", {log::field("bytes", packet.payload.size())});
        // The payload stays in the framer's buffer until this connection reads again, after the call.
        const std::span<const std::uint8_t> avcc = packet.payload;
        // Awaited while the caller still holds the session lock, so no other packet of this
        // session is delivered in the meantime.
        auto configure = async::run_blocking(receiver.shared().blocking, [media, avcc] { return media->configure_avc(avcc); });
        const MediaResult configured = co_await std::move(configure);
        // A configuration failure is only logged; the connection keeps reading.
        if (!configured) log::warn(services_target, "video configuration failed", {log::field("error", configured.error())});
        co_return false;
    }
    const auto* video = std::get_if<protocol::MirroringPacketKinds::Video>(&packet.kind);
    // Packet kinds other than codec configuration and video are ignored.
    if (video == nullptr) co_return false;

    if (!connection.frame_delivered) {
        log::info(services_target, "first mirroring video frame received",
                  {log::field("bytes", packet.payload.size()), log::field("is_idr", video->is_idr)});
    }
    // Tried on every video packet until it succeeds; a failed create leaves the cipher empty, so
    // the next packet tries again.
    if (!connection.cipher && session.aes_key && session.stream_connection_id) {
        auto cipher = protocol::MirroringCipher::create(*session.stream_connection_id, *session.aes_key);
        if (cipher) connection.cipher.emplace(std::move(*cipher));
    }
    if (!connection.cipher) {
        log::warn(services_target, "dropping encrypted video before key negotiation completed");
        co_return false;
    }
    // Decrypts in place, in the framer's buffer.
    connection.cipher->apply_keystream(packet.payload);
    const std::span<const std::uint8_t> unit = packet.payload;
    const std::uint64_t timestamp = packet.timestamp;
    const bool keyframe = video->is_idr;
    auto decode = async::run_blocking(receiver.shared().blocking,
                                      [media, unit, timestamp, keyframe] { return media->decode_h264(unit, timestamp, keyframe); });
    const MediaResult decoded = co_await std::move(decode);
    if (!decoded) {
        log::warn(services_target, "video frame delivery failed", {log::field("error", decoded.error())});
        co_return false;
    }
    // Only the first successful decode returns true; a failed decode leaves the flag unset, so a
    // later frame can still count as the first.
    if (connection.frame_delivered) co_return false;
    connection.frame_delivered = true;
    session.state.apply(protocol::SessionEvent::MirroringStarted);
    co_return true;
}

}  // namespace

asio::awaitable<void> mirroring_listener(asio::ip::tcp::acceptor listener, SessionHandle session, Receiver receiver,
                                         async::CancellationToken token) {
    // An accept error that is not cancellation ends the listener without a retry.
    for (;;) {
        asio::ip::tcp::endpoint peer;
        auto [error, stream] = co_await listener.async_accept(peer, as_tuple(asio::use_awaitable));
        if (ended_by_cancellation(token, error)) co_return;
        if (error) {
            log::warn(services_target, "mirroring listener failed", {log::field("error", io_error_text(error))});
            co_return;
        }
        log::info(services_target, "mirroring TCP connection accepted", {log::field("peer", endpoint_text(peer))});
        // The stream token is read under the session lock at each accept, so a connection accepted
        // after a reset gets the token of that moment.
        auto locked = co_await session->lock();
        async::CancellationToken stream_token = locked->stream_token;
        locked.unlock();
        // The connection runs under the stream token, not the listener's token.
        async::spawn(receiver.shared().executor, mirroring_connection(std::move(stream), session, receiver, stream_token),
                     &stream_token);
    }
}

asio::awaitable<void> mirroring_connection(asio::ip::tcp::socket stream, SessionHandle session, Receiver receiver,
                                           async::CancellationToken token) {
    // Packets declaring a payload above 16 MiB are refused by the framer.
    protocol::MirroringFramer framer(mirroring_max_payload_bytes);
    StallWatch watch(stream, receiver.shared().transit_stall_limit, services_target);
    // A payload is decrypted and handed on in place: it is held once.
    TransitHold transit(receiver.shared().transit, 1, stream, watch, awaited_payload);
    ConnectionState connection;
    for (;;) {
        // The framer offers its own buffer, so a payload lands where it is decrypted and handed on.
        const std::span<std::uint8_t> space = framer.prepare();
        // A large payload still arriving waits for room before more of it is read (the space just
        // offered is not touched before).
        co_await transit.cover(framer.incomplete_packet_bytes());
        std::tuple<asio::error_code, std::size_t> read;
        {
            // Held only for the read; the block scope ends it before the packets are handled.
            const auto waiting = transit.awaiting_bytes();
            read = co_await stream.async_read_some(asio::buffer(space.data(), space.size()), as_tuple(asio::use_awaitable));
        }
        const auto [error, count] = read;
        // End of stream is a normal close and is not logged.
        if (ended_by_cancellation(token, error) || error == asio::error::eof) co_return;
        if (error) {
            log::debug(services_target, "mirroring connection closed", {log::field("error", io_error_text(error))});
            co_return;
        }
        if (!connection.first_read_logged) {
            connection.first_read_logged = true;
            log::info(services_target, "mirroring TCP data received", {log::field("bytes", count)});
        }
        // One read may complete zero, one or several packets; a framing error ends the connection.
        auto packets = framer.commit(count);
        if (!packets) {
            log::warn(services_target, "invalid mirroring stream", {log::field("error", packets.error().message())});
            co_return;
        }
        for (auto& packet : *packets) {
            // The lock is taken per packet and released between packets, so other tasks can use
            // the session while a long read is delivered.
            auto locked = co_await session->lock();
            if (token.is_cancelled()) break;  // the rest of this read is dropped; the next wait ends the task
            // While the session has no mirroring stream, packets are discarded but reading goes
            // on.
            if (!locked->mirroring_stream) continue;
            const bool first_frame = co_await deliver(packet, *locked, connection, receiver);
            locked.unlock();
            // Sent after the unlock above, so the broadcast does not run under the session lock.
            if (first_frame) co_await broadcast_session_update(receiver.shared(), session);
        }
    }
}

}  // namespace kestrovane::receiver
