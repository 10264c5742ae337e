#pragma once
// The features value that the device description advertises: one hexadecimal number, or two
// separated by a comma (the low 32 bits, then the high bits), e.g. "0x527FFFF7,0x1E".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrovane::protocol {

// Errors carry the text that failed.
std::expected<std::uint64_t, std::string> parse_features(std::string_view text);

// An optional "0x" or "0X", an optional '+', then one or more hexadecimal digits, at most 2^64 - 1.
// The error carries the whole text, prefix included.
std::expected<std::uint64_t, std::string> parse_hex_u64(std::string_view text);

}  // namespace kestrovane::protocol
