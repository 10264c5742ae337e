/*
 * Checks a JSON reader that fills a record from a table of typed fields. `read_document` reads a
 * whole text through a reader function, and `read_fields` accepts either an object keyed by field
 * name or an array in field order. Each error yields text naming the problem with a line and
 * column. The tests pin exact error texts, the accepted forms including dropped unknown members, a
 * nesting cap, unit variants read as an index, and short arrays filled from defaults.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>

namespace kestrovane::json {
namespace {

// A record with one field of each kind the reader offers.
struct Sample {
    std::uint64_t id = 0;
    std::string title;
    std::optional<std::string> note;
    bool flag = false;
};

Result<Sample> read_sample(Reader& reader) {
    // The table is built once. Its order gives each field's position in the array form, and `flag`
    // defaults to false when absent.
    static const std::array<Field<Sample>, 4> fields{
        u64_field("id", &Sample::id),
        string_field("title", &Sample::title),
        optional_string_field("note", &Sample::note),
        bool_field("flag", &Sample::flag, false),
    };
    // The two names appear in the wrong-type and wrong-length error texts. With
    // ShortArray::Refused, an array shorter than four elements is refused.
    return read_fields(reader, "struct Sample", "struct Sample with 4 elements", fields, Sample{}, ShortArray::Refused);
}

// Each result is collapsed to "ok" or to its error text, so every case compares as a single
// string.
std::string error_of(std::string_view text) {
    const auto result = read_document<Sample>(text, read_sample);
    return result ? std::string("ok") : result.error().text();
}

TEST(JsonReader, RefusalsNameWhatAndWhere) {
    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{\"id\":1,\"title\":\"a\"}", "expected value at line 1 column 1"},
        {"{\"id\":1,\"title\":\"a\"} x", "trailing characters at line 1 column 22"},
        {"{\"id\":1,\"title\":\"a\"}{}", "trailing characters at line 1 column 21"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
        {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
        {"[]", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
        {"[1,\"a\"]", "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
        {"[1,\"a\",null,true,5]", "trailing characters at line 1 column 18"},
        {"{\"id\":1}", "missing field `title` at line 1 column 8"},
        {"{\"title\":\"a\"}", "missing field `id` at line 1 column 13"},
        {"{\"id\":1,\"id\":1,\"title\":\"a\"}", "duplicate field `id` at line 1 column 12"},
        {"{\"id\":-1,\"title\":\"a\"}", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
        {"{\"id\":1.5,\"title\":\"a\"}", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
        {"{\"id\":1e2,\"title\":\"a\"}", "invalid type: floating point `100.0`, expected u64 at line 1 column 9"},
        {"{\"id\":18446744073709551616}",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
        {"{\"id\":-0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
        {"{\"id\":1e400}", "number out of range at line 1 column 11"},
        {"{\"id\":\"1\"}", "invalid type: string \"1\", expected u64 at line 1 column 9"},
        {"{\"id\":01}", "invalid number at line 1 column 8"},
        {"{\"id\":1.}", "invalid number at line 1 column 9"},
        {"{\"id\":-}", "invalid number at line 1 column 8"},
        {"{\"id\":1,\"title\":null}", "invalid type: null, expected a string at line 1 column 20"},
        {"{\"id\":1,\"title\":[\"a\"]}", "invalid type: sequence, expected a string at line 1 column 16"},
        {"{\"id\":1,\"title\":\"a\",\"note\":3}", "invalid type: integer `3`, expected a string at line 1 column 28"},
        {"{\"id\":1,\"title\":\"a\",\"flag\":null}", "invalid type: null, expected a boolean at line 1 column 31"},
        {"{\"id\":1,\"title\":\"a\",\"flag\":\"true\"}",
         "invalid type: string \"true\", expected a boolean at line 1 column 33"},
        {"{\n  \"id\": 1,\n  \"title\": 2\n}", "invalid type: integer `2`, expected a string at line 3 column 12"},
        {"{\"id\":1,\"title\":\"a\",", "EOF while parsing a value at line 1 column 20"},
        {"{\"id\":1,\"title\":\"a\"", "EOF while parsing an object at line 1 column 19"},
        {"{\"id\":1,}", "trailing comma at line 1 column 9"},
        {"{\"id\" 1}", "expected `:` at line 1 column 7"},
        {"{\"id\":1 \"title\":\"a\"}", "expected `,` or `}` at line 1 column 9"},
        {"{id:1}", "key must be a string at line 1 column 2"},
        {"{\"id\":1,\"x\":[1 2]}", "expected `,` or `]` at line 1 column 16"},
        {"{\"id\":1,\"x\":[1,]}", "trailing comma at line 1 column 16"},
        {"{\"id\":1,\"x\":tru}", "expected ident at line 1 column 16"},
        {"{\"id\":1,\"x\":nul", "EOF while parsing a value at line 1 column 15"},
        {"{\"id\":1,\"title\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
        {"{\"id\":1,\"title\":\"a\\x\"}", "invalid escape at line 1 column 20"},
        {"{\"id\":1,\"title\":\"\\u12G4\"}", "invalid escape at line 1 column 23"},
        {"{\"id\":1,\"title\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 23"},
        {"{\"id\":1,\"title\":\"\\ud800x\"}", "unexpected end of hex escape at line 1 column 24"},
        {"{\"id\":1,\"title\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 29"},
        {"{\"id\":1,\"title\":\"ab", "EOF while parsing a string at line 1 column 19"},
        {"{\"id\":1,\"title\":\"\xff\"}", "invalid unicode code point at line 1 column 19"},
        {"{\"id\":1,\"x\":\"\xc3\"}", "invalid unicode code point at line 1 column 15"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;
}

// Unknown members are skipped whatever they contain, including nested values and 1e400. Keys match
// case-sensitively, so "Title" is dropped. A null `note` gives nullopt. Escapes and surrogate
// pairs become UTF-8, and the array form fills fields in table order.
TEST(JsonReader, ReadsBothFormsDroppingUnknownMembers) {
    struct Case {
        std::string input;
        std::uint64_t id;
        std::string title;
        std::optional<std::string> note;
        bool flag;
    };
    const Case cases[] = {
        {"{\"id\":18446744073709551615,\"title\":\"\"}", 18446744073709551615u, "", std::nullopt, false},
        {" \r\n\t{ \"title\" : \"a\" , \"id\" : 0 , \"flag\" : true } \n", 0, "a", std::nullopt, true},
        {"{\"x\":{\"y\":[1,-2.5e-3,{\"z\":null}],\"w\":1e400},\"id\":1,\"title\":\"t\",\"Title\":5,\"note\":null}", 1, "t",
         std::nullopt, false},
        {"{\"id\":1,\"title\":\"\\u00e9\\ud83d\\ude00\\n\\/\\\"\",\"note\":\"caf\xc3\xa9\"}", 1, "\xc3\xa9\xf0\x9f\x98\x80\n/\"",
         "caf\xc3\xa9", false},
        {"[7,\"a\",\"b\",false]", 7, "a", "b", false},
    };
    for (const auto& c : cases) {
        const auto sample = read_document<Sample>(c.input, read_sample);
        ASSERT_TRUE(sample.has_value()) << c.input << ": " << sample.error().text();
        EXPECT_EQ(sample->id, c.id) << c.input;
        EXPECT_EQ(sample->title, c.title) << c.input;
        EXPECT_EQ(sample->note, c.note) << c.input;
        EXPECT_EQ(sample->flag, c.flag) << c.input;
    }
}

TEST(JsonReader, NestingDeeperThanTheCapIsRefusedAlsoInsideDroppedMembers) {
    // The record itself is one level; the dropped member adds the rest.
    const auto nested = [](std::size_t levels) {
        // The passing and failing depths differ by exactly one bracket. Both refusals report the
        // same column, so reading stops at the first bracket past the cap however deep the input
        // goes.
        return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"id\":1,\"title\":\"a\"}";
    };
    EXPECT_EQ(error_of(nested(max_depth - 2)), "ok");
    EXPECT_EQ(error_of(nested(max_depth - 1)), "recursion limit exceeded at line 1 column 132");
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_EQ(error_of(nested(1'000'000)), "recursion limit exceeded at line 1 column 132");
}

// A variant is given either as a string or as an object with one member whose value is null. Names
// match case-sensitively, and an extra member, an empty object, a non-null value, null and a
// number are all refused.
TEST(JsonReader, UnitVariantAsTextOrSingleMemberObject) {
    static constexpr std::array<std::string_view, 3> names{"low", "mid", "high"};
    struct Case {
        std::string input;
        std::string outcome;  // the index read, or the error
    };
    const Case cases[] = {
        {"\"mid\"", "1"},
        {" { \"high\" : null } ", "2"},
        {"\"Mid\"", "unknown variant `Mid`, expected one of `low`, `mid`, `high` at line 1 column 5"},
        {"{\"high\":1}", "invalid type: integer `1`, expected unit at line 1 column 9"},
        {"{\"high\":null,\"low\":null}", "expected value at line 1 column 12"},
        {"{}", "expected value at line 1 column 2"},
        {"{\"hi\":null}", "unknown variant `hi`, expected one of `low`, `mid`, `high` at line 1 column 5"},
        {"null", "expected value at line 1 column 1"},
        {"2", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        // `read_unit_variant` returns the index of the matching name in `names`.
        const auto index = read_document<std::size_t>(c.input, [](Reader& r) { return r.read_unit_variant(names); });
        EXPECT_EQ(index ? std::to_string(*index) : index.error().text(), c.outcome) << c.input;
    }
}

// With ShortArray::TakesDefaults, "[9]" sets only `id`. The remaining fields keep the values of
// the record passed in, so 5 becomes 9 while "d", "n" and true stay.
TEST(JsonReader, ShortArrayCanTakeDefaults) {
    static const std::array<Field<Sample>, 4> fields{
        u64_field("id", &Sample::id),
        string_field("title", &Sample::title),
        optional_string_field("note", &Sample::note),
        bool_field("flag", &Sample::flag, false),
    };
    const auto read = [&](Reader& r) {
        return read_fields(r, "struct Sample", "struct Sample with 4 elements", fields, Sample{5, "d", "n", true},
                           ShortArray::TakesDefaults);
    };
    const auto sample = read_document<Sample>("[9]", read);
    ASSERT_TRUE(sample.has_value()) << sample.error().text();
    EXPECT_EQ(sample->id, 9u);
    EXPECT_EQ(sample->title, "d");
    EXPECT_EQ(sample->note, "n");
    EXPECT_TRUE(sample->flag);
}

}  // namespace
}  // namespace kestrovane::json
