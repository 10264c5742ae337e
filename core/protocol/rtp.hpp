#pragma once
// RTP framing of one audio datagram, split into its header fields and a view of its payload.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrovane::protocol {

struct RtpError {
    enum class Kind : std::uint8_t {
        TooShort,
        UnsupportedVersion,
        CsrcOverflow,
        InvalidExtension,
        InvalidPadding,
    };

    Kind kind;
    std::size_t value = 0;  // the datagram's length, or the version found

    std::string message() const;

    friend bool operator==(const RtpError&, const RtpError&) = default;
};

struct RtpExtension {
    std::uint16_t profile;
    std::span<const std::uint8_t> data;
};

// Borrows the datagram it was parsed from.
struct RtpPacket {
    bool marker;
    std::uint8_t payload_type;
    std::uint16_t sequence;
    std::uint32_t timestamp;
    std::uint32_t ssrc;
    std::vector<std::uint32_t> csrcs;
    std::optional<RtpExtension> extension;
    std::uint8_t padding;  // bytes removed from the end, the count byte included
    std::span<const std::uint8_t> payload;

    static std::expected<RtpPacket, RtpError> parse(std::span<const std::uint8_t> datagram);
};

}  // namespace kestrovane::protocol
