#pragma once
// Cuts a screen-mirroring TCP byte stream into packets: a 128-byte header (payload size u32 LE at
// bytes 0-3, type at 4, subtype at 5, timestamp u64 LE at 8-15) followed by the payload.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestrovane::protocol {

struct MirroringPacketKinds {
    struct Video {
        bool is_idr = false;  // subtype 0x10
        bool operator==(const Video&) const = default;
    };
    struct CodecConfig {
        bool operator==(const CodecConfig&) const = default;
    };
    struct Other {
        std::uint8_t packet_type = 0;
        std::uint8_t subtype = 0;
        bool operator==(const Other&) const = default;
    };
};

// Type byte 0 is Video, 1 CodecConfig, anything else Other.
struct MirroringPacketKind
    : MirroringPacketKinds,
      std::variant<MirroringPacketKinds::Video, MirroringPacketKinds::CodecConfig, MirroringPacketKinds::Other> {
    using variant::variant;
};

// One framed packet. The payload lies in the framer's buffer: it may be changed in place
// (video payloads are decrypted there) and stays valid until the framer's next push or prepare.
struct MirroringPacket {
    std::span<std::uint8_t> payload;  // still encrypted for video packets
    std::uint64_t timestamp = 0;
    MirroringPacketKind kind;
};

struct MirroringError {
    std::uint64_t payload_size;  // the declared size, not the limit

    std::string message() const;
    bool operator==(const MirroringError&) const = default;
};

class MirroringFramer {
public:
    static constexpr std::size_t kHeaderBytes = 128;
    // The size prepare() offers when nothing tells how much of the stream is still missing.
    static constexpr std::size_t kReadBytes = 65536;

    explicit MirroringFramer(std::uint64_t max_payload_bytes);

    // Appends bytes read elsewhere and returns, in stream order, every packet now complete.
    // An error returns the error alone; the offending header stays buffered, so it recurs.
    std::expected<std::span<MirroringPacket>, MirroringError> push(std::span<const std::uint8_t> bytes);

    // Reading without a copy: read into prepare()'s space, then commit the number of bytes read.
    // Once a header is in, the space offered ends where its packet ends, so a large payload
    // arrives in place, contiguous, and is never moved.
    std::span<std::uint8_t> prepare();
    std::expected<std::span<MirroringPacket>, MirroringError> commit(std::size_t bytes_read);

    // The whole size (header and payload) of the packet whose header is buffered and whose
    // payload is not yet complete; 0 when there is none. What a caller that bounds the memory of
    // payloads in transit has to allow for.
    std::uint64_t incomplete_packet_bytes() const;

private:
    void make_room(std::size_t bytes);
    std::expected<std::span<MirroringPacket>, MirroringError> frame();

    std::uint64_t max_payload_bytes_;
    std::unique_ptr<std::uint8_t[]> storage_;  // buffered bytes are storage_[begin_, end_)
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::vector<MirroringPacket> packets_;  // the result of the last call, reused
};

}  // namespace kestrovane::protocol
