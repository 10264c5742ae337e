#include "core/text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace kestrovane::text {

namespace {

// Protocol text is ASCII almost throughout: the common case is looked at eight bytes at a time.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

std::uint64_t load_word(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::optional<char32_t> decode_utf8_at(std::string_view bytes, std::size_t pos, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    std::size_t n;
    char32_t cp;
    char32_t min;
    if (lead >= 0xC2 && lead <= 0xDF) { n = 2; cp = lead & 0x1F; min = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { n = 3; cp = lead & 0x0F; min = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { n = 4; cp = lead & 0x07; min = 0x10000; }
    else return std::nullopt;
    if (pos + n > bytes.size()) return std::nullopt;
    for (std::size_t i = 1; i < n; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    length = n;
    return cp;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos >= sizeof(std::uint64_t) && (load_word(bytes.data() + pos) & kHighs) == 0) {
            pos += sizeof(std::uint64_t);
            continue;
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t len = 0;
        if (!decode_utf8_at(bytes, pos, len)) return false;
        pos += len;
    }
    return true;
}

namespace {

bool is_ascii_white_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Length of the white-space code point starting at pos, 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return is_ascii_white_space(lead) ? 1 : 0;
    std::size_t len = 0;
    const auto cp = decode_utf8_at(text, pos, len);
    return cp && is_white_space(*cp) ? len : 0;
}

// Length of the white-space code point ending just before `end`, 0 when there is none.
std::size_t white_space_before(std::string_view text, std::size_t end) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) return is_ascii_white_space(last) ? 1 : 0;
    // A code point is at most four bytes; try each possible start.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const std::size_t start = end - len;
        if (len > 1 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) != 0x80) return 0;
        std::size_t got = 0;
        const auto cp = decode_utf8_at(text, start, got);
        if (cp && got == len) return is_white_space(*cp) ? len : 0;
    }
    return 0;
}

// Offset of the first byte at or after `pos` that may begin white space: an ASCII control, the
// space, or any byte of a multi-byte character.
static_assert(std::endian::native == std::endian::little, "the first flagged byte of a word is its lowest");
std::size_t next_space_candidate(std::string_view text, std::size_t pos) {
    for (; pos + sizeof(std::uint64_t) <= text.size(); pos += sizeof(std::uint64_t)) {
        const std::uint64_t word = load_word(text.data() + pos);
        // A byte below 0x21 borrows, a byte from 0x80 up has its high bit: either flags the byte.
        // Flags above the lowest may be false, the lowest never is.
        const std::uint64_t flags = ((word - kOnes * 0x21) | word) & kHighs;
        if (flags != 0) return pos + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos] - 0x21) < 0x5F) ++pos;
    return pos;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t len = white_space_at(text, pos);
        if (len == 0) break;
        pos += len;
    }
    return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t len = white_space_before(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    // Most texts have nothing to trim, which their two ends show.
    const auto plain = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && !is_ascii_white_space(byte);
    };
    if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
    return trim_white_space_end(trim_white_space_start(text));
}

std::string_view take_word(std::string_view& text) {
    text = trim_white_space_start(text);
    std::size_t end = next_space_candidate(text, 0);
    while (end < text.size() && white_space_at(text, end) == 0) end = next_space_candidate(text, end + 1);
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::string_view word = take_word(text); !word.empty(); word = take_word(text)) words.push_back(word);
    return words;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= out.size(); i += sizeof(std::uint64_t)) {
        std::uint64_t word = load_word(out.data() + i);
        // Per byte, on its low seven bits: the high bit of the first sum is set from 'A' up, that
        // of the second above 'Z'; they differ on the capitals, which gain 0x20 if they are ASCII.
        const std::uint64_t seven = word & ~kHighs;
        const std::uint64_t capitals = ((seven + kOnes * (0x80 - 'A')) ^ (seven + kOnes * (0x7F - 'Z'))) & ~word & kHighs;
        word |= capitals >> 2;
        std::memcpy(out.data() + i, &word, sizeof word);
    }
    for (; i < out.size(); ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

// The bytes at `pos` that one U+FFFD replaces, where no valid sequence starts: the longest start
// of a well-formed sequence (at least the one byte), as browsers and the Unicode standard do.
std::size_t broken_sequence_length(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    std::size_t needed;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 1;
    }
    std::size_t length = 1;
    while (length < needed && pos + length < bytes.size()) {
        const auto next = static_cast<unsigned char>(bytes[pos + length]);
        if (next < low || next > high) break;
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t length = 0;
        if (decode_utf8_at(bytes, pos, length)) {
            text.append(bytes.substr(pos, length));
            pos += length;
        } else {
            text += "\xEF\xBF\xBD";
            pos += broken_sequence_length(bytes, pos);
        }
    }
    return text;
}

}  // namespace kestrovane::text
