/*
 * Reads JSON straight from a text view with one cursor, index_, which value readers such as
 * read_string or read_u64 and the compound walk begin, next_key or next_element, end each move
 * past what they accept. colon_pending_ carries a key's colon from next_key to the next value
 * read, first_ tells whether the innermost compound still awaits its first member, and depth_
 * counts open compounds against max_depth. Errors get their line and column from the cursor only
 * when one is built, and the unnamed helpers word the messages that name a found value.
 */
#include "core/json_reader.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestrovane::json {

namespace {

bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

// Encodes a code point in one to four UTF-8 bytes by its size: U+00E9 takes the two-byte branch,
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. Surrogates never reach it from read_escape.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// The text quoted, with quotation marks, backslashes and control characters escaped, as error
// messages show a string that was found where something else was wanted.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 1;
        // Each step advances by the length decode_utf8_at leaves; a sequence it cannot decode maps
        // to 0xFFFD, which only steers it to the default branch, so its bytes are copied as they
        // stand.
        const auto code_point = text::decode_utf8_at(text, pos, length).value_or(0xFFFD);
        switch (code_point) {
            case 0: out.append("\\0"); break;
            case '\t': out.append("\\t"); break;
            case '\r': out.append("\\r"); break;
            case '\n': out.append("\\n"); break;
            case '\\': out.append("\\\\"); break;
            case '"': out.append("\\\""); break;
            default:
                if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
                    out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point)));
                } else {
                    out.append(text.substr(pos, length));
                }
        }
        pos += length;
    }
    out.push_back('"');
    return out;
}

