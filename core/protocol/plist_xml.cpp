// The XML form: a <plist> root holding one value element (dict, array, string, integer, real,
// true, false, date, data), keys as <key> elements inside <dict>.

#include "core/protocol/plist_detail.hpp"

#include "core/base64.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <charconv>

namespace kestrovane::protocol {
namespace plist_detail {

namespace {

// The four space characters XML allows, used for trimming, skipping markup and stripping base64.
constexpr std::string_view kXmlSpace = " \t\r\n";

// Returns an empty view when the text is all space; otherwise the span from the first to the last
// non-space character, so " 42\n" gives "42".
std::string_view trim_xml_space(std::string_view text) {
    const std::size_t start = text.find_first_not_of(kXmlSpace);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(kXmlSpace) - start + 1);
}

std::optional<PlistInteger> parse_integer(std::string_view text) {
    // std::from_chars accepts no sign for unsigned types, so one sign is stripped here, and a
    // second one, as in "+-5", is rejected below.
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Positive values may use the whole unsigned 64-bit range.
    if (!negative) return PlistInteger(magnitude);
    // 2^63 is allowed only as a negative: "-9223372036854775808" maps through unsigned wrap-around
    // to the smallest int64, and one more fails.
    if (magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
    return PlistInteger(static_cast<std::int64_t>(0 - magnitude));
}

std::optional<double> parse_real(std::string_view text) {
    // from_chars for double accepts a leading '-' but not '+', so a '+' is stripped here and "+-1"
    // is rejected by hand.
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters, as in "1.5x", make the value malformed.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Shifts the year to start in March so a leap day falls at its end. era counts 400-year cycles
    // of 146097 days, yoe is the year within the cycle, doy the day within the March-based year,
    // and 719468 is the offset from 0000-03-01 to 1970-01-01. For 2001-01-01: y becomes 2000, era
    // 5, yoe 0, doy 306, doe 306, and 5*146097 + 306 - 719468 = 11323.
    y -= m <= 2;
    // Subtracting 399 first floors the division for negative years, where plain integer division
    // would round toward zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ", the form the XML writer of property lists uses.
std::optional<PlistDate> parse_date(std::string_view text) {
    // Only this exact 20-character UTC form passes; fractional seconds or a zone offset fail.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    // Reads one fixed-width unsigned decimal field; from_chars takes no sign, and the end check
    // rejects a short field such as "1a" where two digits belong.
    auto field = [&](std::size_t at, std::size_t width) -> std::optional<unsigned> {
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data() + at, text.data() + at + width, value);
        if (error != std::errc() || end != text.data() + at + width) return std::nullopt;
        return value;
    };
    const auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
    const auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    // Months must lie in 1..12, days in 1..31, hours up to 23, minutes and seconds up to 59, so a
    // second of 60 is rejected.
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
        *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // The value is days_from_civil(2001, 1, 1), as traced above.
    constexpr std::int64_t kDaysTo2001 = 11323;  // from 1970-01-01
    const std::int64_t days = days_from_civil(*year, *month, *day) - kDaysTo2001;
    // Gives seconds since 2001-01-01T00:00:00Z: "2001-01-02T00:00:01Z" yields 86401.
    return PlistDate{static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second)};
}

// A start tag as it was read; name is a view into the input, so it lives only as long as the
// input.
struct Tag {
    std::string_view name;
    bool empty;  // <name/>
};

// pos_ is the cursor and budget_ is charged for the whole tree. Each read_ method that takes a Tag
// expects its start tag already consumed and consumes up to and including its end tag.
class XmlReader {
public:
    explicit XmlReader(std::string_view text) : in_(text) {}

