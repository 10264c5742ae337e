/*
 * Parses SDP text one line at a time into a SessionDescription. Each non-blank line must be an
 * ASCII letter, '=' and a value; only v= and m= values are parsed further, and every other letter
 * is stored as its text. Once an m= line is met, later c=, a= and other-letter lines go to that
 * newest media section; before it they go to the session. The first failing line ends parsing with
 * an error that carries its number, and text lacking any v= line fails at the end.
 */
#include "core/protocol/sdp.hpp"

#include "core/protocol/decimal.hpp"
#include "core/text.hpp"

#include <limits>

namespace kestrovane::protocol {

namespace {

// Bounds both the port and the port count, so the later casts to uint16_t never truncate.
constexpr std::uint64_t kPortMax = std::numeric_limits<std::uint16_t>::max();

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

SdpAttribute parse_attribute(std::string_view value) {
    const std::size_t colon = value.find(':');
    // "recvonly" becomes a name with no value; "rtpmap:96 L16:x" splits at the first colon only,
    // so the value keeps "96 L16:x".
    if (colon == std::string_view::npos) return {std::string(value), std::nullopt};
    return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

// "media port[/count] proto format...": nothing when the value has another form.
std::optional<MediaDescription> parse_media(std::string_view value) {
    const auto words = text::split_white_space(value);
    // Four words are needed, so a media line with no format, such as "audio 0 RTP/AVP", is
    // rejected; this is what keeps formats non-empty.
    if (words.size() < 4) return std::nullopt;

    MediaDescription media;
    const std::string_view port_word = words[1];
    const std::size_t slash = port_word.find('/');
    // With no slash, substr(0, npos) is the whole word; "6000/2" gives port 6000 and count 2.
    const auto port = parse_decimal(port_word.substr(0, slash), kPortMax);
    if (!port) return std::nullopt;
    media.port = static_cast<std::uint16_t>(*port);
    if (slash != std::string_view::npos) {
        const auto count = parse_decimal(port_word.substr(slash + 1), kPortMax);
        if (!count) return std::nullopt;
        media.port_count = static_cast<std::uint16_t>(*count);
    }
    media.media = words[0];
    media.proto = words[2];
    media.formats.assign(words.begin() + 3, words.end());
    return media;
}

}  // namespace

std::expected<SessionDescription, SdpError> SessionDescription::parse(std::string_view text) {
    SessionDescription description;
    bool has_version = false;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        // Without a final '\n', feed is npos, the last line is the whole remainder and the loop
        // then ends.
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
        // Counted before the blank check, so blank lines still advance the number reported in
        // errors.
        ++number;
        while (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;

        // Rejects "x", "1=y" and "v:0": the first byte must be a letter and the second '='.
        if (line.size() < 2 || line[1] != '=' || !is_ascii_letter(line[0])) {
            return std::unexpected(SdpError{SdpError::Kind::InvalidLine, number, std::string(line)});
        }
        const char letter = line[0];
        const std::string_view value = line.substr(2);
        MediaDescription* section = description.media.empty() ? nullptr : &description.media.back();
        switch (letter) {
            case 'v': {
                const auto version = parse_decimal(value, std::numeric_limits<std::uint8_t>::max());
                if (!version) return std::unexpected(SdpError{SdpError::Kind::InvalidVersion, number, std::string(value)});
                description.version = static_cast<std::uint8_t>(*version);
                has_version = true;
                break;
            }
            // o=, s= and t= always set session fields, even after a media line, and a repeated one
            // replaces the earlier value.
            case 'o': description.origin = value; break;
            case 's': description.session_name = value; break;
            case 't': description.timing = value; break;
            case 'm': {
                auto media = parse_media(value);
                if (!media) return std::unexpected(SdpError{SdpError::Kind::InvalidMedia, number, std::string(value)});
                description.media.push_back(std::move(*media));
                break;
            }
            case 'c': (section ? section->connection : description.connection) = value; break;
            case 'a': (section ? section->attributes : description.attributes).push_back(parse_attribute(value)); break;
            default: (section ? section->fields : description.fields).push_back({letter, std::string(value)}); break;
        }
    }
    // No single line is at fault, so the line number is 0.
    if (!has_version) return std::unexpected(SdpError{SdpError::Kind::MissingVersion, 0, {}});
    return description;
}

}  // namespace kestrovane::protocol
