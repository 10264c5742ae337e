/*
 * Tests the property list code end to end. read_plist takes a binary, XML or old-style text body
 * and yields a PlistValue; decode_plist_dictionary also requires the top value to be a dictionary;
 * encode_binary_plist writes a dictionary back to the binary form. Hand-built binary bodies reach
 * cases a writer would not produce, such as shared and self references, long counts and broken
 * trailers. The reader's bounds are checked through their messages: 128 levels of nesting, 65536
 * values, and 33554432 bytes of text and data, with both counts growing again each time a shared
 * object is reached.
 */
#include "core/protocol/plist.hpp"

#include "core/protocol/tests/hex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace kestrovane::protocol {
namespace {

using testing::from_hex;

// Views the characters of text as bytes without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lays out a binary property list from its objects' encodings: 1-byte references unless wider
// ones are asked for, offsets as wide as they need.
std::vector<std::uint8_t> binary_plist(const std::vector<std::vector<std::uint8_t>>& objects, std::uint64_t top = 0,
                                       std::uint8_t ref_width = 1) {
    std::vector<std::uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    const std::uint64_t table = out.size();
    auto put = [&](std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    // Every object starts before the offset table, so a width chosen from the table's own position
    // fits all offsets: 1 byte below 256, otherwise 4.
    const int offset_width = table < 256 ? 1 : 4;
    for (std::uint64_t offset : offsets) put(offset, offset_width);
    // A 32-byte trailer closes the body: six unused zero bytes, the offset and reference widths,
    // then the object count, the top object's index and the offset table's position, each as 8
    // big-endian bytes.
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offset_width));
    out.push_back(ref_width);
    put(objects.size(), 8);
    put(top, 8);
    put(table, 8);
    return out;
}

// An array or dictionary marker with its count, then the references.
std::vector<std::uint8_t> container(std::uint8_t type, std::size_t count, const std::vector<std::uint64_t>& refs,
                                    std::uint8_t ref_width = 1) {
    std::vector<std::uint8_t> out;
    // The low nibble holds counts up to 14. A count of 15 or more puts 0xF there and is followed
    // by an integer object, marker 0x12 for four big-endian bytes, holding the count.
    if (count < 15) {
        out.push_back(static_cast<std::uint8_t>(type << 4 | count));
    } else {
        out = {static_cast<std::uint8_t>(type << 4 | 0xF), 0x12, static_cast<std::uint8_t>(count >> 24),
               static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 8),
               static_cast<std::uint8_t>(count)};
    }
    for (std::uint64_t ref : refs) {
        for (int i = ref_width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(ref >> (8 * i)));
    }
    return out;
}

std::vector<std::uint8_t> ascii(std::string_view text) {
    // For short ASCII text only: the length sits in the marker's low nibble, so the text must be
    // under 15 bytes.
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(0x50 | text.size())};
    for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

PlistError unreadable(std::span<const std::uint8_t> body) {
    auto value = read_plist(body);
    EXPECT_FALSE(value.has_value());
    // A body that reads after all yields an empty PlistError, so the caller's message comparison
    // fails as well.
    return value ? PlistError{} : value.error();
}

// Written by an independent implementation (Python's plistlib), with shared keys and values.
const char* const kForeignSetup =
    "62706c6973743030dd0102030405060708090a0b0c0d0e0f101112131415161718191f5f1018697353637265656e4d6972726f72"
    "696e6753657373696f6e5a74696d696e67506f727454656b6579536569765f101273747265616d436f6e6e656374696f6e4944"
    "53626967536e656755726174696f546e616d656400630061006600e9547768656e5773747265616d7354747970650911d0274f"
    "1048000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30"
    "3132333435363738393a3b3c3d3e3f40414243444546474f1010101112131415161718191a1b1c1d1e1f13bb21d6ca09806b88"
    "140000000000000000ffffffffffffffff13ffffffffffffffff233fe00000000000005f10104c6976696e6720526f6f6d2069"
    "5061646a006e006100ef00760065002026150020d83dde003341c5f45cac800000a21a1dd20d051b1c106e137d39750f44ebff"
    "ffd20d1e1f205263741060100800080023003e0049004e00520067006b006f0075007a00830088009000950096009900e400f7"
    "01000111011a01230136014b01540157015c015e0167016c016f01710000000000000201000000000000002100000000000000"
    "000000000000000173";

