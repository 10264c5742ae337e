// Parses one datagram as RTP; a parsed packet's views must lie inside the datagram and account for
// every byte of it.

#include "core/protocol/rtp.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    const auto packet = kestrovane::protocol::RtpPacket::parse(datagram);
    if (!packet) {
        (void)packet.error().message();
        return 0;
    }
    const auto inside = [&](std::span<const std::uint8_t> view) {
        return view.data() >= data && view.data() + view.size() <= data + size;
    };
    std::size_t header = 12 + 4 * packet->csrcs.size();
    if (packet->extension) {
        if (!inside(packet->extension->data)) std::abort();
        header += 4 + packet->extension->data.size();
    }
    if (!inside(packet->payload) || packet->payload.data() != data + header) std::abort();
    if (header + packet->payload.size() + packet->padding != size) std::abort();
    return 0;
}
