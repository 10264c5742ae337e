// The binary form: "bplist00", the objects, a table of their offsets, and a 32-byte trailer
// giving the offset and reference widths, the object count, the top object and the table offset.

#include "core/protocol/plist_detail.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace kestrovane::protocol {
namespace plist_detail {
namespace {

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kTrailerBytes = 32;

// Folds width bytes big-endian into one value. Width must be at most 8, and the caller keeps p in
// bounds.
std::uint64_t read_be(const std::uint8_t* p, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | p[i];
    return value;
}

// Parses from the trailer inward: it validates the trailer, then follows references recursively
// from the top object. A reference is resolved through the offset table each time it is met, so an
// object shared by several containers is decoded again for each one and charged to budget_ each
// time.
class BinaryReader {
public:
    explicit BinaryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Result read() {
        // At least 41 bytes: the signature, one object byte and the trailer.
        if (bytes_.size() < kHeaderBytes + 1 + kTrailerBytes) {
            return fail("binary property list is too short");
        }
        const std::uint8_t* trailer = bytes_.data() + bytes_.size() - kTrailerBytes;
        // In the trailer, bytes 6 and 7 hold the two widths, bytes 8 to 15 the object count, bytes
        // 16 to 23 the top reference and bytes 24 to 31 the table offset.
        offset_width_ = trailer[6];
        ref_width_ = trailer[7];
        object_count_ = read_be(trailer + 8, 8);
        const std::uint64_t top = read_be(trailer + 16, 8);
        table_offset_ = read_be(trailer + 24, 8);
        const std::uint64_t table_room = bytes_.size() - kTrailerBytes;
        // The last test keeps the whole table of object_count_ entries between table_offset_ and
        // the trailer, using division so no product can overflow. Example: in a 100-byte body
        // table_room is 68, so a table at 60 with 2-byte offsets allows at most 4 objects.
        if (offset_width_ < 1 || offset_width_ > 8 || ref_width_ < 1 || ref_width_ > 8 || object_count_ == 0 ||
            top >= object_count_ || table_offset_ < kHeaderBytes || table_offset_ > table_room ||
            object_count_ > (table_room - table_offset_) / offset_width_) {
            return fail("binary property list trailer is invalid");
        }
        return read_object(top, 0);
    }

private:
    // Objects lie between the header and the offset table.
    bool within(std::uint64_t offset, std::uint64_t length) const {
        // Tests offset + length <= table_offset_ without forming the sum, so a huge length cannot
        // wrap around.
        return offset <= table_offset_ && length <= table_offset_ - offset;
    }

    Result read_object(std::uint64_t ref, std::size_t depth) {
        if (ref >= object_count_) {
            return fail("binary property list refers to a missing object");
        }
        // The trailer checks and ref < object_count_ keep this table entry inside the body.
        const std::uint64_t offset = read_be(bytes_.data() + table_offset_ + ref * offset_width_, offset_width_);
        // An offset below table_offset_ guarantees the marker byte exists. Each type reader bounds
        // its own content with within.
        if (offset < kHeaderBytes || offset >= table_offset_) {
            return fail("binary property list object offset is out of range");
        }
        const std::uint8_t marker = bytes_[offset];
        // The high nibble selects the type, and the low nibble is a size code or a count.
        const std::uint8_t info = marker & 0x0F;
        switch (marker >> 4) {
            case 0x0:
                // Markers 0x08 and 0x09 are false and true. Every other 0x0 marker falls through
                // to the unsupported-type failure.
                if (info == 0x8 || info == 0x9) {
                    if (auto taken = budget_.take(0); !taken) return std::unexpected(taken.error());
                    return PlistValue(info == 0x9);
                }
                break;
            case 0x1:
                return read_integer(offset, info);
            case 0x2:
                return read_real(offset, info);
            case 0x3:
                if (info == 0x3 && within(offset + 1, 8)) {
                    if (auto taken = budget_.take(0); !taken) return std::unexpected(taken.error());
                    return PlistValue(PlistDate{std::bit_cast<double>(read_be(&bytes_[offset + 1], 8))});
                }
                return fail("binary property list date is malformed");
            case 0x4:
            case 0x5:
            case 0x6:
                return read_bytes_or_text(offset, marker);
            case 0xA:
                return read_array(offset, info, depth);
            case 0xD:
                return read_dictionary(offset, info, depth);
            default:
                break;
        }
        return fail(fmt::format("binary property list object type 0x{:02x} is not supported", marker));
    }

