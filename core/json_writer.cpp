/*
 * Produces compact JSON by appending to one string. append_string escapes text, copying runs of
 * plain ASCII at once and valid UTF-8 sequences unchanged. Each Writer method appends one token to
 * out_ and returns the writer for chaining. need_comma_ is the only state shared between calls:
 * before_value writes a comma when it is set, openers and key clear it so the first element or the
 * value after a key gets none, and values and closers set it. Inside an object the caller writes
 * key before each value.
 */
#include "core/json_writer.hpp"

#include "core/text.hpp"

#include <charconv>

namespace kestrovane::json {

namespace {

// Bytes copied unchanged are 0x20 up to 0x7F except the quotation mark and the backslash; 0x7F
// counts as plain, since JSON requires escapes only for controls below 0x20.
bool is_plain(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

}  // namespace

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Runs of plain ASCII are copied whole: they are nearly all of what the records hold.
        std::size_t end = pos;
        while (end < text.size() && is_plain(static_cast<unsigned char>(text[end]))) ++end;
        out.append(text.substr(pos, end - pos));
        pos = end;
        if (pos == text.size()) break;

        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x80) {
            std::size_t length = 0;
            if (text::decode_utf8_at(text, pos, length)) {
                out.append(text.substr(pos, length));
                pos += length;
            } else {
                // Only this one byte is replaced, and scanning resumes at the next byte.
                out.append("\xEF\xBF\xBD");
                ++pos;
            }
            continue;
        }
        switch (byte) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                out.append("\\u00");
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0x0F]);
        }
        ++pos;
    }
    out.push_back('"');
}

void Writer::before_value() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_object() {
    out_.push_back('}');
    need_comma_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_.push_back(':');
    need_comma_ = false;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_value();
    append_string(out_, text);
    return *this;
}

Writer& Writer::optional_string(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
}

Writer& Writer::number(std::uint64_t value) {
    before_value();
    // Twenty characters hold the largest uint64_t, 18446744073709551615, so to_chars cannot run
    // out of room.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_.append("null");
    return *this;
}

Writer& Writer::raw(std::string_view json_text) {
    before_value();
    out_.append(json_text);
    return *this;
}

}  // namespace kestrovane::json
