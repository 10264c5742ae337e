/*
 * Receives one session's RTP audio, drops repeated sequence numbers, decrypts each payload and
 * decodes it on the blocking pool. After the first successful decode it marks the session's audio
 * as started and broadcasts the update. Each packet copies what it needs of the session under its
 * lock into a snapshot. A key, IV or media object set later by the control side therefore applies
 * from the next packet on. `drain_udp` reads and discards datagrams until its token is cancelled
 * or a receive fails.
 */
#include "receiver/audio_service.hpp"

#include "core/async/runtime.hpp"
#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/protocol/rtp.hpp"
#include "core/protocol/stream_cipher.hpp"
#include "receiver/task_end.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <vector>

namespace kestrovane::receiver {
namespace {

constexpr std::string_view services_target = "kestrovane_receiver::services";
constexpr std::uint8_t audio_payload_type = 96;
// Payloads shorter than this are logged and dropped before decryption is tried.
constexpr std::size_t min_audio_payload_bytes = 5;

using asio::experimental::as_tuple;

// What one packet needs of the session, taken under its lock.
struct AudioSnapshot {
    bool audio_stream = false;
    std::optional<std::array<std::uint8_t, 16>> key;
    std::optional<std::array<std::uint8_t, 16>> iv;
    std::shared_ptr<NativeMediaSession> media;
    bool audio_active = false;
};

}  // namespace

// With capacity 512, once sequences 0 to 511 are in, admitting 512 evicts 0 from `ring_[0]` and
// `seen_`, and `oldest_` becomes 1. After that, 0 is admitted again.
bool DuplicateWindow::admit(std::uint16_t sequence) {
    // A sequence already present is refused before the ring is touched, so duplicates never use up
    // a slot.
    if (!seen_.insert(sequence).second) return false;
    if (count_ == capacity) {
        seen_.erase(ring_[oldest_]);
        ring_[oldest_] = sequence;
        oldest_ = (oldest_ + 1) % capacity;
    } else {
        // While filling, `oldest_` stays 0, so the next free slot is `oldest_ + count_`.
        ring_[(oldest_ + count_) % capacity] = sequence;
        ++count_;
    }
    return true;
}

asio::awaitable<void> audio_receiver(asio::ip::udp::socket socket, SessionHandle session, Receiver receiver,
                                     async::CancellationToken token) {
    // This buffer is large enough for any UDP datagram, so no packet is truncated.
    std::vector<std::uint8_t> buffer(65535);
    DuplicateWindow window;
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [error, count] = co_await socket.async_receive_from(asio::buffer(buffer), from, as_tuple(asio::use_awaitable));
        if (ended_by_cancellation(token, error)) co_return;
        if (error) {
            log::warn(services_target, "audio receive failed", {log::field("error", io_error_text(error))});
            co_return;
        }
        const auto packet = protocol::RtpPacket::parse(std::span(buffer.data(), count));
        if (!packet) {
            log::debug(services_target, "ignored invalid RTP audio packet", {log::field("error", packet.error().message())});
            continue;
        }
        if (packet->payload_type != audio_payload_type) continue;
        const std::uint16_t sequence = packet->sequence;
        // Admission happens before the session checks below. A packet dropped later, for example
        // one that arrived before a key was set, still occupies the window, and its repeat is
        // refused.
        if (!window.admit(sequence)) continue;

        AudioSnapshot snapshot;
        {
            auto locked = co_await session->lock();
            // The lock is released at the end of this block, so decryption and decoding run
            // without holding the session.
            snapshot = {locked->audio_stream, locked->aes_key, locked->aes_iv, locked->media, locked->state.audio_active};
        }
        if (!snapshot.audio_stream) continue;
        if (packet->payload.size() < min_audio_payload_bytes) {
            log::debug(services_target, "ignored short AirPlay audio packet",
                       {log::field("bytes", packet->payload.size()), log::field("sequence", sequence)});
            continue;
        }
        // Packets that arrive before both the key and the IV are set are dropped without logging.
        if (!snapshot.key || !snapshot.iv) continue;
        auto frame = protocol::decrypt_audio(packet->payload, *snapshot.key, *snapshot.iv);
        if (!frame) {
            log::warn(services_target, "audio decryption failed", {log::field("error", frame.error().message())});
            continue;
        }
        if (!snapshot.audio_active) {
            log::info(services_target, "first decrypted AAC-ELD packet received",
                      {log::field("bytes", frame->size()), log::field("sequence", sequence)});
        }
        const std::uint32_t timestamp = packet->timestamp;
        auto media = snapshot.media;
        std::span<const std::uint8_t> bytes(*frame);
        // `bytes` points into `frame`, which outlives the decode because the coroutine awaits its
        // result in this iteration.
        auto decode = async::run_blocking(receiver.shared().blocking, [media, bytes, timestamp, sequence] {
            return media->decode_aac_eld(bytes, timestamp, sequence);
        });
        const MediaResult decoded = co_await std::move(decode);
        if (!decoded) {
            log::warn(services_target, "audio frame delivery failed",
                      {log::field("error", decoded.error()), log::field("bytes", frame->size()),
                       log::field("sequence", sequence)});
            continue;
        }
        // `audio_active` is checked again under a fresh lock, because the state may have changed
        // during the decode. This means `AudioStarted` is applied only once per activation.
        auto locked = co_await session->lock();
        if (locked->state.audio_active) continue;
        locked->state.apply(protocol::SessionEvent::AudioStarted);
        // The lock is released before the broadcast, so the update is sent without holding the
        // session.
        locked.unlock();
        co_await broadcast_session_update(receiver.shared(), session);
    }
}

asio::awaitable<void> drain_udp(asio::ip::udp::socket socket, async::CancellationToken token) {
    std::vector<std::uint8_t> buffer(2048);
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [error, count] = co_await socket.async_receive_from(asio::buffer(buffer), from, as_tuple(asio::use_awaitable));
        (void)count;
        // The bytes read are ignored; a datagram longer than 2048 bytes is only truncated, which
        // does not matter here.
        if (token.is_cancelled() || error) co_return;
    }
}

}  // namespace kestrovane::receiver