    // info is the log2 of the width, so 0 to 4 mean 1, 2, 4, 8 or 16 bytes.
    Result read_integer(std::uint64_t offset, std::uint8_t info) {
        if (info > 4 || !within(offset + 1, std::uint64_t{1} << info)) {
            return fail("binary property list integer is malformed");
        }
        if (auto taken = budget_.take(0); !taken) return std::unexpected(taken.error());
        const std::uint8_t* p = &bytes_[offset + 1];
        switch (info) {
            case 3:  // eight bytes are signed
                // Example: eight 0xFF bytes read as -1.
                return PlistValue(static_cast<std::int64_t>(read_be(p, 8)));
            case 4: {  // sixteen bytes, signed: kept when the value fits 64 bits, signed or not
                const std::uint64_t high = read_be(p, 8);
                const std::uint64_t low = read_be(p + 8, 8);
                // A zero high half keeps low as unsigned, up to 2^64 - 1. An all-ones high half
                // with low's top bit set is the sign extension of a negative 64-bit value, so
                // sixteen 0xFF bytes give -1. Anything else needs more than 64 bits.
                if (high == 0) return PlistValue(low);
                if (high == ~std::uint64_t{0} && low >> 63 == 1) return PlistValue(static_cast<std::int64_t>(low));
                return fail("binary property list integer does not fit 64 bits");
            }
            default:  // one, two or four bytes are unsigned
                // Example: 0x11 0xFF 0xFF gives 65535.
                return PlistValue(read_be(p, std::size_t{1} << info));
        }
    }

    Result read_real(std::uint64_t offset, std::uint8_t info) {
        // info 2 is a four-byte float widened to double, and info 3 is an eight-byte double.
        if ((info != 2 && info != 3) || !within(offset + 1, std::uint64_t{1} << info)) {
            return fail("binary property list real is malformed");
        }
        if (auto taken = budget_.take(0); !taken) return std::unexpected(taken.error());
        const std::uint8_t* p = &bytes_[offset + 1];
        if (info == 2) {
            return PlistValue(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(read_be(p, 4)))));
        }
        return PlistValue(std::bit_cast<double>(read_be(p, 8)));
    }

    // The count in the marker's low half, or 0xF and then an integer object holding it.
    std::expected<std::pair<std::uint64_t, std::uint64_t>, PlistError> read_count(std::uint64_t offset,
                                                                                  std::uint8_t info) {
        // Returns the count and the offset of the first content byte. Example: 0x5F 0x10 0x14 is
        // ASCII text of 20 bytes whose content starts three bytes after the marker.
        if (info != 0xF) {
            return std::pair{std::uint64_t{info}, offset + 1};
        }
        if (!within(offset + 1, 1) || bytes_[offset + 1] >> 4 != 0x1 || (bytes_[offset + 1] & 0x0F) > 3) {
            return fail("binary property list count is malformed");
        }
        const std::size_t width = std::size_t{1} << (bytes_[offset + 1] & 0x0F);
        if (!within(offset + 2, width)) {
            return fail("binary property list count is malformed");
        }
        return std::pair{read_be(&bytes_[offset + 2], width), offset + 2 + width};
    }

