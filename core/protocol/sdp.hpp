#pragma once
// Session descriptions in the SDP line format, read leniently: only the line form, the version
// and the media lines are checked; every other line is kept as its text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::protocol {

struct SdpAttribute {
    std::string name;                  // before the first ':', or the whole value
    std::optional<std::string> value;  // after the first ':'

    friend bool operator==(const SdpAttribute&, const SdpAttribute&) = default;
};

struct SdpField {
    char letter;
    std::string value;

    friend bool operator==(const SdpField&, const SdpField&) = default;
};

struct MediaDescription {
    std::string media;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> port_count;
    std::string proto;
    std::vector<std::string> formats;  // at least one
    std::optional<std::string> connection;
    std::vector<SdpAttribute> attributes;
    std::vector<SdpField> fields;

    friend bool operator==(const MediaDescription&, const MediaDescription&) = default;
};

// Line numbers count every line from 1, blank ones included.
struct SdpError {
    enum class Kind : std::uint8_t { MissingVersion, InvalidLine, InvalidVersion, InvalidMedia };

    Kind kind;
    std::size_t line = 0;
    std::string text;  // the whole line, or the v= or m= value

    friend bool operator==(const SdpError&, const SdpError&) = default;
};

struct SessionDescription {
    std::uint8_t version = 0;
    std::optional<std::string> origin;
    std::optional<std::string> session_name;
    std::optional<std::string> timing;
    std::optional<std::string> connection;   // before the first media line
    std::vector<SdpAttribute> attributes;    // before the first media line
    std::vector<MediaDescription> media;
    std::vector<SdpField> fields;            // other letters before the first media line

    static std::expected<SessionDescription, SdpError> parse(std::string_view text);

    friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

}  // namespace kestrovane::protocol