PlistDictionary foreign_setup_expected() {
    PlistData ekey(72), eiv(16);
    // ekey holds the bytes 0 to 71 and eiv the bytes 16 to 31.
    for (std::size_t i = 0; i < ekey.size(); ++i) ekey[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < eiv.size(); ++i) eiv[i] = static_cast<std::uint8_t>(16 + i);
    return PlistDictionary({
        {"isScreenMirroringSession", true},
        {"timingPort", 53287},
        {"ekey", ekey},
        {"eiv", eiv},
        {"streamConnectionID", std::int64_t{-4962449151154427000}},
        {"big", std::uint64_t{18446744073709551615u}},
        {"neg", -1},
        {"ratio", 0.5},
        {"name", "Living Room iPad"},
        {"caf\xC3\xA9", "na\xC3\xAFve \xE2\x98\x95 \xF0\x9F\x98\x80"},
        {"when", PlistDate{736672089.0}},
        {"streams", PlistArray{PlistDictionary({{"type", 110}, {"streamConnectionID", std::int64_t{9023372036854775807}}}),
                               PlistDictionary({{"type", 96}, {"ct", 8}})}},
        {"type", 96},
    });
}

TEST(PlistReader, ReadsABinaryBodyOfAnotherWriter) {
    auto value = read_plist(from_hex(kForeignSetup));
    ASSERT_TRUE(value.has_value()) << value.error().message;
    // A top value that is not a dictionary compares as an empty dictionary, so the test fails by
    // mismatch rather than by dereferencing null.
    EXPECT_EQ(value->get_if<PlistDictionary>() ? *value->get_if<PlistDictionary>() : PlistDictionary(),
              foreign_setup_expected());
}

TEST(PlistReader, IntegersKeepTheirSixtyFourBits) {
    auto dictionary = decode_plist_dictionary(from_hex(kForeignSetup));
    ASSERT_TRUE(dictionary.has_value());
    // An unsigned 2^64 - 1 sent in the signed eight-byte form reads as -1 with all 64 bits.
    const PlistInteger* negative = dictionary->find("neg")->get_if<PlistInteger>();
    ASSERT_NE(negative, nullptr);
    EXPECT_EQ(negative->to_i64(), -1);
    EXPECT_EQ(negative->bits(), 18446744073709551615u);
    // The sixteen-byte form holds it as a positive value outside the signed range.
    const PlistInteger* big = dictionary->find("big")->get_if<PlistInteger>();
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(big->is_negative());
    EXPECT_EQ(big->to_i64(), std::nullopt);
    EXPECT_EQ(big->bits(), 18446744073709551615u);
    const PlistInteger* id = dictionary->find("streamConnectionID")->get_if<PlistInteger>();
    // A negative signed value keeps its two's complement bits.
    EXPECT_EQ(id->bits(), static_cast<std::uint64_t>(std::int64_t{-4962449151154427000}));
}

PlistDictionary every_kind() {
    PlistArray many;  // more than 256 objects: two-byte references
    for (int i = 0; i < 300; ++i) many.emplace_back(i * 1000);
    PlistDictionary wide;  // fifteen entries and more take the long count form
    for (int i = 0; i < 20; ++i) wide.set("key" + std::to_string(i), i % 2 == 0);
    // The integers sit on either side of each width boundary: 255 and 256, 65536, 2^32, and the
    // signed and unsigned extremes.
    return PlistDictionary({
        {"small", 0},
        {"byte", 255},
        {"two", 256},
        {"four", 65536},
        {"eight", std::int64_t{1} << 32},
        {"min", INT64_MIN},
        {"unsigned", std::uint64_t{1} << 63},
        {"max", UINT64_MAX},
        {"minus", -2},
        {"real", -1.25e300},
        {"date", PlistDate{-3.5}},
        {"yes", true},
        {"no", false},
        {"empty text", ""},
        {"long text", "a text longer than fifteen bytes"},
        {"unicode \xE2\x98\x95", "\xF0\x9F\x98\x80 and \xC3\xA9"},
        {"data", PlistData(40, 0xAB)},
        {"no data", PlistData{}},
        {"many", many},
        {"wide", wide},
        {"nested", PlistArray{PlistArray{PlistDictionary()}, PlistArray{}}},
    });
}