    Result read_bytes_or_text(std::uint64_t offset, std::uint8_t marker) {
        auto count = read_count(offset, marker & 0x0F);
        if (!count) return std::unexpected(count.error());
        const auto [length, start] = *count;
        const bool utf16 = marker >> 4 == 0x6;
        // Bounding length by table_offset_ first keeps length * 2 here, and length * 3 in the
        // budget charge, from overflowing.
        if (length > table_offset_ || !within(start, utf16 ? length * 2 : length)) {
            return fail("binary property list object runs past its end");
        }
        // UTF-16 text takes at most 3 bytes of UTF-8 for each 2 bytes of input.
        if (auto taken = budget_.take(utf16 ? length * 3 : length); !taken) return std::unexpected(taken.error());
        const std::uint8_t* p = bytes_.data() + start;
        switch (marker >> 4) {
            case 0x4:
                return PlistValue(PlistData(p, p + length));
            case 0x5: {
                std::string text(reinterpret_cast<const char*>(p), length);
                // ASCII text admits no byte above 0x7F.
                if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
                    return fail("binary property list ASCII text holds a byte above 0x7F");
                }
                return PlistValue(std::move(text));
            }
            default: {
                std::vector<char16_t> units(length);
                for (std::size_t i = 0; i < length; ++i) units[i] = static_cast<char16_t>(read_be(p + 2 * i, 2));
                std::string text;
                if (!append_utf16_as_utf8(text, units)) {
                    return fail("binary property list UTF-16 text holds an unpaired surrogate");
                }
                return PlistValue(std::move(text));
            }
        }
    }

    std::expected<std::vector<std::uint64_t>, PlistError> read_refs(std::uint64_t start, std::uint64_t count) {
        // Because count <= table_offset_ and the width is at most 8, the product cannot overflow.
        // Reference values are checked later, in read_object.
        if (count > table_offset_ || !within(start, count * ref_width_)) {
            return fail("binary property list object runs past its end");
        }
        std::vector<std::uint64_t> refs(count);
        for (std::uint64_t i = 0; i < count; ++i) refs[i] = read_be(&bytes_[start + i * ref_width_], ref_width_);
        return refs;
    }

    Result read_array(std::uint64_t offset, std::uint8_t info, std::size_t depth) {
        // A container read at depth d counts as nesting level d + 1, so the top container checks 1
        // and its children are read at d + 1.
        if (auto deep = Budget::check_depth(depth + 1); !deep) return std::unexpected(deep.error());
        auto count = read_count(offset, info);
        if (!count) return std::unexpected(count.error());
        auto refs = read_refs(count->second, count->first);
        if (!refs) return std::unexpected(refs.error());
        // The container is charged as one value after its references are known to fit and before
        // its elements.
        if (auto taken = budget_.take(0); !taken) return std::unexpected(taken.error());
        PlistArray array;
        array.reserve(refs->size());
        for (std::uint64_t ref : *refs) {
            auto element = read_object(ref, depth + 1);
            if (!element) return element;
            array.push_back(std::move(*element));
        }
        return PlistValue(std::move(array));
    }

    Result read_dictionary(std::uint64_t offset, std::uint8_t info, std::size_t depth) {
        if (auto deep = Budget::check_depth(depth + 1); !deep) return std::unexpected(deep.error());
        auto count = read_count(offset, info);
        if (!count) return std::unexpected(count.error());
        // Checked before doubling, so count * 2 cannot overflow.
        if (count->first > table_offset_) {
            return fail("binary property list object runs past its end");
        }
        auto refs = read_refs(count->second, count->first * 2);  // the keys, then the values
        if (!refs) return std::unexpected(refs.error());
        if (auto taken = budget_.take(0); !taken) return std::unexpected(taken.error());
        const std::size_t n = count->first;
        std::vector<PlistEntry> entries;
        entries.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Each key is decoded through read_object, so shared, ASCII and UTF-16 keys all work.
            // A non-text key fails the whole read.
            auto key = read_object((*refs)[i], depth + 1);
            if (!key) return key;
            std::string* text = key->get_if<std::string>();
            if (text == nullptr) {
                return fail("binary property list dictionary key is not text");
            }
            auto value = read_object((*refs)[n + i], depth + 1);
            if (!value) return value;
            entries.push_back({std::move(*text), std::move(*value)});
        }
        // Repeated keys collapse here: the last value wins and the first position stays.
        return PlistValue(PlistDictionary(std::move(entries)));
    }

    // Views the caller's bytes, and budget_ covers one whole read.
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_width_ = 0;
    std::size_t ref_width_ = 0;
    std::uint64_t object_count_ = 0;
    std::uint64_t table_offset_ = 0;
    Budget budget_;
};

// The writer lays out one object per value, in depth-first order, the top dictionary first.
class BinaryWriter {
public:
    // Works in two passes. count walks the tree to check text and depth and to total the objects,
    // which fixes the reference width. emit then writes the objects, assigning ids in the same
    // depth-first order. Example: 300 objects give ids up to 299 and two-byte references.
    std::expected<std::vector<std::uint8_t>, PlistError> write(const PlistDictionary& top) {
        if (auto counted = count(top, 1); !counted) return std::unexpected(counted.error());
        ref_width_ = width_for(objects_ - 1);
        out_.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
        next_id_ = 0;
        emit(top);
        const std::uint64_t table_offset = out_.size();
        // Every object offset is below the table offset, so this width holds them all.
        const std::size_t offset_width = width_for(table_offset);
        for (std::uint64_t offset : offsets_) put_be(offset, offset_width);
        // Six zero bytes, then the widths, object count, top reference 0 and table offset, in the
        // positions the reader decodes.
        out_.insert(out_.end(), 6, 0);
        out_.push_back(static_cast<std::uint8_t>(offset_width));
        out_.push_back(static_cast<std::uint8_t>(ref_width_));
        put_be(objects_, 8);
        put_be(0, 8);  // the top object
        put_be(table_offset, 8);
        return std::move(out_);
    }

private:
    static std::size_t width_for(std::uint64_t value) {
        // Picks the smallest of 1, 2, 4 and 8 bytes that holds value. Example: 255 takes 1 and 256
        // takes 2.
        if (value < (1u << 8)) return 1;
        if (value < (1u << 16)) return 2;
        if (value < (std::uint64_t{1} << 32)) return 4;
        return 8;
    }

