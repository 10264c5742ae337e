#pragma once
// Shared by the property-list readers of the three forms and the binary writer; not for callers.

#include "core/protocol/plist.hpp"

#include <string>

namespace kestrovane::protocol::plist_detail {

using Result = std::expected<PlistValue, PlistError>;

inline std::unexpected<PlistError> fail(std::string message) {
    return std::unexpected(PlistError{std::move(message)});
}

// What one read may produce: each value produced counts, also a value reached again through a
// shared reference, and so do the bytes of its text or data.
class Budget {
public:
    std::expected<void, PlistError> take(std::size_t content_bytes);
    static std::expected<void, PlistError> check_depth(std::size_t depth);

private:
    std::size_t values_ = 0;
    std::size_t content_bytes_ = 0;
};

// UTF-16 code units (surrogate pairs combined) appended as UTF-8; false on an unpaired surrogate.
bool append_utf16_as_utf8(std::string& out, std::span<const char16_t> units);
// Appends a scalar value (not a surrogate, at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

Result read_binary(std::span<const std::uint8_t> bytes);
Result read_xml(std::string_view text);
Result read_openstep(std::string_view text);

}  // namespace kestrovane::protocol::plist_detail
