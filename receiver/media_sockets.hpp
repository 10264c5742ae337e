#pragma once
// A session's five media sockets, bound from the fixed port blocks in turn, else on ports the
// system assigns, and the ten-slot port list that SETUP advertises.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace kestrovane::receiver {

// Slots: 0 event, 1 timing, 2 audio data, 3 audio control (repeats of 5, 6, 8, 9), 4 mirroring
// data, 5 event, 6 timing, 7 always 0, 8 audio data, 9 audio control.
using PortList = std::array<std::uint16_t, 10>;

struct MediaSockets {
    asio::ip::tcp::acceptor mirroring;   // slot 4
    asio::ip::tcp::acceptor event;       // slot 5
    asio::ip::tcp::acceptor timing;      // slot 6
    asio::ip::udp::socket audio_data;    // slot 8
    asio::ip::udp::socket audio_control; // slot 9
    PortList ports;
};

// The first ports of the fixed blocks, tried in this order; each block is ten ports, of which
// B+4, B+5, B+6 are bound as TCP listeners and B+8, B+9 as UDP sockets.
inline const std::vector<std::uint16_t> default_media_port_blocks = {47010, 47030, 47050, 47070};

// Tries each fixed block, then system-assigned ports. A failed attempt leaves no socket open.
std::expected<MediaSockets, std::error_code> reserve_media_sockets(const asio::any_io_executor& executor,
                                                                   std::span<const std::uint16_t> blocks);

}  // namespace kestrovane::receiver
