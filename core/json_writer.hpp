#pragma once
// Compact JSON writing for what the program hands on as JSON text: keys in the order the caller
// writes them, no white space between tokens, strings escaped in one fixed way (see append_string).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane::json {

// Appends `text` as a JSON string: the quotation mark and the backslash escaped with a backslash,
// \b \t \n \f \r for those five controls, \u00xx (lower-case hex) for every other byte below 0x20,
// everything else as its UTF-8 bytes. A byte that is not part of valid UTF-8 is written as U+FFFD,
// so the output is always valid JSON.
void append_string(std::string& out, std::string_view text);

// Writes one compact JSON value; the commas between members and elements are placed for the caller.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& string(std::string_view text);
    Writer& optional_string(const std::optional<std::string>& text);  // null when absent
    Writer& number(std::uint64_t value);
    Writer& boolean(bool value);
    Writer& null();
    // A value that is already JSON text.
    Writer& raw(std::string_view json_text);

    std::string take() { return std::move(out_); }

private:
    void before_value();

    std::string out_;
    bool need_comma_ = false;
};

}  // namespace kestrovane::json