    Result read() {
        if (!text::is_valid_utf8(in_)) return fail("XML property list is not valid UTF-8");
        // Only here, before the root, may a document type declaration appear.
        if (auto skipped = skip_misc(true); !skipped) return std::unexpected(skipped.error());
        auto root = read_start_tag();
        if (!root) return std::unexpected(root.error());
        // Attributes of <plist> are skipped; an empty <plist/> fails because exactly one value
        // must follow.
        if (root->name != "plist" || root->empty) return fail("XML property list has no <plist> root element");
        if (auto skipped = skip_misc(false); !skipped) return std::unexpected(skipped.error());
        auto tag = read_start_tag();
        if (!tag) return std::unexpected(tag.error());
        // The root value is at depth 0, so its containers are checked at depth 1.
        auto value = read_value(*tag, 0);
        if (!value) return value;
        if (auto skipped = skip_misc(false); !skipped) return std::unexpected(skipped.error());
        // Anything after the value other than space, comments or processing instructions, such as
        // a second value, fails here as a missing </plist>.
        if (auto closed = read_end_tag("plist"); !closed) return std::unexpected(closed.error());
        if (auto skipped = skip_misc(false); !skipped) return std::unexpected(skipped.error());
        if (pos_ != in_.size()) return fail("XML property list has content after its root element");
        return value;
    }

private:
    bool at(std::string_view s) const { return in_.substr(pos_).starts_with(s); }

    // what names the construct in the error message; on success pos_ lands just past the end
    // marker.
    std::expected<void, PlistError> skip_past(std::string_view end, const char* what) {
        const std::size_t found = in_.find(end, pos_);
        if (found == std::string_view::npos) return fail(fmt::format("XML property list has an unclosed {}", what));
        pos_ = found + end.size();
        return {};
    }

    // White space, comments and processing instructions; before the root also the document
    // type declaration (its internal subset, if any, is skipped as a whole).
    std::expected<void, PlistError> skip_misc(bool prolog) {
        for (;;) {
            const std::size_t next = in_.find_first_not_of(kXmlSpace, pos_);
            pos_ = next == std::string_view::npos ? in_.size() : next;
            if (at("<!--")) {
                if (auto skipped = skip_past("-->", "comment"); !skipped) return skipped;
            } else if (at("<?")) {
                if (auto skipped = skip_past("?>", "processing instruction"); !skipped) return skipped;
            } else if (prolog && at("<!DOCTYPE")) {
                // A '[' before the first '>' opens an internal subset; skipping to ']' first keeps
                // a '>' inside it from ending the declaration.
                const std::size_t close = in_.find_first_of("[>", pos_);
                if (close != std::string_view::npos && in_[close] == '[') {
                    pos_ = close;
                    if (auto skipped = skip_past("]", "document type"); !skipped) return skipped;
                }
                if (auto skipped = skip_past(">", "document type"); !skipped) return skipped;
            } else {
                return {};
            }
        }
    }

    std::expected<Tag, PlistError> read_start_tag() {
        // End tags are refused here so that callers test at("</") themselves and end their loops
        // on it.
        if (!at("<") || at("</")) return fail("XML property list expected an element");
        ++pos_;
        const std::size_t name_end = in_.find_first_of(" \t\r\n/>", pos_);
        // A name must be non-empty and be followed by space, '/' or '>' before the input ends, so
        // "<>" and "< a>" fail.
        if (name_end == std::string_view::npos || name_end == pos_) return fail("XML property list has a malformed tag");
        const std::string_view name = in_.substr(pos_, name_end - pos_);
        pos_ = name_end;
        // Attributes are skipped; quoted values may hold '>' and '/'.
        for (;;) {
            if (pos_ >= in_.size()) return fail("XML property list has a malformed tag");
            const char c = in_[pos_];
            if (c == '>') {
                ++pos_;
                return Tag{name, false};
            }
            if (c == '/' && at("/>")) {
                pos_ += 2;
                return Tag{name, true};
            }
            // Jumps over a quoted attribute value so a '>' or '/' inside it does not end the tag.
            if (c == '"' || c == '\'') {
                const std::size_t close = in_.find(c, pos_ + 1);
                if (close == std::string_view::npos) return fail("XML property list has a malformed tag");
                pos_ = close + 1;
            } else {
                ++pos_;
            }
        }
    }

