#pragma once
// Standard base64 (A-Z a-z 0-9 + /) with '=' padding. Decoding is strict: canonical padding,
// nothing outside the alphabet, no set bits left over in the last symbol.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Errors read "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace kestrovane::base64
