#pragma once
// UTF-8 checks and Unicode White_Space handling shared by the RTSP and SDP readers and the
// device-name rule. Bytes that are not valid UTF-8 are never white space.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::text {

bool is_white_space(char32_t code_point);

bool is_valid_utf8(std::string_view bytes);

// Decodes the code point starting at `pos`; nullopt when the bytes there are not valid UTF-8.
// On success `length` receives the number of bytes it takes.
std::optional<char32_t> decode_utf8_at(std::string_view bytes, std::size_t pos, std::size_t& length);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Splits at runs of white space; leading and trailing runs give no empty words.
std::vector<std::string_view> split_white_space(std::string_view text);
// The first word of `text` (empty when there is none), leaving in `text` what follows the word.
std::string_view take_word(std::string_view& text);

// The bytes as UTF-8 text, each broken sequence replaced by one U+FFFD: a byte that cannot start
// a sequence alone, a sequence cut short together with what it has (E4 BD is one replacement).
std::string utf8_lossy(std::string_view bytes);

// ASCII A-Z to a-z only; every other byte stays.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kestrovane::text
