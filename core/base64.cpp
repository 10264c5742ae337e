/*
 * Encodes three bytes into four symbols, closing a one- or two-byte tail with '='. Decoding takes
 * two passes. The first checks each symbol before the first '=' against a 256-entry reverse table,
 * and checks the padding's place and length. The second packs six bits per symbol and emits a byte
 * whenever eight are held.
 */
#include "core/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace kestrovane::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    // Bytes outside the alphabet keep kInvalid, above any symbol value 0..63, so one lookup both
    // maps and validates.
    table.fill(kInvalid);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        // Example: one byte 0x4D gives "TQ==", and two bytes 0x4D 0x61 give "TWE=".
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    const std::size_t pad_start = text.find('=');
    const std::size_t symbols = pad_start == std::string_view::npos ? text.size() : pad_start;

    for (std::size_t i = 0; i < symbols; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kTable[c] == kInvalid) return std::unexpected(invalid_symbol(c, i));
    }
    if (pad_start != std::string_view::npos) {
        // Padding may only close the final group, after two or three symbols of it.
        for (std::size_t i = pad_start; i < text.size(); ++i) {
            if (text[i] != '=') return std::unexpected(invalid_symbol('=', pad_start));
        }
        // Zero or one symbols of a final group hold no whole byte, so that '=' is reported at its
        // offset.
        if (symbols % 4 < 2) return std::unexpected(invalid_symbol('=', pad_start));
        // Example: "TQ==" has 2 symbols, so 4 - 2 = 2 '=' are required, and "TQ=" fails.
        if (text.size() % 4 != 0 || text.size() - symbols != 4 - symbols % 4) {
            return std::unexpected(std::string("Invalid padding"));
        }
    } else {
        if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
        // Without '=', a remainder of 2 or 3 symbols is an unpadded group and is rejected.
        if (symbols % 4 != 0) return std::unexpected(std::string("Invalid padding"));
    }

    std::vector<std::uint8_t> out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        acc = (acc << 6) | kTable[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Example: "TR==" leaves four bits 0001 after its byte, so it is rejected, while "TQ==" leaves
    // 0000.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        const auto last = static_cast<unsigned char>(text[symbols - 1]);
        return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
    }
    return out;
}

}  // namespace kestrovane::base64
