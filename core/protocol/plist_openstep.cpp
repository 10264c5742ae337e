// The OpenStep text form: { key = value; ... }, ( value, ... ), <hex data>, and texts quoted with
// '"' or '\'' or left bare; // and /* */ comments. It has no numbers, booleans or dates.

#include "core/protocol/plist_detail.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

namespace kestrovane::protocol {
namespace plist_detail {
namespace {

// Characters a text may hold without quotes. read_text takes the longest run of them, so
// "a.b-1/c:d" is one text, and "//" inside such a run is not a comment because skip_space only
// runs between tokens.
bool is_bare_text_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '/' || c == ':' || c == '.' || c == '-';
}

// Returns the digit's value, or -1, so callers can test and convert with one call.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Recursive-descent reader with pos_ as its only cursor. Each read_ method starts with pos_ on the
// first character of its token and leaves it just after that token. budget_ is shared by the whole
// read, so every text, data and container in the tree is charged to the same limits.
class OpenStepReader {
public:
    explicit OpenStepReader(std::string_view text) : in_(text) {}

    Result read() {
        // Checked up front so the byte-wise scan below can copy multi-byte characters through
        // without decoding them.
        if (!text::is_valid_utf8(in_)) return fail("text property list is not valid UTF-8");
        if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
        // Space and comments alone count as an empty property list, not as an empty text.
        if (pos_ == in_.size()) return fail("property list is empty");
        auto value = read_value(0);
        if (!value) return value;
        if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
        // Anything after the root value other than space or comments, such as a second value, is
        // an error.
        if (pos_ != in_.size()) return fail("text property list has content after its value");
        return value;
    }

private:
    // Relies on pos_ never passing in_.size(), so substr cannot throw; at the end of the text it
    // just returns false.
    bool at(std::string_view s) const { return in_.substr(pos_).starts_with(s); }

    std::expected<void, PlistError> skip_space() {
        // Loops because space and comments may alternate any number of times.
        for (;;) {
            while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\r' ||
                                         in_[pos_] == '\n' || in_[pos_] == '\f' || in_[pos_] == '\v')) {
                ++pos_;
            }
            if (at("//")) {
                const std::size_t end = in_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? in_.size() : end + 1;
            } else if (at("/*")) {
                const std::size_t end = in_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return fail("text property list has an unclosed comment");
                pos_ = end + 2;
            } else {
                return {};
            }
        }
    }

    // Skips space, then takes the expected character.
    std::expected<void, PlistError> expect(char c) {
        if (auto skipped = skip_space(); !skipped) return skipped;
        if (pos_ >= in_.size() || in_[pos_] != c) return fail(fmt::format("text property list expected '{}'", c));
        ++pos_;
        return {};
    }

    Result read_value(std::size_t depth) {
        // Reached when the text ends where a value belongs, as in a trailing "{ a =".
        if (pos_ >= in_.size()) return fail("text property list ends where a value was expected");
        // Only the first character picks the kind. Anything else is read as text, so 12 yields the
        // string "12".
        switch (in_[pos_]) {
            case '{':
                return read_dictionary(depth);
            case '(':
                return read_array(depth);
            case '<':
                return read_data();
            default:
                break;
        }
        auto text = read_text();
        if (!text) return std::unexpected(text.error());
        return PlistValue(std::move(*text));
    }

    std::expected<std::string, PlistError> read_text() {
        // Callers make sure pos_ < in_.size() before calling, so this read stays in range.
        const char quote = in_[pos_];
        std::string out;
        if (quote != '"' && quote != '\'') {
            const std::size_t start = pos_;
            while (pos_ < in_.size() && is_bare_text_char(in_[pos_])) ++pos_;
            // Reached for a character that starts no value, such as ',' or '}' where a value or
            // key belongs.
            if (pos_ == start) return fail("text property list has an unexpected character");
            out.assign(in_.substr(start, pos_ - start));
        } else {
            ++pos_;
            for (;;) {
                if (pos_ >= in_.size()) return fail("text property list has an unclosed quoted text");
                const char c = in_[pos_++];
                // Only the opening quote ends the text, so the other quote character is kept as it
                // is.
                if (c == quote) break;
                if (c != '\\') {
                    out += c;
                } else if (auto escaped = read_escape(out); !escaped) {
                    return std::unexpected(escaped.error());
                }
            }
        }
        // Charged with the decoded length after escapes, not the length in the source.
        if (auto taken = budget_.take(out.size()); !taken) return std::unexpected(taken.error());
        return out;
    }

