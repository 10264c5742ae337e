/*
 * Converts between hex text and bytes for the test vectors: from_hex("0A ff") gives {0x0A, 0xFF},
 * and to_hex writes each byte as two lowercase digits, giving "0aff".
 */
#pragma once
// Hexadecimal test vectors.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::protocol::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        return static_cast<std::uint8_t>(c - 'A' + 10);
    };
    std::string digits;  // spaces may group the digits
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    std::vector<std::uint8_t> out;
    // A pair is read only while both its digits exist, so a trailing unpaired digit is dropped.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    }
    return out;
}

template <typename Bytes>
std::string to_hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace kestrovane::protocol::testing