TEST(PlistWriter, RoundTripsThroughTheReader) {
    const PlistDictionary original = every_kind();
    auto bytes = encode_binary_plist(original);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    auto back = decode_plist_dictionary(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().reader_error.message;
    EXPECT_EQ(*back, original);
    // The keys keep the order they were inserted in.
    std::vector<std::string> keys;
    for (const auto& entry : *back) keys.push_back(entry.key);
    EXPECT_EQ(keys.front(), "small");
    EXPECT_EQ(keys.back(), "nested");

    // Reading the foreign body, writing it and reading it again must give the expected dictionary
    // unchanged.
    auto foreign = decode_plist_dictionary(from_hex(kForeignSetup));
    ASSERT_TRUE(foreign.has_value());
    auto rewritten = encode_binary_plist(*foreign);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(decode_plist_dictionary(*rewritten), foreign_setup_expected());
}

TEST(PlistWriter, WritesTheSmallestForms) {
    auto bytes = encode_binary_plist(PlistDictionary({{"a", 1}}));
    ASSERT_TRUE(bytes.has_value());
    // Dictionary, key, value; one-byte references and offsets; top object 0.
    EXPECT_EQ(testing::to_hex(*bytes),
              "62706c6973743030"
              "d10102" "5161" "1001"
              "080b0d"
              "000000000000" "0101" "0000000000000003" "0000000000000000" "000000000000000f");
}

TEST(PlistWriter, RefusesWhatCannotBeReadBack) {
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
    auto invalid = encode_binary_plist(PlistDictionary({{"name", std::string("\xC3\x28")}}));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().message, "property list text is not valid UTF-8");

    // nested(n) wraps n arrays in the top dictionary, n + 1 levels in all, so n = kPlistMaxDepth -
    // 1 is the deepest the writer accepts.
    auto nested = [](std::size_t arrays) {
        PlistValue value = PlistArray{};
        for (std::size_t i = 1; i < arrays; ++i) value = PlistArray{value};
        return PlistDictionary{{"deep", value}};
    };
    EXPECT_TRUE(encode_binary_plist(nested(kPlistMaxDepth - 1)).has_value());  // and the top dictionary
    auto too_deep = encode_binary_plist(nested(kPlistMaxDepth));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().message, "property list nests deeper than 128 levels");
}