    void put_be(std::uint64_t value, std::size_t width) {
        for (std::size_t i = width; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }

    // Counts the objects and checks what the binary form cannot hold before anything is written.
    std::expected<void, PlistError> count(const PlistDictionary& dictionary, std::size_t depth) {
        // Depth here is the container's nesting level, the same number the reader checks for that
        // container. The writer therefore fails on exactly the nesting the reader refuses.
        if (auto deep = Budget::check_depth(depth); !deep) return deep;
        // The dictionary and each key count as one object apiece, and count(value) adds the
        // value's objects. This mirrors the order in which emit assigns ids, so objects_ equals
        // the number of ids used.
        ++objects_;
        for (const PlistEntry& entry : dictionary) {
            if (!text::is_valid_utf8(entry.key)) return fail("property list text is not valid UTF-8");
            ++objects_;
            if (auto counted = count(entry.value, depth); !counted) return counted;
        }
        return {};
    }

    std::expected<void, PlistError> count(const PlistValue& value, std::size_t depth) {
        // A nested dictionary sits one level deeper than its holder and counts itself as an
        // object.
        if (auto* dictionary = value.get_if<PlistDictionary>()) return count(*dictionary, depth + 1);
        ++objects_;
        if (auto* array = value.get_if<PlistArray>()) {
            if (auto deep = Budget::check_depth(depth + 1); !deep) return deep;
            for (const PlistValue& element : *array) {
                if (auto counted = count(element, depth + 1); !counted) return counted;
            }
        } else if (auto* text = value.get_if<std::string>(); text != nullptr && !text::is_valid_utf8(*text)) {
            return fail("property list text is not valid UTF-8");
        }
        return {};
    }

    // Writes the object with the next id (and the objects below it) and returns that id.
    std::uint64_t emit(const PlistDictionary& dictionary) {
        const std::uint64_t id = begin_object();
        const std::size_t n = dictionary.size();
        // The reference slots start after the marker byte and any count bytes. They are
        // zero-filled now and patched once each child's id is known, because children are written
        // after their parent.
        const std::size_t refs_at = out_.size() + 1 + count_bytes(n);
        put_marker(0xD, n);
        out_.resize(out_.size() + 2 * n * ref_width_);
        std::size_t i = 0;
        for (const PlistEntry& entry : dictionary) {
            const std::uint64_t key = emit_text(entry.key);
            const std::uint64_t value = emit(entry.value);
            patch_ref(refs_at + i * ref_width_, key);
            // Keys fill the first n slots and values the next n, the layout read_dictionary
            // expects.
            patch_ref(refs_at + (n + i) * ref_width_, value);
            ++i;
        }
        return id;
    }

    std::uint64_t emit(const PlistValue& value) {
        // Dispatches on the held kind to the matching emit_one overload.
        return std::visit([this](const auto& v) { return emit_one(v); }, value.variant());
    }

    std::uint64_t emit_one(const PlistDictionary& dictionary) { return emit(dictionary); }

    std::uint64_t emit_one(const PlistArray& array) {
        const std::uint64_t id = begin_object();
        const std::size_t refs_at = out_.size() + 1 + count_bytes(array.size());
        put_marker(0xA, array.size());
        out_.resize(out_.size() + array.size() * ref_width_);
        for (std::size_t i = 0; i < array.size(); ++i) patch_ref(refs_at + i * ref_width_, emit(array[i]));
        return id;
    }

    std::uint64_t emit_one(bool value) {
        const std::uint64_t id = begin_object();
        out_.push_back(value ? 0x09 : 0x08);
        return id;
    }

    std::uint64_t emit_one(const PlistInteger& value) {
        const std::uint64_t id = begin_object();
        const std::uint64_t bits = value.bits();
        if (value.is_negative()) {
            out_.push_back(0x13);
            put_be(bits, 8);
        } else if (bits >> 63 != 0) {  // 2^63 and above need the sixteen-byte form to stay positive
            out_.push_back(0x14);
            put_be(0, 8);
            put_be(bits, 8);
        } else {
            // The reader treats widths 1, 2 and 4 as unsigned and 8 as signed, which holds below
            // 2^63. The marker's low nibble is the log2 of the width. Example: 300 becomes 0x11
            // 0x01 0x2C.
            const std::size_t width = bits >> 32 != 0 ? 8 : width_for(bits);
            out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
            put_be(bits, width);
        }
        return id;
    }

    std::uint64_t emit_one(double value) {
        const std::uint64_t id = begin_object();
        out_.push_back(0x23);
        put_be(std::bit_cast<std::uint64_t>(value), 8);
        return id;
    }

    std::uint64_t emit_one(const PlistDate& value) {
        const std::uint64_t id = begin_object();
        out_.push_back(0x33);
        put_be(std::bit_cast<std::uint64_t>(value.seconds_since_2001), 8);
        return id;
    }

    std::uint64_t emit_one(const PlistData& value) {
        const std::uint64_t id = begin_object();
        put_marker(0x4, value.size());
        out_.insert(out_.end(), value.begin(), value.end());
        return id;
    }

    std::uint64_t emit_one(const std::string& value) { return emit_text(value); }

    // ASCII text as bytes, any other as UTF-16 big-endian code units.
    std::uint64_t emit_text(std::string_view value) {
        const std::uint64_t id = begin_object();
        // Pure ASCII is written as bytes with a byte count. Other text is written with a count of
        // UTF-16 units.
        if (std::ranges::none_of(value, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            put_marker(0x5, value.size());
            out_.insert(out_.end(), value.begin(), value.end());
            return id;
        }
        std::vector<char16_t> units;
        for (std::size_t at = 0, length = 0; at < value.size(); at += length) {
            // Dereferencing is sound only because count checked every key and string value as
            // valid UTF-8.
            const char32_t c = *text::decode_utf8_at(value, at, length);  // checked while counting
            if (c >= 0x10000) {
                // A code point above 0xFFFF becomes a surrogate pair, adding two units to the
                // count. Example: U+1F600 becomes 0xD83D 0xDE00.
                units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
                units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            } else {
                units.push_back(static_cast<char16_t>(c));
            }
        }
        put_marker(0x6, units.size());
        for (char16_t unit : units) put_be(unit, 2);
        return id;
    }

    std::uint64_t begin_object() {
        // The id is the index into offsets_, so offsets_ becomes the offset table that write
        // appends.
        offsets_.push_back(out_.size());
        return next_id_++;
    }

    // Counts of 15 or more need an integer marker byte plus the count bytes, exactly as put_marker
    // writes them.
    static std::size_t count_bytes(std::size_t count) { return count < 15 ? 0 : 1 + width_for(count); }

    void put_marker(std::uint8_t type, std::size_t count) {
        if (count < 15) {
            out_.push_back(static_cast<std::uint8_t>(type << 4 | count));
            return;
        }
        // Example: a count of 20 becomes the type nibble with 0xF, then 0x10 and 0x14, which
        // read_count decodes back to 20.
        out_.push_back(static_cast<std::uint8_t>(type << 4 | 0xF));
        const std::size_t width = width_for(count);
        out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
        put_be(count, width);
    }

    void patch_ref(std::size_t at, std::uint64_t id) {
        for (std::size_t i = 0; i < ref_width_; ++i) {
            out_[at + i] = static_cast<std::uint8_t>(id >> (8 * (ref_width_ - 1 - i)));
        }
    }

    std::vector<std::uint8_t> out_;
    std::vector<std::uint64_t> offsets_;
    std::uint64_t objects_ = 0;
    std::uint64_t next_id_ = 0;
    std::size_t ref_width_ = 1;
};

}  // namespace

// A fresh reader per call gives each read its own budget.
Result read_binary(std::span<const std::uint8_t> bytes) { return BinaryReader(bytes).read(); }

}  // namespace plist_detail

std::expected<std::vector<std::uint8_t>, PlistError> encode_binary_plist(const PlistDictionary& dictionary) {
    return plist_detail::BinaryWriter().write(dictionary);
}

}  // namespace kestrovane::protocol