    std::expected<void, PlistError> read_end_tag(std::string_view name) {
        // The name is matched as a prefix, and then only space may come before '>': "</dict >"
        // passes, "</dictx>" fails.
        if (!at("</") || !in_.substr(pos_ + 2).starts_with(name)) {
            return fail(fmt::format("XML property list expected </{}>", name));
        }
        pos_ += 2 + name.size();
        const std::size_t next = in_.find_first_not_of(kXmlSpace, pos_);
        if (next == std::string_view::npos || in_[next] != '>') {
            return fail(fmt::format("XML property list expected </{}>", name));
        }
        pos_ = next + 1;
        return {};
    }

    // Character data up to the element's end tag: entities resolved, CDATA taken as it is,
    // comments dropped; a child element is an error.
    std::expected<std::string, PlistError> read_text(const Tag& tag) {
        std::string out;
        // An empty element such as <string/> yields an empty string.
        if (tag.empty) return out;
        for (;;) {
            const std::size_t special = in_.find_first_of("<&", pos_);
            // Text that runs to the end of the input without a '<' lacks its end tag.
            if (special == std::string_view::npos) return fail(fmt::format("XML property list expected </{}>", tag.name));
            out.append(in_.substr(pos_, special - pos_));
            pos_ = special;
            if (at("&")) {
                if (auto entity = read_entity(out); !entity) return std::unexpected(entity.error());
            } else if (at("<!--")) {
                if (auto skipped = skip_past("-->", "comment"); !skipped) return std::unexpected(skipped.error());
            } else if (at("<![CDATA[")) {
                pos_ += 9;
                const std::size_t close = in_.find("]]>", pos_);
                if (close == std::string_view::npos) return fail("XML property list has an unclosed CDATA section");
                out.append(in_.substr(pos_, close - pos_));
                pos_ = close + 3;
            } else {
                // Any other '<', such as a child element or a processing instruction, goes to
                // read_end_tag, which rejects it unless it is this element's end tag.
                if (auto closed = read_end_tag(tag.name); !closed) return std::unexpected(closed.error());
                return out;
            }
        }
    }

    std::expected<void, PlistError> read_entity(std::string& out) {
        const std::size_t semicolon = in_.find(';', pos_);
        // The name between '&' and ';' may hold at most eleven characters; a '&' with no ';' close
        // enough after it is malformed.
        if (semicolon == std::string_view::npos || semicolon - pos_ > 12) {
            return fail("XML property list has a malformed entity");
        }
        const std::string_view name = in_.substr(pos_ + 1, semicolon - pos_ - 1);
        pos_ = semicolon + 1;
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (auto [entity, c] : kNamed) {
            if (name == entity) {
                out += c;
                return {};
            }
        }
        // Numeric references: "&#65;" and "&#x41;" both add 'A'; only a lowercase x marks
        // hexadecimal.
        if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t code = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            // Zero, surrogates and values above U+10FFFF are refused, which keeps append_utf8's
            // precondition.
            if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty() && code != 0 &&
                code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
                append_utf8(out, code);
                return {};
            }
        }
        return fail("XML property list has a malformed entity");
    }

    Result read_value(const Tag& tag, std::size_t depth) {
        // Containers take the tag themselves; every other element's content is read as text first.
        if (tag.name == "dict") return read_dictionary(tag, depth);
        if (tag.name == "array") return read_array(tag, depth);
        if (tag.name == "true" || tag.name == "false") {
            auto content = read_text(tag);
            if (!content) return std::unexpected(content.error());
            // Both <true/> and <true></true> qualify; any content other than space fails.
            if (!trim_xml_space(*content).empty()) return fail("XML property list boolean has content");
            return counted(PlistValue(tag.name == "true"), 0);
        }
        auto content = read_text(tag);
        if (!content) return std::unexpected(content.error());
        if (tag.name == "string") {
            const std::size_t bytes = content->size();
            // A string is charged its decoded length, so each entity counts as the characters it
            // produces.
            return counted(PlistValue(std::move(*content)), bytes);
        }
        if (tag.name == "integer") {
            auto value = parse_integer(trim_xml_space(*content));
            if (!value) return fail("XML property list integer is malformed");
            return counted(PlistValue(*value), 0);
        }
        if (tag.name == "real") {
            auto value = parse_real(trim_xml_space(*content));
            if (!value) return fail("XML property list real is malformed");
            return counted(PlistValue(*value), 0);
        }
        if (tag.name == "date") {
            auto value = parse_date(trim_xml_space(*content));
            if (!value) return fail("XML property list date is malformed");
            return counted(PlistValue(*value), 0);
        }
        if (tag.name == "data") {
            std::string base64;
            for (char c : *content) {
                // Space and line breaks inside <data> are dropped before decoding; the decoder's
                // own error text goes into the message.
                if (kXmlSpace.find(c) == std::string_view::npos) base64 += c;
            }
            auto bytes = base64::decode(base64);
            if (!bytes) return fail(fmt::format("XML property list data is not base64: {}", bytes.error()));
            const std::size_t size = bytes->size();
            // Data is charged its decoded size, not the length of its base64 text.
            return counted(PlistValue(std::move(*bytes)), size);
        }
        // A <key> outside a dictionary also fails here.
        return fail(fmt::format("XML property list element <{}> is not a value", tag.name));
    }

