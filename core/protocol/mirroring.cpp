/*
 * Splits a mirroring stream into packets held in one growable buffer, storage_[begin_, end_).
 * Bytes enter either through push, which copies them in, or through prepare and then commit, where
 * the caller reads straight into the buffer. Both paths first call make_room, which drops the
 * previous call's packet list and may move or reallocate the buffered bytes. They then call frame,
 * which walks the complete packets from begin_ and returns spans pointing into the buffer, so
 * those spans last only until the next push or prepare.
 */
#include "core/protocol/mirroring.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kestrovane::protocol {
namespace {

// Little-endian: the bytes 01 02 00 00 give 0x0201, which is 513.
std::uint32_t read_u32_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t read_u64_le(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | p[i];
    }
    return value;
}

MirroringPacketKind classify(std::uint8_t type, std::uint8_t subtype) {
    switch (type) {
        case 0:
            return MirroringPacketKind::Video{.is_idr = subtype == 0x10};
        case 1:
            return MirroringPacketKind::CodecConfig{};
        default:
            return MirroringPacketKind::Other{.packet_type = type, .subtype = subtype};
    }
}

}  // namespace

std::string MirroringError::message() const {
    return fmt::format("mirroring payload exceeds configured limit ({} bytes)", payload_size);
}

MirroringFramer::MirroringFramer(std::uint64_t max_payload_bytes) : max_payload_bytes_(max_payload_bytes) {}

std::expected<std::span<MirroringPacket>, MirroringError> MirroringFramer::push(std::span<const std::uint8_t> bytes) {
    make_room(bytes.size());
    if (!bytes.empty()) {
        // The copy is skipped for empty input, whose data pointer may be null.
        std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
    }
    end_ += bytes.size();
    return frame();
}

std::span<std::uint8_t> MirroringFramer::prepare() {
    std::size_t wanted = kReadBytes;
    if (end_ - begin_ >= kHeaderBytes) {
        // A complete header whose packet is not: exactly the missing rest, so that the read
        // stops at the packet's end and the buffer empties when the packet completes.
        const std::uint64_t size = read_u32_le(storage_.get() + begin_);
        // An oversized size keeps the default read, and frame reports the error.
        if (size <= max_payload_bytes_) {
            // For example, with begin_ 0, end_ 200 and size 1000, wanted is 0 + 128 + 1000 - 200 =
            // 928 bytes.
            wanted = begin_ + kHeaderBytes + size - end_;
        }
    }
    make_room(wanted);
    return {storage_.get() + end_, wanted};
}

std::expected<std::span<MirroringPacket>, MirroringError> MirroringFramer::commit(std::size_t bytes_read) {
    // Clamped so that an over-reported count never moves end_ past capacity_.
    end_ += std::min(bytes_read, capacity_ - end_);
    return frame();
}

std::uint64_t MirroringFramer::incomplete_packet_bytes() const {
    if (end_ - begin_ < kHeaderBytes) return 0;
    const std::uint64_t size = read_u32_le(storage_.get() + begin_);
    // An oversized header is an error rather than data in transit, and a packet that is already
    // complete is not in transit either.
    if (size > max_payload_bytes_ || end_ - begin_ >= kHeaderBytes + size) return 0;
    return kHeaderBytes + size;
}

// Runs before bytes are added and before any packet of the call exists, so moving the buffered
// bytes never disturbs a payload handed out by this call.
void MirroringFramer::make_room(std::size_t bytes) {
    packets_.clear();
    // An empty buffer is rewound at no cost, which keeps the whole tail free.
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
    const std::size_t buffered = end_ - begin_;
    // The room of a large packet goes back once the packet is out, so that a connection holds no
    // more than what is still arriving.
    const bool shrink = capacity_ > kReadBytes && buffered + bytes <= kReadBytes;
    if (capacity_ - end_ >= bytes && !shrink) {
        return;
    }
    if (shrink) {
        auto kept = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBytes);
        if (buffered > 0) {
            std::memcpy(kept.get(), storage_.get() + begin_, buffered);
        }
        storage_ = std::move(kept);
        capacity_ = kReadBytes;
    } else if (capacity_ - buffered >= bytes) {
        std::memmove(storage_.get(), storage_.get() + begin_, buffered);
    } else {
        // Doubling keeps growth amortised. For example, capacity 65536 with 100 bytes buffered and
        // 200000 wanted gives max(200100, 131072) = 200100.
        const std::size_t capacity = std::max(buffered + bytes, capacity_ * 2);
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (buffered > 0) {
            std::memcpy(grown.get(), storage_.get() + begin_, buffered);
        }
        storage_ = std::move(grown);
        capacity_ = capacity;
    }
    begin_ = 0;
    end_ = buffered;
}

std::expected<std::span<MirroringPacket>, MirroringError> MirroringFramer::frame() {
    while (end_ - begin_ >= kHeaderBytes) {
        std::uint8_t* header = storage_.get() + begin_;
        const std::uint32_t size = read_u32_le(header);
        // Checked before waiting for the payload, so an oversized packet fails as soon as its
        // header is in.
        if (size > max_payload_bytes_) {
            packets_.clear();
            return std::unexpected(MirroringError{size});
        }
        if (end_ - begin_ < kHeaderBytes + size) {
            break;
        }
        packets_.push_back(MirroringPacket{
            .payload = {header + kHeaderBytes, size},
            .timestamp = read_u64_le(header + 8),
            .kind = classify(header[4], header[5]),
        });
        begin_ += kHeaderBytes + size;
    }
    return std::span<MirroringPacket>(packets_);
}

}  // namespace kestrovane::protocol