// The shortest text that reads back as `value`: plain decimals up to 16 significant places
// (always with a fractional part, "100.0"), scientific notation beyond ("1.8446744073709552e19").
std::string float_text(double value) {
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    // Scientific notation without a precision gives the shortest digits that read back to the same
    // double, e.g. "1e+02" for 100.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    std::string sign;
    if (scientific.front() == '-') {
        sign = "-";
        scientific.remove_prefix(1);
    }
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (const char c : scientific.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    // Integer from_chars accepts a minus but not a plus, so "+02" loses its sign first.
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int k = exponent - (length - 1);  // value = digits * 10^k
    const int kk = length + k;              // where the decimal point falls
    std::string out = sign;
    // Integers within 16 places get zeros and ".0": 100 has digits "1", k 2, kk 3, giving "100.0".
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (length == 1) {
        // The exponent kk - 1 has no plus sign or padding: 1e-6 gives "1e-6", 1e20 gives "1e20".
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        // 1.8446744073709552e19 has 17 digits and kk 20, so its exponent is 19:
        // "1.8446744073709552e19".
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

// For a well-formed number the float conversion refused as out of range: whether it is too large
// (rather than too close to zero).
bool is_too_large(std::string_view lexeme) {
    if (!lexeme.empty() && lexeme.front() == '-') lexeme.remove_prefix(1);
    const std::size_t exponent_at = lexeme.find_first_of("eE");
    const std::string_view mantissa = lexeme.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view exponent_text = lexeme.substr(exponent_at + 1);
        const bool negative = exponent_text.front() == '-';
        if (exponent_text.front() == '-' || exponent_text.front() == '+') exponent_text.remove_prefix(1);
        for (const char c : exponent_text) {
            // Capping each step at 10^9 keeps a long exponent from overflowing while staying far
            // beyond a double's range.
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        }
        if (negative) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // The decimal exponent of the leading nonzero digit: "123.4" has point 3 and first 0, so 2;
    // "0.001" has point 1 and first 4, so -3.
    const long long magnitude = first < point ? static_cast<long long>(point - first) - 1
                                              : -static_cast<long long>(first - point);
    // Only overflow puts the leading digit above 10^0: "1e400" sums to 400, "0.1e-400" to -401.
    return magnitude + exponent > 0;
}

Error invalid_type(std::string_view found, std::string_view expected) {
    return Error{fmt::format("invalid type: {}, expected {}", found, expected), std::nullopt};
}

// One name reads `a`, two read `a` or `b`, more read one of `a`, `b`, `c`.
Error unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    std::string expected;
    if (names.size() == 1) {
        expected = fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return Error{fmt::format("unknown variant `{}`, expected {}", found, expected), std::nullopt};
}

}  // namespace

std::string Error::text() const {
    if (!position) return message;
    return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

Error missing_field(std::string_view key) { return Error{fmt::format("missing field `{}`", key), std::nullopt}; }

Error duplicate_field(std::string_view key) { return Error{fmt::format("duplicate field `{}`", key), std::nullopt}; }

Error invalid_length(std::size_t length, std::string_view expected) {
    return Error{fmt::format("invalid length {}, expected {}", length, expected), std::nullopt};
}

Error invalid_value(std::string_view found, std::string_view expected) {
    return Error{fmt::format("invalid value: {}, expected {}", found, expected), std::nullopt};
}

// ---- positions and errors

std::optional<unsigned char> Reader::peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
}

// Skips only space, line feed, tab and carriage return, so a leading byte-order mark is met as a
// value and refused.
std::optional<unsigned char> Reader::peek_after_white_space() {
    while (index_ < text_.size()) {
        const char c = text_[index_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++index_;
    }
    return peek();
}

Position Reader::position_of(std::size_t index) const {
    Position position;
    for (std::size_t i = 0; i < index; ++i) {
        if (text_[i] == '\n') {
            ++position.line;
            position.column = 0;
        } else {
            ++position.column;
        }
    }
    return position;
}

Error Reader::syntax_error(std::string_view message) const {
    return Error{std::string(message), position_of(index_)};
}

// Counts the unread offending byte too, capped at the text's end: "[1 2]" stopped before the 2
// reports column 4.
Error Reader::peek_syntax_error(std::string_view message) const {
    return Error{std::string(message), position_of(std::min(text_.size(), index_ + 1))};
}

Error Reader::place(Error error) const {
    if (!error.position) error.position = position_of(index_);
    return error;
}

// ---- scalars

Result<void> Reader::expect_colon_if_pending() {
    // next_key leaves the colon unread; each value reader calls this first, so the colon is
    // consumed just before its value. The flag drops before the check, so a failure leaves it
    // clear.
    if (!colon_pending_) return {};
    colon_pending_ = false;
    const auto c = peek_after_white_space();
    if (!c) return std::unexpected(peek_syntax_error("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(peek_syntax_error("expected `:`"));
    ++index_;
    return {};
}

// The caller consumed the literal's first byte; a mismatching byte is consumed too, so the error's
// column counts it.
Result<void> Reader::read_ident(std::string_view rest) {
    for (const char expected : rest) {
        if (index_ >= text_.size()) return std::unexpected(syntax_error("EOF while parsing a value"));
        if (text_[index_++] != expected) return std::unexpected(syntax_error("expected ident"));
    }
    return {};
}

Result<std::uint32_t> Reader::read_hex4() {
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return std::unexpected(syntax_error("EOF while parsing a string"));
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = text_[index_ + static_cast<std::size_t>(i)];
        std::uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else {
            index_ += 4;
            return std::unexpected(syntax_error("invalid escape"));
        }
        value = value << 4 | digit;
    }
    index_ += 4;
    return value;
}

Result<void> Reader::read_escape(std::string& out) {
    if (index_ >= text_.size()) return std::unexpected(syntax_error("EOF while parsing a string"));
    switch (text_[index_++]) {
        case '"': out.push_back('"'); return {};
        case '\\': out.push_back('\\'); return {};
        case '/': out.push_back('/'); return {};
        case 'b': out.push_back('\b'); return {};
        case 'f': out.push_back('\f'); return {};
        case 'n': out.push_back('\n'); return {};
        case 'r': out.push_back('\r'); return {};
        case 't': out.push_back('\t'); return {};
        case 'u': break;
        default: return std::unexpected(syntax_error("invalid escape"));
    }
    auto unit = read_hex4();
    if (!unit) return std::unexpected(unit.error());
    std::uint32_t code_point = *unit;
    // A unit from DC00 to DFFF may only come second in a pair, so standing first it is refused.
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
        return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
    }
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
        // A character outside the basic plane comes as two escapes in a row.
        for (const char expected : {'\\', 'u'}) {
            // The second escape must follow at once; any other byte ends the pair with an error.
            if (index_ >= text_.size()) return std::unexpected(syntax_error("EOF while parsing a string"));
            if (text_[index_++] != expected) return std::unexpected(syntax_error("unexpected end of hex escape"));
        }
        auto low = read_hex4();
        if (!low) return std::unexpected(low.error());
        if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
        }
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, code_point);
    return {};
}

// Reads from just past the opening quote. Plain bytes are copied in runs up to the next quote or
// backslash, escapes are decoded into out between runs, and the UTF-8 check runs once on the
// finished text, placing its error after the closing quote.
Result<std::string> Reader::read_string_body() {
    std::string out;
    std::size_t run = index_;
    for (;;) {
        if (index_ >= text_.size()) return std::unexpected(syntax_error("EOF while parsing a string"));
        const auto byte = static_cast<unsigned char>(text_[index_]);
        if (byte == '"') {
            out.append(text_.substr(run, index_ - run));
            ++index_;
            if (!text::is_valid_utf8(out)) return std::unexpected(syntax_error("invalid unicode code point"));
            return out;
        }
        if (byte == '\\') {
            out.append(text_.substr(run, index_ - run));
            ++index_;
            if (auto escape = read_escape(out); !escape) return std::unexpected(escape.error());
            run = index_;
        } else if (byte < 0x20) {
            ++index_;
            return std::unexpected(syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
        } else {
            ++index_;
        }
    }
}

// Checks the number grammar without converting. Callers have already seen a minus or a digit, so
// the first read is in range. The integer part and any fraction or exponent each need at least one
// digit.
Result<bool> Reader::lex_number() {
    if (text_[index_] == '-') ++index_;
    if (index_ >= text_.size()) return std::unexpected(syntax_error("EOF while parsing a value"));
    const auto lead = static_cast<unsigned char>(text_[index_++]);
    // A leading zero takes no further digit: "0" and "0.5" pass, "01" is refused at the 1.
    if (lead == '0') {
        if (const auto next = peek(); next && is_digit(*next)) return std::unexpected(peek_syntax_error("invalid number"));
    } else if (is_digit(lead)) {
        while (peek() && is_digit(*peek())) ++index_;
    } else {
        return std::unexpected(syntax_error("invalid number"));
    }
    bool is_float = false;
    if (peek() == '.') {
        ++index_;
        // A point needs a digit after it: "1." and "1.e5" are refused.
        if (!peek()) return std::unexpected(peek_syntax_error("EOF while parsing a value"));
        if (!is_digit(*peek())) return std::unexpected(peek_syntax_error("invalid number"));
        while (peek() && is_digit(*peek())) ++index_;
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++index_;
        if (peek() == '+' || peek() == '-') ++index_;
        // "1e" and "1e+" end in EOF while parsing a value, "1ex" in invalid number.
        if (index_ >= text_.size()) return std::unexpected(syntax_error("EOF while parsing a value"));
        if (!is_digit(static_cast<unsigned char>(text_[index_++]))) {
            return std::unexpected(syntax_error("invalid number"));
        }
        while (peek() && is_digit(*peek())) ++index_;
        is_float = true;
    }
    return is_float;
}

// Integers without fraction or exponent become Unsigned, or Negative when they fit int64; every
// other number, -0 included, becomes a double.
Result<Reader::Number> Reader::read_number() {
    const std::size_t start = index_;
    const auto is_float = lex_number();
    if (!is_float) return std::unexpected(is_float.error());
    const std::string_view lexeme = text_.substr(start, index_ - start);
    const bool negative = lexeme.front() == '-';

    Number number{Number::Kind::Float};
    if (!*is_float) {
        const std::string_view digits = negative ? lexeme.substr(1) : lexeme;
        std::uint64_t magnitude = 0;
        // Beyond 2^64-1 from_chars reports out of range and the float path takes over:
        // 18446744073709551616 reads as floating point.
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (parsed.ec == std::errc()) {
            constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
            if (!negative) {
                number.kind = Number::Kind::Unsigned;
                number.unsigned_value = magnitude;
                return number;
            }
            // -0 and integers below the signed range are read as floating point.
            if (magnitude != 0 && magnitude <= most_negative) {
                number.kind = Number::Kind::Negative;
                // -2^63 has no positive int64 counterpart, so it takes min() rather than being
                // negated.
                number.negative_value = magnitude == most_negative ? std::numeric_limits<std::int64_t>::min()
                                                                   : -static_cast<std::int64_t>(magnitude);
                return number;
            }
        }
    }
    const auto parsed = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), number.float_value);
    // Overflow is refused; underflow becomes zero with the number's sign, so -1e-400 reads as
    // -0.0.
    if (parsed.ec == std::errc::result_out_of_range) {
        if (is_too_large(lexeme)) return std::unexpected(syntax_error("number out of range"));
        number.float_value = negative ? -0.0 : 0.0;
    }
    return number;
}