// A chain of arrays, each holding the next: nesting as deep as the chain is long.
std::vector<std::uint8_t> nested_arrays(std::uint32_t depth) {
    std::vector<std::uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    auto put = [&](std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    // Object i is the 5-byte array 0xA1 holding a 4-byte reference to object i + 1, and it starts
    // at offset 8 + 5i. The last object is the empty array 0xA0. References and offsets are 4
    // bytes wide, and object 0 is the top.
    for (std::uint32_t i = 1; i < depth; ++i) {
        out.push_back(0xA1);
        put(i, 4);
    }
    out.push_back(0xA0);
    const std::uint64_t table = out.size();
    for (std::uint32_t i = 0; i < depth; ++i) put(8 + 5 * i, 4);
    out.insert(out.end(), 6, 0);
    out.push_back(4);
    out.push_back(4);
    put(depth, 8);
    put(0, 8);
    put(table, 8);
    return out;
}

TEST(PlistReader, BoundsNesting) {
    // kPlistMaxDepth nested arrays is the deepest body accepted; one array more is refused.
    EXPECT_TRUE(read_plist(nested_arrays(kPlistMaxDepth)).has_value());
    EXPECT_EQ(unreadable(nested_arrays(kPlistMaxDepth + 1)).message, "property list nests deeper than 128 levels");
    // Deep enough to overflow the stack of a reader that does not count.
    EXPECT_EQ(unreadable(nested_arrays(200000)).message, "property list nests deeper than 128 levels");
    // An array that holds itself.
    EXPECT_EQ(unreadable(binary_plist({container(0xA, 1, {0})})).message, "property list nests deeper than 128 levels");
}

TEST(PlistReader, CountsValuesReachedAgainThroughSharedReferences) {
    // Twenty arrays of eight references to the next: 8^20 values once expanded, in 242 bytes.
    std::vector<std::vector<std::uint8_t>> objects;
    for (std::uint64_t i = 0; i < 20; ++i) objects.push_back(container(0xA, 8, std::vector<std::uint64_t>(8, i + 1)));
    objects.push_back({0x09});
    const auto bomb = binary_plist(objects);
    // 242 = 8 magic bytes, 20 arrays of one marker byte and 8 references each, the one-byte true,
    // 21 one-byte offsets and the 32-byte trailer.
    EXPECT_EQ(bomb.size(), 242u);
    EXPECT_EQ(unreadable(bomb).message, "property list holds more than 65536 values");

    // 64 KiB of data referenced 600 times.
    std::vector<std::uint8_t> data = {0x4F, 0x12, 0x00, 0x01, 0x00, 0x00};
    data.resize(data.size() + (1 << 16), 0x55);
    const auto shared = binary_plist({container(0xA, 600, std::vector<std::uint64_t>(600, 1), 1), data});
    EXPECT_EQ(unreadable(shared).message, "property list holds more than 33554432 bytes of text and data");

    // Sharing within the bounds is read in full.
    auto fine = read_plist(binary_plist({container(0xA, 3, {1, 1, 1}), ascii("same")}));
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(*fine, PlistValue(PlistArray{"same", "same", "same"}));
}

TEST(PlistReader, RefusesMalformedBinaryBodies) {
    auto valid = binary_plist({container(0xD, 1, {1, 2}), ascii("k"), {0x10, 0x05}});
    auto truncated_table = valid;
    // The last trailer byte is the low byte of the offset table's position. Moving it 4 bytes on
    // leaves too little room for the 3 one-byte offsets before the trailer.
    truncated_table[truncated_table.size() - 1] += 4;  // the table would overlap the trailer
    auto zero_objects = valid;
    // valid.size() - 17 is the last byte of the 8-byte object count, which lies 24 to 17 bytes
    // from the end; zeroing it turns the count 3 into 0.
    zero_objects[valid.size() - 17] = 0;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> body;
        const char* error;
    };
    // A marker's high nibble is the type and its low nibble a size. 0x14 is an integer of 2^4 = 16
    // bytes, here holding 2^64; 0x15 would be one of 2^5 = 32 bytes. 0x5F 0x10 0x40 declares 64
    // bytes of text with only one present. 0x4F 0x13 declares data of 2^64 - 1 bytes. 0x61 0xD8
    // 0x00 is one UTF-16 unit, a lone high surrogate.
    const Case cases[] = {
        {"too short", from_hex("62706c697374303008"), "binary property list is too short"},
        {"table past the trailer", truncated_table, "binary property list trailer is invalid"},
        {"no objects", zero_objects, "binary property list trailer is invalid"},
        {"missing object", binary_plist({container(0xA, 1, {7})}), "binary property list refers to a missing object"},
        {"key not text", binary_plist({container(0xD, 1, {1, 1}), {0x10, 0x05}}),
         "binary property list dictionary key is not text"},
        {"unsupported marker", binary_plist({{0x80, 0x01}}), "binary property list object type 0x80 is not supported"},
        {"null", binary_plist({{0x00}}), "binary property list object type 0x00 is not supported"},
        {"byte above 0x7f", binary_plist({{0x51, 0xC3}}), "binary property list ASCII text holds a byte above 0x7F"},
        {"lone surrogate", binary_plist({{0x61, 0xD8, 0x00}}),
         "binary property list UTF-16 text holds an unpaired surrogate"},
        {"integer past 64 bits",
         binary_plist({from_hex("14 0000000000000001 0000000000000000")}),
         "binary property list integer does not fit 64 bits"},
        {"integer of 32 bytes", binary_plist({{0x15, 0x00}}), "binary property list integer is malformed"},
        {"text runs past its end", binary_plist({{0x5F, 0x10, 0x40, 'a'}}),
         "binary property list object runs past its end"},
        {"array runs past its end", binary_plist({container(0xA, 14, {})}),
         "binary property list object runs past its end"},
        {"huge count", binary_plist({from_hex("4f13ffffffffffffffff")}),
         "binary property list object runs past its end"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unreadable(c.body).message, c.error) << c.name;
    }
}