    // After a backslash: \a \b \f \n \r \t \v, up to three octal digits (ASCII only), \U with up to
    // four hexadecimal digits (a UTF-16 code unit; a surrogate pair takes two escapes); any other
    // character stands for itself.
    std::expected<void, PlistError> read_escape(std::string& out) {
        if (pos_ >= in_.size()) return fail("text property list has an unclosed quoted text");
        const char c = in_[pos_++];
        switch (c) {
            case 'a': out += '\a'; return {};
            case 'b': out += '\b'; return {};
            case 'f': out += '\f'; return {};
            case 'n': out += '\n'; return {};
            case 'r': out += '\r'; return {};
            case 't': out += '\t'; return {};
            case 'v': out += '\v'; return {};
            case 'U': {
                const auto first = read_hex_unit();
                if (!first) return fail("text property list has a \\U escape without digits");
                // A high surrogate followed directly by another \U is joined with it, so
                // \UD83D\UDE00 gives U+1F600 as four UTF-8 bytes. A high surrogate with no \U
                // after it, or a lone low surrogate, ends in the failure below.
                if (*first >= 0xD800 && *first <= 0xDBFF && at("\\U")) {
                    pos_ += 2;
                    const auto second = read_hex_unit();
                    if (!second) return fail("text property list has a \\U escape without digits");
                    const char16_t pair[] = {*first, *second};
                    if (append_utf16_as_utf8(out, pair)) return {};
                } else if (const char16_t single[] = {*first}; append_utf16_as_utf8(out, single)) {
                    return {};
                }
                return fail("text property list has an unpaired surrogate escape");
            }
            default:
                break;
        }
        if (c >= '0' && c <= '7') {
            unsigned value = static_cast<unsigned>(c - '0');
            // The first digit was taken above and at most two more follow, so "\1012" yields 'A'
            // and then the character '2'.
            for (int i = 0; i < 2 && pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '7'; ++i) {
                value = value * 8 + static_cast<unsigned>(in_[pos_++] - '0');
            }
            // Three octal digits can reach 0777; only values below 0x80 are kept so the output
            // stays valid UTF-8, and \200 fails.
            if (value >= 0x80) return fail("text property list has an octal escape above 0x7F");
            out += static_cast<char>(value);
            return {};
        }
        out += c;
        return {};
    }

    std::optional<char16_t> read_hex_unit() {
        unsigned value = 0;
        int digits = 0;
        // Stops after four digits or at the first non-hex character, so \U41 gives 'A' and \U00411
        // gives 'A' then '1'. Four digits reach at most 0xFFFF, so the cast never truncates.
        for (; digits < 4 && pos_ < in_.size() && hex_digit(in_[pos_]) >= 0; ++digits) {
            value = value * 16 + static_cast<unsigned>(hex_digit(in_[pos_++]));
        }
        if (digits == 0) return std::nullopt;
        return static_cast<char16_t>(value);
    }

    Result read_data() {
        ++pos_;  // '<'
        PlistData data;
        int high = -1;
        for (;;) {
            // Space and comments may sit anywhere between the digits.
            if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
            if (pos_ >= in_.size()) return fail("text property list has unclosed data");
            const char c = in_[pos_++];
            if (c == '>') break;
            const int digit = hex_digit(c);
            if (digit < 0) return fail("text property list data holds a character that is not hexadecimal");
            // Digits pair up across spaces, high nibble first: "<0 a 1b>" gives bytes 0x0A and
            // 0x1B, while "<0a b>" fails with an odd count. "<>" gives empty data.
            if (high < 0) {
                high = digit;
            } else {
                data.push_back(static_cast<std::uint8_t>(high << 4 | digit));
                high = -1;
            }
        }
        if (high >= 0) return fail("text property list data has an odd number of digits");
        if (auto taken = budget_.take(data.size()); !taken) return std::unexpected(taken.error());
        return PlistValue(std::move(data));
    }

    Result read_array(std::size_t depth) {
        // The depth is checked and the container counted before anything is consumed, so a list
        // that is too deep fails before the reader recurses further.
        if (auto deep = Budget::check_depth(depth + 1); !deep) return std::unexpected(deep.error());
        if (auto taken = budget_.take(0); !taken) return std::unexpected(taken.error());
        ++pos_;  // '('
        PlistArray array;
        for (;;) {
            if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
            // Both "()" and a trailing comma "(a,)" end here; if the text ends instead, read_value
            // reports the missing value.
            if (at(")")) break;
            auto element = read_value(depth + 1);
            if (!element) return element;
            array.push_back(std::move(*element));
            if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
            if (at(",")) {
                ++pos_;  // a comma may also follow the last element
            } else if (!at(")")) {
                return fail("text property list expected ',' or ')'");
            }
        }
        ++pos_;
        return PlistValue(std::move(array));
    }

    Result read_dictionary(std::size_t depth) {
        if (auto deep = Budget::check_depth(depth + 1); !deep) return std::unexpected(deep.error());
        if (auto taken = budget_.take(0); !taken) return std::unexpected(taken.error());
        ++pos_;  // '{'
        // Entries keep source order; this loop does not check for repeated keys.
        std::vector<PlistEntry> entries;
        for (;;) {
            if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
            if (at("}")) break;
            // read_text reads in_[pos_] without a bounds check, so the end of the text must be
            // caught first.
            if (pos_ >= in_.size()) return fail("text property list expected '}'");
            // A key is only a quoted or bare text; a key that starts with '{', '(' or '<' fails
            // inside read_text.
            auto key = read_text();
            if (!key) return std::unexpected(key.error());
            if (auto equals = expect('='); !equals) return std::unexpected(equals.error());
            // read_value skips no space itself and dispatches on in_[pos_] directly.
            if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
            auto value = read_value(depth + 1);
            if (!value) return value;
            // Every entry needs its ';', the last one included, so "{ a = b }" fails here.
            if (auto semicolon = expect(';'); !semicolon) return std::unexpected(semicolon.error());
            entries.push_back({std::move(*key), std::move(*value)});
        }
        ++pos_;
        return PlistValue(PlistDictionary(std::move(entries)));
    }

    // A view of the caller's text, which must outlive the reader; read_openstep keeps both within
    // one call.
    std::string_view in_;
    std::size_t pos_ = 0;
    Budget budget_;
};

}  // namespace

// Each call builds a fresh reader, so each read has its own cursor and budget.
Result read_openstep(std::string_view text) { return OpenStepReader(text).read(); }

}  // namespace plist_detail
}  // namespace kestrovane::protocol
