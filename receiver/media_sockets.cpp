/*
 * Reserves a session's five media sockets by trying each fixed port block in turn and, when every
 * block fails, binding all five on system-assigned ports. A block is all or nothing: if any of its
 * five binds fails, the sockets already bound are dropped and the next block is tried. The
 * ten-slot port list is filled from the ports of the block that succeeded, or read back from the
 * sockets in the fallback case.
 */
#include "receiver/media_sockets.hpp"

#include "receiver/sockets.hpp"

namespace kestrovane::receiver {
namespace {

// Binds entries 4, 5, 6 (TCP) and 8, 9 (UDP) of the block starting at `base` (0: every port
// system-assigned). The sockets bound before a failure close when this returns.
std::expected<MediaSockets, std::error_code> bind_media_block(const asio::any_io_executor& executor,
                                                              std::uint16_t base) {
    // Base 0 gives 0 for every entry, so the system picks each port; base 47010 gives 47014 for
    // entry 4.
    const auto port = [base](int entry) { return base == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(base + entry); };
    auto mirroring = bind_tcp_listener(executor, port(4));
    if (!mirroring) return std::unexpected(mirroring.error());
    auto event = bind_tcp_listener(executor, port(5));
    if (!event) return std::unexpected(event.error());
    auto timing = bind_tcp_listener(executor, port(6));
    if (!timing) return std::unexpected(timing.error());
    auto audio_data = bind_udp_socket(executor, port(8));
    if (!audio_data) return std::unexpected(audio_data.error());
    auto audio_control = bind_udp_socket(executor, port(9));
    if (!audio_control) return std::unexpected(audio_control.error());
    return MediaSockets{std::move(*mirroring), std::move(*event), std::move(*timing), std::move(*audio_data),
                        std::move(*audio_control), PortList{}};
}

PortList port_list(std::uint16_t mirroring, std::uint16_t event, std::uint16_t timing, std::uint16_t audio_data,
                   std::uint16_t audio_control) {
    // Slots follow the PortList layout: event, timing, audio data and audio control appear twice,
    // and slot 7 is 0.
    return {event, timing, audio_data, audio_control, mirroring, event, timing, 0, audio_data, audio_control};
}

}  // namespace

std::expected<MediaSockets, std::error_code> reserve_media_sockets(const asio::any_io_executor& executor,
                                                                   std::span<const std::uint16_t> blocks) {
    for (const std::uint16_t base : blocks) {
        auto sockets = bind_media_block(executor, base);
        // Whatever the error, a failed block only moves on to the next one; its error is
        // discarded.
        if (!sockets) continue;
        // Block 47030 gives 47034, 47035, 47036, 47038 and 47039.
        sockets->ports = port_list(base + 4, base + 5, base + 6, base + 8, base + 9);
        return sockets;
    }
    // Only this last attempt's error reaches the caller.
    auto sockets = bind_media_block(executor, 0);
    if (!sockets) return sockets;
    asio::error_code ec;
    // The system chose these ports, so each is read back; a failed read returns an error and the
    // bound sockets close with the discarded result.
    const std::uint16_t event = sockets->event.local_endpoint(ec).port();
    if (ec) return std::unexpected(ec);
    const std::uint16_t timing = sockets->timing.local_endpoint(ec).port();
    if (ec) return std::unexpected(ec);
    const std::uint16_t audio_data = sockets->audio_data.local_endpoint(ec).port();
    if (ec) return std::unexpected(ec);
    const std::uint16_t audio_control = sockets->audio_control.local_endpoint(ec).port();
    if (ec) return std::unexpected(ec);
    const std::uint16_t mirroring = sockets->mirroring.local_endpoint(ec).port();
    if (ec) return std::unexpected(ec);
    sockets->ports = port_list(mirroring, event, timing, audio_data, audio_control);
    return sockets;
}

}  // namespace kestrovane::receiver