TEST(PlistDictionary, ARepeatedKeyKeepsItsPlaceAndTakesTheLaterValue) {
    // A dictionary lists all its key references first, then all its value references: keys 1, 2, 1
    // pair with values 3, 4, 5, so a is given 1 and then 3.
    auto body = binary_plist(
        {container(0xD, 3, {1, 2, 1, 3, 4, 5}), ascii("a"), ascii("b"), {0x10, 0x01}, {0x10, 0x02}, {0x10, 0x03}});
    auto dictionary = decode_plist_dictionary(body);
    ASSERT_TRUE(dictionary.has_value());
    EXPECT_EQ(*dictionary, PlistDictionary({{"a", 3}, {"b", 2}}));

    std::vector<PlistEntry> many;  // enough keys to be sorted rather than compared pairwise
    // Entries 30 to 39 repeat the keys k0 to k9. This leaves 30 keys in first-seen order, with k0
    // holding 30 and k10 keeping its only value, 10.
    for (int i = 0; i < 40; ++i) many.push_back({"k" + std::to_string(i % 30), i});
    PlistDictionary merged(many);
    ASSERT_EQ(merged.size(), 30u);
    EXPECT_EQ(merged.begin()->key, "k0");
    EXPECT_EQ(*merged.find("k0"), PlistValue(30));
    EXPECT_EQ(*merged.find("k10"), PlistValue(10));

    PlistDictionary built({{"x", 1}, {"y", 2}});
    // set replaces an existing key's value where it stands and appends a new key at the end.
    built.set("x", "one");
    built.set("z", 3);
    EXPECT_EQ(built, PlistDictionary({{"x", "one"}, {"y", 2}, {"z", 3}}));
}

// The same dictionary in the three forms; the OpenStep form has texts, data, arrays and
// dictionaries only.
PlistDictionary text_only() {
    return PlistDictionary({
        {"name", "Living Room iPad"},
        {"deviceName", "Kestrovane \xE2\x98\x95"},
        {"streams", PlistArray{PlistDictionary({{"kind", "audio"}}), PlistDictionary({{"kind", "video"}})}},
        {"ekey", PlistData{0x01, 0x02, 0x03, 0xFE}},
        {"note", "a \"quoted\" <text> & more"},
        {"empty", PlistDictionary()},
    });
}

// Covers a comment, a DOCTYPE, a character reference, CDATA, base64 surrounded by whitespace and
// an empty <dict/>, all of which must read as text_only().
const char* const kXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- a comment -->
<dict>
	<key>name</key>
	<string>Living Room iPad</string>
	<key>deviceName</key>
	<string>Kestrovane &#x2615;</string>
	<key>streams</key>
	<array>
		<dict><key>kind</key><string>audio</string></dict>
		<dict><key>kind</key><string><![CDATA[video]]></string></dict>
	</array>
	<key>ekey</key>
	<data>
	AQID/g==
	</data>
	<key>note</key>
	<string>a "quoted" &lt;text&gt; &amp; more</string>
	<key>empty</key>
	<dict/>
</dict>
</plist>
)";

// Covers comments of both kinds, unquoted, double-quoted and single-quoted text, a \U escape, hex
// data with a space, and a trailing comma in an array.
const char* const kOpenStep = R"(// the same, in the old text form
{
    name = "Living Room iPad";
    deviceName = "Kestrovane \U2615";
    streams = ( { kind = audio; }, { kind = 'video'; }, );  /* a trailing comma is allowed */
    ekey = <010203 fe>;
    note = "a \"quoted\" <text> & more";
    empty = {};
})";

TEST(PlistReader, TheThreeFormsReadAlike) {
    // The binary body comes from the writer, while the XML and text bodies are written out by
    // hand.
    auto binary = encode_binary_plist(text_only());
    ASSERT_TRUE(binary.has_value());
    for (std::span<const std::uint8_t> body : {std::span<const std::uint8_t>(*binary), bytes_of(kXml), bytes_of(kOpenStep)}) {
        auto dictionary = decode_plist_dictionary(body);
        ASSERT_TRUE(dictionary.has_value()) << dictionary.error().reader_error.message;
        EXPECT_EQ(*dictionary, text_only());
    }
}

