/*
 * Parses one RTP datagram in order: the 12-byte fixed header, then the CSRC list, then an optional
 * header extension, with trailing padding cut from the end; whatever lies between is the payload.
 * Each step first checks its offsets against the datagram length and only then reads at them. A
 * failure returns an RtpError whose kind selects the text that message() builds.
 */
#include "core/protocol/rtp.hpp"

#include <fmt/format.h>

namespace kestrovane::protocol {

namespace {

// Flags byte, marker and payload type byte, 16-bit sequence, 32-bit timestamp and 32-bit SSRC,
// matching the reads at offsets 1, 2, 4 and 8 below.
constexpr std::size_t kFixedHeader = 12;

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Big-endian: bytes 0x12 0x34 give 0x1234. Callers keep at + 1 within the span.
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(read_u16(bytes, at)) << 16 | read_u16(bytes, at + 2);
}

}  // namespace

std::string RtpError::message() const {
    // value holds the byte count for TooShort and the version for UnsupportedVersion; the other
    // kinds pass 0.
    switch (kind) {
        case Kind::TooShort: return fmt::format("RTP packet is too short ({} bytes)", value);
        case Kind::UnsupportedVersion: return fmt::format("unsupported RTP version {}", value);
        case Kind::CsrcOverflow: return "RTP CSRC list extends beyond packet";
        case Kind::InvalidExtension: return "RTP header extension is invalid";
        case Kind::InvalidPadding: return "RTP padding is invalid";
    }
    return {};
}

std::expected<RtpPacket, RtpError> RtpPacket::parse(std::span<const std::uint8_t> datagram) {
    const std::size_t length = datagram.size();
    if (length < kFixedHeader) return std::unexpected(RtpError{RtpError::Kind::TooShort, length});
    const std::uint8_t first = datagram[0];
    const std::size_t version = first >> 6;
    if (version != 2) return std::unexpected(RtpError{RtpError::Kind::UnsupportedVersion, version});

    // The low four bits count CSRCs, so at most 15 entries add 60 bytes.
    const std::size_t csrc_count = first & 0x0F;
    std::size_t end = kFixedHeader + 4 * csrc_count;
    if (end > length) return std::unexpected(RtpError{RtpError::Kind::CsrcOverflow, 0});
    std::vector<std::uint32_t> csrcs(csrc_count);
    for (std::size_t i = 0; i < csrc_count; ++i) csrcs[i] = read_u32(datagram, kFixedHeader + 4 * i);

    std::optional<RtpExtension> extension;
    if (first & 0x10) {
        if (length - end < 4) return std::unexpected(RtpError{RtpError::Kind::InvalidExtension, 0});
        // The length field counts 32-bit words, so 2 means 8 bytes of extension data.
        const std::size_t data_length = std::size_t{4} * read_u16(datagram, end + 2);
        if (data_length > length - end - 4) return std::unexpected(RtpError{RtpError::Kind::InvalidExtension, 0});
        extension = RtpExtension{read_u16(datagram, end), datagram.subspan(end + 4, data_length)};
        end += 4 + data_length;
    }

    std::uint8_t padding = 0;
    if (first & 0x20) {
        padding = datagram[length - 1];
        // The count includes this last byte and must fit after the headers. A 100-byte packet with
        // a 12-byte header and a final byte of 4 has an 84-byte payload.
        if (padding == 0 || padding > length - end) return std::unexpected(RtpError{RtpError::Kind::InvalidPadding, 0});
    }

    return RtpPacket{
        .marker = (datagram[1] & 0x80) != 0,
        .payload_type = static_cast<std::uint8_t>(datagram[1] & 0x7F),
        .sequence = read_u16(datagram, 2),
        .timestamp = read_u32(datagram, 4),
        .ssrc = read_u32(datagram, 8),
        .csrcs = std::move(csrcs),
        .extension = extension,
        .padding = padding,
        .payload = datagram.subspan(end, length - padding - end),
    };
}

}  // namespace kestrovane::protocol