    // Charges one value and its content bytes to the shared budget and passes the value through on
    // success.
    Result counted(PlistValue value, std::size_t content_bytes) {
        if (auto taken = budget_.take(content_bytes); !taken) return std::unexpected(taken.error());
        return value;
    }

    Result read_array(const Tag& tag, std::size_t depth) {
        if (auto deep = Budget::check_depth(depth + 1); !deep) return std::unexpected(deep.error());
        if (auto taken = budget_.take(0); !taken) return std::unexpected(taken.error());
        PlistArray array;
        // An empty <array/> is still depth-checked and counted before it returns.
        if (tag.empty) return PlistValue(std::move(array));
        for (;;) {
            if (auto skipped = skip_misc(false); !skipped) return std::unexpected(skipped.error());
            // A close tag stops the loop; read_end_tag then checks that it is </array>.
            if (at("</")) break;
            auto child = read_start_tag();
            if (!child) return std::unexpected(child.error());
            auto element = read_value(*child, depth + 1);
            if (!element) return element;
            array.push_back(std::move(*element));
        }
        if (auto closed = read_end_tag("array"); !closed) return std::unexpected(closed.error());
        return PlistValue(std::move(array));
    }

    Result read_dictionary(const Tag& tag, std::size_t depth) {
        if (auto deep = Budget::check_depth(depth + 1); !deep) return std::unexpected(deep.error());
        if (auto taken = budget_.take(0); !taken) return std::unexpected(taken.error());
        std::vector<PlistEntry> entries;
        if (tag.empty) return PlistValue(PlistDictionary());
        for (;;) {
            if (auto skipped = skip_misc(false); !skipped) return std::unexpected(skipped.error());
            if (at("</")) break;
            auto key_tag = read_start_tag();
            if (!key_tag) return std::unexpected(key_tag.error());
            // Entries must alternate <key> and value, so a value with no key before it fails here.
            if (key_tag->name != "key") return fail("XML property list dictionary expected <key>");
            auto key = read_text(*key_tag);
            if (!key) return std::unexpected(key.error());
            // The key's bytes are charged separately from its value's.
            if (auto taken = budget_.take(key->size()); !taken) return std::unexpected(taken.error());
            if (auto skipped = skip_misc(false); !skipped) return std::unexpected(skipped.error());
            auto value_tag = read_start_tag();
            if (!value_tag) return std::unexpected(value_tag.error());
            auto value = read_value(*value_tag, depth + 1);
            if (!value) return value;
            // Entries keep document order; this loop does not check for repeated keys.
            entries.push_back({std::move(*key), std::move(*value)});
        }
        if (auto closed = read_end_tag("dict"); !closed) return std::unexpected(closed.error());
        return PlistValue(PlistDictionary(std::move(entries)));
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    Budget budget_;
};

}  // namespace

// Each call builds a fresh reader, so each read has its own cursor and budget.
Result read_xml(std::string_view text) { return XmlReader(text).read(); }

}  // namespace plist_detail
}  // namespace kestrovane::protocol