// Names a number in type and value errors: integer `-5`, or floating point `100.0` through
// float_text.
std::string Reader::describe(const Number& number) {
    switch (number.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", number.unsigned_value);
        case Number::Kind::Negative: return fmt::format("integer `{}`", number.negative_value);
        case Number::Kind::Float: break;
    }
    return fmt::format("floating point `{}`", float_text(number.float_value));
}

// Reads the offending value just far enough to name it, so the error stands after a scalar or at
// an unread bracket; a malformed value gives its own syntax error instead. White space must
// already be skipped.
Error Reader::invalid_type_here(std::string_view expected) {
    std::string found;
    switch (peek().value_or(0)) {
        case 'n':
            ++index_;
            if (auto ident = read_ident("ull"); !ident) return ident.error();
            found = "null";
            break;
        case 't':
            ++index_;
            if (auto ident = read_ident("rue"); !ident) return ident.error();
            found = "boolean `true`";
            break;
        case 'f':
            ++index_;
            if (auto ident = read_ident("alse"); !ident) return ident.error();
            found = "boolean `false`";
            break;
        case '"': {
            ++index_;
            auto text = read_string_body();
            if (!text) return text.error();
            found = "string " + quoted(*text);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            const auto c = peek().value_or(0);
            if (c != '-' && !is_digit(c)) return peek_syntax_error("expected value");
            auto number = read_number();
            if (!number) return number.error();
            found = describe(*number);
        }
    }
    return place(invalid_type(found, expected));
}

