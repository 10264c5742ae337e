/*
 * Tests the JSON writer's two outputs: append_string's escaping of one text into a quoted JSON
 * string, and the chained Writer building compact JSON. Each escaping case starts from an empty
 * buffer, so the whole quoted result is compared. The builder test makes one nested object and
 * compares what take() returns.
 */
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

namespace kestrovane::json {
namespace {

TEST(JsonWriter, EscapesExactlyTheFixedSet) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"Living \"Room\" \\ 1", "\"Living \\\"Room\\\" \\\\ 1\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x0b\x1b\x1f", 5), "\"\\u0000\\u0001\\u000b\\u001b\\u001f\""},
        {"/\x7f", "\"/\x7f\""},                                         // solidus and DEL stay
        {"\xe5\xae\xa2\xe5\x8e\x85 \xf0\x9f\x93\xba", "\"\xe5\xae\xa2\xe5\x8e\x85 \xf0\x9f\x93\xba\""},  // UTF-8 unescaped
        {"\xc2\x85\xe2\x80\xa8", "\"\xc2\x85\xe2\x80\xa8\""},           // U+0085 and U+2028 unescaped
        {"a\xff" "b\xc3", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},          // bytes that are not UTF-8
    };
    for (const auto& c : cases) {
        std::string out;
        append_string(out, c.text);
        EXPECT_EQ(out, c.json);
    }
}

TEST(JsonWriter, CompactWithCommasBetweenMembersAndElements) {
    Writer writer;
    // The first value is the largest unsigned 64-bit number, and all of its digits must come out
    // exactly. optional_string writes null for nullopt but a quoted empty string for an empty
    // value.
    writer.begin_object()
        .key("a").number(18446744073709551615u)
        .key("b").begin_array().end_array()
        .key("c").begin_array().boolean(true).null().begin_object().end_object().string("x").end_array()
        .key("d").optional_string(std::nullopt)
        .key("e").optional_string("")
        .end_object();
    EXPECT_EQ(writer.take(), R"({"a":18446744073709551615,"b":[],"c":[true,null,{},"x"],"d":null,"e":""})");
}

}  // namespace
}  // namespace kestrovane::json