TEST(PlistReader, XmlKinds) {
    // Integers may carry spaces and a '+' and range from INT64_MIN to UINT64_MAX. Dates become
    // seconds from a reference moment: the first date lies one day and one second after it, 86401,
    // and the second lies 978307200 seconds before it.
    const char* xml = R"(<plist><array>
        <integer> -9223372036854775808 </integer><integer>18446744073709551615</integer><integer>+7</integer>
        <real>2.5e3</real><real>-inf</real><true/><false></false>
        <date>2001-01-02T00:00:01Z</date><date>1970-01-01T00:00:00Z</date>
        <string/><string>&#233;&#x1F600;</string><data></data>
        </array></plist>)";
    auto value = read_plist(bytes_of(xml));
    ASSERT_TRUE(value.has_value()) << value.error().message;
    const PlistArray expected = {INT64_MIN, UINT64_MAX, 7, 2500.0, -INFINITY, true, false,
                                 PlistDate{86401}, PlistDate{-978307200}, "", "\xC3\xA9\xF0\x9F\x98\x80", PlistData{}};
    EXPECT_EQ(*value, PlistValue(expected));
}

TEST(PlistReader, RefusesMalformedTextBodies) {
    struct Case {
        const char* body;
        const char* error;
    };
    // 18446744073709551616 and -9223372036854775809 are each one past an end of the accepted
    // integer range. Bodies whose messages name the text property list were handled by the
    // old-style reader, including "<0a1>", which reads as text-form data.
    const Case cases[] = {
        {"<plist><dict><key>a</key></dict></plist>", "XML property list expected an element"},
        {"<plist><string>a</strin></plist>", "XML property list expected </string>"},
        {"<plist><dict><string>a</string></dict></plist>", "XML property list dictionary expected <key>"},
        {"<plist><integer>1.5</integer></plist>", "XML property list integer is malformed"},
        {"<plist><integer>18446744073709551616</integer></plist>", "XML property list integer is malformed"},
        {"<plist><integer>-9223372036854775809</integer></plist>", "XML property list integer is malformed"},
        {"<plist><date>2024-13-01T00:00:00Z</date></plist>", "XML property list date is malformed"},
        {"<plist><data>AQ=</data></plist>", "XML property list data is not base64: Invalid padding"},
        {"<plist><set/></plist>", "XML property list element <set> is not a value"},
        {"<plist><string>a &bogus; b</string></plist>", "XML property list has a malformed entity"},
        {"<plist><string>a</string></plist>trailing", "XML property list has content after its root element"},
        {"<plist/>", "XML property list has no <plist> root element"},
        {"<?xml version=\"1.0\"?><dict/>", "XML property list has no <plist> root element"},
        {"<plist><string><b>bold</b></string></plist>", "XML property list expected </string>"},
        {"<plist><true>yes</true></plist>", "XML property list boolean has content"},
        {"{ a = b }", "text property list expected ';'"},
        {"{ a b; }", "text property list expected '='"},
        {"( a b )", "text property list expected ',' or ')'"},
        {"<0a1>", "text property list data has an odd number of digits"},
        {"\"open", "text property list has an unclosed quoted text"},
        {"\"\\UD800\"", "text property list has an unpaired surrogate escape"},
        {"a b", "text property list has content after its value"},
        {"", "property list is empty"},
        {"  \n", "property list is empty"},
        {"\xFF\xFE", "text property list is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unreadable(bytes_of(c.body)).message, c.error) << c.body;
    }
}

TEST(DecodePlistDictionary, TellsUnreadableFromNotADictionary) {
    // An empty array is a readable top value, so the error is NotDictionary; bodies that do not
    // read at all are Unreadable and carry the reader's message.
    auto array = decode_plist_dictionary(bytes_of("<plist><array/></plist>"));
    ASSERT_FALSE(array.has_value());
    EXPECT_EQ(array.error().kind, PlistBodyError::Kind::NotDictionary);

    for (std::string_view body : {std::string_view(""), std::string_view("\x01\x02garbage\x7f", 11),
                                  std::string_view("bplist00 truncated")}) {
        auto result = decode_plist_dictionary(bytes_of(body));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, PlistBodyError::Kind::Unreadable);
        EXPECT_FALSE(result.error().reader_error.message.empty());
    }
}

}  // namespace
}  // namespace kestrovane::protocol
