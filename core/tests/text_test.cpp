#include "core/text.hpp"

#include <gtest/gtest.h>

namespace text = kestrovane::text;

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string input;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  a b \t", "a b"},
        {"\xC2\xA0name\xE3\x80\x80", "name"},         // no-break space, ideographic space
        {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},     // zero-width space is not White_Space
        {"\r\n\v\fx\x0B", "x"},
        {"\xC2\x85x\xE2\x80\xA9", "x"},               // next line, paragraph separator
        {"\xFF x \xFF", "\xFF x \xFF"},               // invalid bytes are never white space
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim_white_space(c.input), c.trimmed) << c.input;
    }
}

TEST(Text, SplitsAtRunsOfWhiteSpace) {
    const auto words = text::split_white_space("  OPTIONS\xE2\x80\x83*\t\tRTSP/1.0  ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "OPTIONS");
    EXPECT_EQ(words[1], "*");
    EXPECT_EQ(words[2], "RTSP/1.0");
    EXPECT_TRUE(text::split_white_space(" \t ").empty());
}

TEST(Text, ValidatesUtf8) {
    EXPECT_TRUE(text::is_valid_utf8("plain"));
    EXPECT_TRUE(text::is_valid_utf8("\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80"));
    EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(text::is_valid_utf8("abc\xE4\xBD"));       // truncated
}

TEST(Text, LowerCasesAsciiLettersOnly) {
    EXPECT_EQ(text::ascii_lower("CSeq-\xC3\x84Z"), "cseq-\xC3\x84z");
    EXPECT_TRUE(text::ascii_iequals("X-Apple-Device-Name", "x-apple-device-name"));
    EXPECT_FALSE(text::ascii_iequals("abc", "abd"));
}

TEST(Text, LossyUtf8ReplacesEachBadByte) {
    EXPECT_EQ(kestrovane::text::utf8_lossy("volume"), "volume");
    EXPECT_EQ(kestrovane::text::utf8_lossy("vol\xff" "ume\xc3\xa9"), "vol\xEF\xBF\xBDume\xc3\xa9");
    EXPECT_EQ(kestrovane::text::utf8_lossy("\xc3"), "\xEF\xBF\xBD");
}