Result<std::string> Reader::read_string(std::string_view expected) {
    if (auto colon = expect_colon_if_pending(); !colon) return std::unexpected(colon.error());
    const auto c = peek_after_white_space();
    if (!c) return std::unexpected(peek_syntax_error("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(invalid_type_here(expected));
    ++index_;
    return read_string_body();
}

Result<std::optional<std::string>> Reader::read_optional_string() {
    auto null = read_null_if_present();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<std::string>();
    auto text = read_string();
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

Result<std::uint64_t> Reader::read_u64(std::string_view expected) {
    if (auto colon = expect_colon_if_pending(); !colon) return std::unexpected(colon.error());
    const auto c = peek_after_white_space();
    if (!c) return std::unexpected(peek_syntax_error("EOF while parsing a value"));
    // Only a minus or a digit can start a number; anything else is named as found.
    if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type_here(expected));
    auto number = read_number();
    if (!number) return std::unexpected(number.error());
    switch (number->kind) {
        case Number::Kind::Unsigned: return number->unsigned_value;
        // A negative integer is the right kind but out of range: invalid value: integer `-1`,
        // expected u64. Fractions, exponents and integers over 2^64-1 fall through to an invalid
        // type.
        case Number::Kind::Negative: return std::unexpected(place(invalid_value(describe(*number), expected)));
        case Number::Kind::Float: break;
    }
    return std::unexpected(place(invalid_type(describe(*number), expected)));
}

Result<bool> Reader::read_bool() {
    if (auto colon = expect_colon_if_pending(); !colon) return std::unexpected(colon.error());
    const auto c = peek_after_white_space();
    if (!c) return std::unexpected(peek_syntax_error("EOF while parsing a value"));
    if (*c == 't' || *c == 'f') {
        ++index_;
        if (auto ident = read_ident(*c == 't' ? "rue" : "alse"); !ident) return std::unexpected(ident.error());
        return *c == 't';
    }
    return std::unexpected(invalid_type_here("a boolean"));
}

Result<bool> Reader::read_null_if_present() {
    if (auto colon = expect_colon_if_pending(); !colon) return std::unexpected(colon.error());
    const auto c = peek_after_white_space();
    if (!c) return std::unexpected(peek_syntax_error("EOF while parsing a value"));
    // Apart from white space and a pending colon nothing is consumed, so the next reader starts at
    // the value.
    if (*c != 'n') return false;
    ++index_;
    if (auto ident = read_ident("ull"); !ident) return std::unexpected(ident.error());
    return true;
}

// With names a and b, both "b" and {"b": null} give 1; an unknown name is an error placed right
// after it.
Result<std::size_t> Reader::read_unit_variant(std::span<const std::string_view> names) {
    const auto variant_index = [&](std::string_view found) -> Result<std::size_t> {
        const auto it = std::find(names.begin(), names.end(), found);
        if (it == names.end()) return std::unexpected(place(unknown_variant(found, names)));
        return static_cast<std::size_t>(it - names.begin());
    };
    if (auto colon = expect_colon_if_pending(); !colon) return std::unexpected(colon.error());
    const auto c = peek_after_white_space();
    if (!c) return std::unexpected(peek_syntax_error("EOF while parsing a value"));
    if (*c == '"') {
        ++index_;
        auto name = read_string_body();
        if (!name) return std::unexpected(name.error());
        return variant_index(*name);
    }
    if (*c != '{') return std::unexpected(peek_syntax_error("expected value"));

    // {"name": null}
    if (auto entered = enter(); !entered) return std::unexpected(entered.error());
    ++index_;
    // The key is read as a string value rather than through next_key, so {} fails as expected
    // value.
    auto name = read_string("variant identifier");
    if (!name) return std::unexpected(name.error());
    auto found = variant_index(*name);
    if (!found) return found;
    // Set by hand so that read_null_if_present consumes the colon after the name.
    colon_pending_ = true;
    auto null = read_null_if_present();
    if (!null) return std::unexpected(null.error());
    if (!*null) return std::unexpected(invalid_type_here("unit"));
    // The object must close right after null; a second member is refused as expected value.
    leave();
    const auto close = peek_after_white_space();
    if (!close) return std::unexpected(syntax_error("EOF while parsing an object"));
    if (*close != '}') return std::unexpected(syntax_error("expected value"));
    ++index_;
    return found;
}

// ---- compounds

Result<void> Reader::enter() {
    // Refuses once depth_ reaches max_depth - 1, so at most 127 compounds are open; the error
    // points at the unread bracket.
    if (depth_ + 1 >= max_depth) return std::unexpected(peek_syntax_error("recursion limit exceeded"));
    ++depth_;
    return {};
}

// Consumes any pending colon, checks that the bracket is one the caller accepts, enters a level,
// consumes the bracket and resets first_ for the new compound.
Result<Reader::Compound> Reader::begin(std::string_view expected, bool accept_object, bool accept_array) {
    if (auto colon = expect_colon_if_pending(); !colon) return std::unexpected(colon.error());
    const auto c = peek_after_white_space();
    if (!c) return std::unexpected(peek_syntax_error("EOF while parsing a value"));
    const bool object = *c == '{' && accept_object;
    if (!object && !(*c == '[' && accept_array)) return std::unexpected(invalid_type_here(expected));
    if (auto entered = enter(); !entered) return std::unexpected(entered.error());
    ++index_;
    first_ = true;
    return object ? Compound::Object : Compound::Array;
}

// Runs after the callbacks stop, successfully or not, and expects the closing bracket next. depth_
// and colon_pending_ are reset first, so they are restored even when it reports an error.
Result<void> Reader::end(Compound compound) {
    leave();
    colon_pending_ = false;
    // Whatever the enclosing compound is, a value of it has been read by now.
    first_ = false;
    const auto c = peek_after_white_space();
    const char close = compound == Compound::Object ? '}' : ']';
    if (c == close) {
        ++index_;
        return {};
    }
    if (!c) {
        return std::unexpected(
            peek_syntax_error(compound == Compound::Object ? "EOF while parsing an object" : "EOF while parsing a list"));
    }
    // A leftover comma is a trailing comma in an object, but in an array only when ] follows;
    // further elements, as in an array form longer than its record, are trailing characters.
    if (*c == ',') {
        if (compound == Compound::Object) return std::unexpected(peek_syntax_error("trailing comma"));
        ++index_;
        if (peek_after_white_space() == ']') return std::unexpected(peek_syntax_error("trailing comma"));
    }
    return std::unexpected(peek_syntax_error("trailing characters"));
}

// The first member takes no comma, later ones must follow one; at } it gives none and leaves the
// brace for end. The colon after the key is left to the value reader.
Result<std::optional<std::string>> Reader::next_key() {
    const auto c = peek_after_white_space();
    if (!c) return std::unexpected(peek_syntax_error("EOF while parsing an object"));
    if (*c == '}') return std::optional<std::string>();
    if (first_) {
        first_ = false;
        if (*c != '"') return std::unexpected(peek_syntax_error("key must be a string"));
    } else if (*c == ',') {
        ++index_;
        const auto next = peek_after_white_space();
        if (!next) return std::unexpected(peek_syntax_error("EOF while parsing a value"));
        if (*next == '}') return std::unexpected(peek_syntax_error("trailing comma"));
        if (*next != '"') return std::unexpected(peek_syntax_error("key must be a string"));
    } else {
        return std::unexpected(peek_syntax_error("expected `,` or `}`"));
    }
    ++index_;
    auto key = read_string_body();
    if (!key) return std::unexpected(key.error());
    colon_pending_ = true;
    return std::optional<std::string>(std::move(*key));
}

// Leaves the cursor at the element for the caller to read, and a ] for end; only elements after
// the first need a comma, and [1,] is a trailing comma.
Result<bool> Reader::next_element() {
    const auto c = peek_after_white_space();
    if (!c) return std::unexpected(peek_syntax_error("EOF while parsing a list"));
    if (*c == ']') return false;
    if (first_) {
        first_ = false;
        return true;
    }
    if (*c != ',') return std::unexpected(peek_syntax_error("expected `,` or `]`"));
    ++index_;
    const auto next = peek_after_white_space();
    if (!next) return std::unexpected(peek_syntax_error("EOF while parsing a value"));
    if (*next == ']') return std::unexpected(peek_syntax_error("trailing comma"));
    return true;
}

Result<void> Reader::read_array(std::string_view expected, const std::function<Result<void>(Reader&)>& on_elements) {
    const auto compound = begin(expected, false, true);
    if (!compound) return std::unexpected(compound.error());
    // As in read_record, end runs even after a failed walk, and the walk's error is then placed
    // where end stopped.
    const Result<void> elements = on_elements(*this);
    const Result<void> closed = end(Compound::Array);
    if (!elements) return std::unexpected(place(elements.error()));
    return closed;
}

// Drops one value of any kind after checking it, recursing through begin and end, so the depth
// limit and comma rules hold as for records.
Result<void> Reader::skip_value() {
    if (auto colon = expect_colon_if_pending(); !colon) return std::unexpected(colon.error());
    const auto c = peek_after_white_space();
    if (!c) return std::unexpected(peek_syntax_error("EOF while parsing a value"));
    switch (*c) {
        case 'n': ++index_; return read_ident("ull");
        case 't': ++index_; return read_ident("rue");
        case 'f': ++index_; return read_ident("alse");
        case '"': {
            ++index_;
            auto text = read_string_body();
            if (!text) return std::unexpected(text.error());
            return {};
        }
        case '[':
        case '{': {
            // The empty expected text is never shown: the next byte is [ or {, and both are
            // accepted.
            const auto compound = begin("", true, true);
            if (!compound) return std::unexpected(compound.error());
            for (;;) {
                if (*compound == Compound::Object) {
                    auto key = next_key();
                    if (!key) return std::unexpected(key.error());
                    if (!*key) break;
                } else {
                    auto more = next_element();
                    if (!more) return std::unexpected(more.error());
                    if (!*more) break;
                }
                if (auto inner = skip_value(); !inner) return inner;
            }
            return end(*compound);
        }
        default: break;
    }
    if (*c != '-' && !is_digit(*c)) return std::unexpected(peek_syntax_error("expected value"));
    // Numbers are only checked, never converted, so 1e400 in a dropped member passes.
    auto number = lex_number();
    if (!number) return std::unexpected(number.error());
    return {};
}

Result<void> Reader::finish() {
    // Only white space may follow the top-level value: "{} x" is refused at the x.
    if (peek_after_white_space()) return std::unexpected(peek_syntax_error("trailing characters"));
    return {};
}

}  // namespace kestrovane::json
