#pragma once
// The audio of a session: RTP packets of payload type 96 on its audio data port, repeated sequence
// numbers dropped, each payload decrypted with AES-128-CBC and handed on as one AAC-ELD frame; and
// the audio control port, whose datagrams are read and dropped.

#include "core/async/cancellation_token.hpp"
#include "receiver/receiver.hpp"
#include "receiver/session.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace kestrovane::receiver {

// The sequence numbers of the last 512 distinct packets that entered it.
class DuplicateWindow {
public:
    static constexpr std::size_t capacity = 512;

    DuplicateWindow() { seen_.reserve(capacity + 1); }

    // False when `sequence` is in the window; otherwise it enters, pushing out the oldest.
    bool admit(std::uint16_t sequence);

private:
    std::array<std::uint16_t, capacity> ring_{};
    std::size_t oldest_ = 0;
    std::size_t count_ = 0;
    std::unordered_set<std::uint16_t> seen_;
};

asio::awaitable<void> audio_receiver(asio::ip::udp::socket socket, SessionHandle session, Receiver receiver,
                                     async::CancellationToken token);

asio::awaitable<void> drain_udp(asio::ip::udp::socket socket, async::CancellationToken token);

}  // namespace kestrovane::receiver
