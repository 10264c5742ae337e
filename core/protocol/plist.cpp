/*
 * Keeps dictionaries as entry vectors in arrival order, folding repeated keys at construction so
 * each key appears once, and searches them linearly. The plist_detail helpers give the form
 * readers a shared value and byte budget, a depth check and UTF-16 to UTF-8 conversion. read_plist
 * picks a reader from the leading bytes, and decode_plist_dictionary runs it and accepts only a
 * top-level dictionary.
 */
#include "core/protocol/plist.hpp"

#include "core/protocol/plist_detail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace kestrovane::protocol {

namespace {

// Few keys are compared pairwise; more are sorted by position, so that a large body cannot make
// the reader quadratic.
constexpr std::size_t kPairwiseKeys = 16;

// With at most kPairwiseKeys entries this is at most 120 key comparisons, and it allocates
// nothing.
bool repeats_pairwise(const std::vector<PlistEntry>& entries) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (entries[i].key == entries[j].key) return true;
        }
    }
    return false;
}

// Positions ordered by key; equal keys stay in the order they came in.
std::vector<std::size_t> sorted_by_key(const std::vector<PlistEntry>& entries) {
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        const auto order_of_keys = entries[a].key <=> entries[b].key;
        // Breaking ties by position makes the order strict, so in each run of equal keys the first
        // index is the key's first position and the last index its last occurrence.
        return order_of_keys != 0 ? order_of_keys < 0 : a < b;
    });
    return order;
}

bool repeats_in_order(const std::vector<PlistEntry>& entries, const std::vector<std::size_t>& order) {
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (entries[order[i - 1]].key == entries[order[i]].key) return true;
    }
    return false;
}

}  // namespace

PlistDictionary::PlistDictionary(std::vector<PlistEntry> entries) {
    // Both tests only answer yes or no. Unique keys, the common case, move the vector in
    // untouched.
    const bool repeats = entries.size() <= kPairwiseKeys ? repeats_pairwise(entries)
                                                         : repeats_in_order(entries, sorted_by_key(entries));
    if (!repeats) {
        entries_ = std::move(entries);
        return;
    }
    const std::vector<std::size_t> order = sorted_by_key(entries);
    // Each key's first position takes the value of its last occurrence.
    std::vector<std::size_t> last_of(entries.size());
    std::vector<bool> keep(entries.size(), false);
    // Walks one run of equal keys at a time. Example: keys a, b, a give order 0, 2, 1. The run for
    // a sets last_of[0] = 2 and keep[0], b sets last_of[1] = 1, and position 2 is dropped, so the
    // output is (a, third value), (b, second value).
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i;
        while (j + 1 < order.size() && entries[order[j + 1]].key == entries[order[i]].key) ++j;
        last_of[order[i]] = order[j];
        keep[order[i]] = true;
        i = j + 1;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (keep[i]) {
            // Each last occurrence serves exactly one kept position, so no value is moved from
            // twice.
            entries_.push_back({std::move(entries[i].key), std::move(entries[last_of[i]].value)});
        }
    }
}

PlistDictionary::PlistDictionary(std::initializer_list<PlistEntry> entries)
    : PlistDictionary(std::vector<PlistEntry>(entries)) {}

// Returns the first match, which is the only one while keys stay unique. A set that appends may
// reallocate entries_ and leave earlier pointers dangling.
const PlistValue* PlistDictionary::find(std::string_view key) const {
    auto it = std::ranges::find(entries_, key, &PlistEntry::key);
    return it == entries_.end() ? nullptr : &it->value;
}

PlistValue* PlistDictionary::find(std::string_view key) {
    auto it = std::ranges::find(entries_, key, &PlistEntry::key);
    return it == entries_.end() ? nullptr : &it->value;
}

void PlistDictionary::set(std::string key, PlistValue value) {
    if (PlistValue* present = find(key)) {
        *present = std::move(value);
    } else {
        entries_.push_back({std::move(key), std::move(value)});
    }
}

std::size_t PlistDictionary::size() const { return entries_.size(); }
bool PlistDictionary::empty() const { return entries_.empty(); }
PlistDictionary::const_iterator PlistDictionary::begin() const { return entries_.begin(); }
PlistDictionary::const_iterator PlistDictionary::end() const { return entries_.end(); }

// Order counts: the same pairs in another order compare unequal.
bool operator==(const PlistDictionary& a, const PlistDictionary& b) { return a.entries_ == b.entries_; }
bool operator==(const PlistValue& a, const PlistValue& b) { return a.value_ == b.value_; }

namespace plist_detail {

// Counts one value per call, containers included. Testing the single amount as well as the sum
// catches a call large enough to wrap the running total.
std::expected<void, PlistError> Budget::take(std::size_t content_bytes) {
    if (++values_ > kPlistMaxValues) {
        return fail(fmt::format("property list holds more than {} values", kPlistMaxValues));
    }
    content_bytes_ += content_bytes;
    if (content_bytes > kPlistMaxContentBytes || content_bytes_ > kPlistMaxContentBytes) {
        return fail(fmt::format("property list holds more than {} bytes of text and data", kPlistMaxContentBytes));
    }
    return {};
}

std::expected<void, PlistError> Budget::check_depth(std::size_t depth) {
    if (depth > kPlistMaxDepth) {
        return fail(fmt::format("property list nests deeper than {} levels", kPlistMaxDepth));
    }
    return {};
}

// Example: U+00E9 gives 0xC0 | 0xE9 >> 6 = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A high surrogate followed by a low one becomes one code point: 0xD83D 0xDE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate returns false, and any earlier output
// stays in out.
bool append_utf16_as_utf8(std::string& out, std::span<const char16_t> units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            return false;
        } else {
            append_utf8(out, unit);
        }
    }
    return true;
}

}  // namespace plist_detail

std::expected<PlistValue, PlistError> read_plist(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kBinaryMagic = "bplist00";
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The binary signature is tested before any byte-order mark is removed, so a binary body that
    // follows a mark goes to a text reader.
    if (text.starts_with(kBinaryMagic)) {
        return plist_detail::read_binary(bytes);
    }
    if (text.starts_with("\xEF\xBB\xBF")) {  // a UTF-8 byte-order mark
        text.remove_prefix(3);
    }
    // Whitespace is skipped only for this test, and the XML reader still receives it. Anything
    // else, empty input included, goes to the OpenStep reader.
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    const std::string_view rest = start == std::string_view::npos ? std::string_view() : text.substr(start);
    if (rest.starts_with("<?") || rest.starts_with("<!") || rest.starts_with("<plist")) {
        return plist_detail::read_xml(text);
    }
    return plist_detail::read_openstep(text);
}

std::expected<PlistDictionary, PlistBodyError> decode_plist_dictionary(std::span<const std::uint8_t> body) {
    auto value = read_plist(body);
    if (!value) {
        return std::unexpected(PlistBodyError{PlistBodyError::Kind::Unreadable, std::move(value.error())});
    }
    if (auto* dictionary = value->get_if<PlistDictionary>()) {
        return std::move(*dictionary);
    }
    return std::unexpected(PlistBodyError{PlistBodyError::Kind::NotDictionary, {}});
}

}  // namespace kestrovane::protocol
