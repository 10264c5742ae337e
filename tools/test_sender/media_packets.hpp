#pragma once
// What a sender puts on the media connections: mirroring packets (128-byte header, little-endian
// fields), the AES-128-CTR keystream of a mirroring connection, AES-128-CBC audio payloads and
// RTP packets. The ciphers are built directly on OpenSSL, apart from the receiver's own code, so
// that a fault on one side cannot cancel out the same fault on the other.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tools/test_sender/fixtures.hpp"

namespace kestrovane::test_sender {

using Key16 = std::array<std::uint8_t, 16>;

enum class MirroringPacketType : std::uint8_t { Video = 0, CodecConfig = 1 };

// Header and payload in one buffer. `subtype` 0x10 marks an IDR frame on a video packet.
Bytes mirroring_packet(std::uint8_t type, std::uint8_t subtype, std::uint64_t timestamp,
                       std::span<const std::uint8_t> payload);

// Only the header, declaring `payload_size` bytes.
Bytes mirroring_header(std::uint8_t type, std::uint8_t subtype, std::uint64_t timestamp,
                       std::uint32_t payload_size);

// The per-connection key and IV: the first 16 bytes of SHA-512 over "AirPlayStreamKey{id}" (or
// "AirPlayStreamIV{id}") followed by the session key.
std::pair<Key16, Key16> derive_connection_key(std::uint64_t stream_connection_id, const Key16& session_key);

// One mirroring connection's keystream; it runs on from one payload to the next.
class CtrStream {
public:
    CtrStream(std::uint64_t stream_connection_id, const Key16& session_key);
    ~CtrStream();
    CtrStream(CtrStream&&) noexcept;
    CtrStream& operator=(CtrStream&&) noexcept;

    void apply(std::span<std::uint8_t> data);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// AES-128-CBC over the whole 16-byte blocks, the chain starting at the IV; the rest stays clear.
Bytes encrypt_audio(std::span<const std::uint8_t> frame, const Key16& key, const Key16& iv);

struct RtpHeader {
    std::uint8_t payload_type = 96;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0x4b455354;
    bool marker = false;
};

Bytes rtp_packet(const RtpHeader& header, std::span<const std::uint8_t> payload);

}  // namespace kestrovane::test_sender
