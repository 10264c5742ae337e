#pragma once
// The one form of unsigned decimal number that the RTSP and SDP readers accept: an optional
// leading '+', then one or more ASCII digits and nothing else.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrovane::protocol {

// The value, or nothing when the text has another form or the value exceeds `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace kestrovane::protocol
