#include "core/protocol/features.hpp"

#include <charconv>

namespace kestrovane::protocol {

std::expected<std::uint64_t, std::string> parse_hex_u64(std::string_view text) {
    std::string_view rest = text;
    if (rest.starts_with("0x") || rest.starts_with("0X")) {
        rest.remove_prefix(2);
    }
    if (rest.starts_with('+')) {
        rest.remove_prefix(1);
    }
    std::uint64_t value = 0;
    // from_chars takes no sign and no prefix, so a second '+', a '-' or "0x" fails here.
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, 16);
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) {
        return std::unexpected(std::string(text));
    }
    return value;
}

std::expected<std::uint64_t, std::string> parse_features(std::string_view text) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        return parse_hex_u64(text);
    }
    if (text.find(',', comma + 1) != std::string_view::npos) {
        return std::unexpected(std::string(text));
    }
    // The high part is looked at first, so its error wins.
    auto high = parse_hex_u64(text.substr(comma + 1));
    if (!high) {
        return high;
    }
    auto low = parse_hex_u64(text.substr(0, comma));
    if (!low) {
        return low;
    }
    return *low | *high << 32;
}

}  // namespace kestrovane::protocol
