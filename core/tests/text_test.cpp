/*
 * Tests the UTF-8 and Unicode white-space helpers, first with short tables and then with each
 * special byte at every position of longer texts. The position loops matter because validation,
 * lowering and word splitting read eight bytes at a time and finish byte by byte. Each case must
 * therefore land inside a word, across a word boundary and in the tail.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace text = kestrovane::text;

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string input;
        std::string trimmed;
    };
    // Trimming removes whole white-space code points from each end. A text of only white space
    // trims to empty, and an invalid byte stops trimming on its side.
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
    // The middle separator is a three-byte sequence, and the doubled tab gives no empty word
    // between the words.
    const auto words = text::split_white_space("  OPTIONS\xE2\x80\x83*\t\tRTSP/1.0  ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "OPTIONS");
    EXPECT_EQ(words[1], "*");
    EXPECT_EQ(words[2], "RTSP/1.0");
    EXPECT_TRUE(text::split_white_space(" \t ").empty());
}

TEST(Text, SplitsAtEveryKindOfWhiteSpaceWhereverItStands) {
    const std::vector<std::string> white = {" ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE3\x80\x80"};
    // None of these split a word, even though several of them are flagged by the eight-byte
    // candidate scan and must then be rejected one code point at a time.
    const std::vector<std::string> not_white = {"\x01", "\x1F", "!", "\x7F", "\xC3\xA9", "\xE2\x80\x8B", "\xFF"};
    // Prefixes of 1 to 19 bytes move the separator through the first word-sized load and past it.
    // The 18-byte suffix makes sure later full loads still happen.
    for (std::size_t at = 1; at < 20; ++at) {
        const std::string before(at, 'a');
        const std::string after = "bcdefghijklmnopqrs";
        for (const auto& space : white) {
            const std::string split = before + space + after;
            EXPECT_EQ(text::split_white_space(split), (std::vector<std::string_view>{before, after})) << at;
        }
        for (const auto& other : not_white) {
            const std::string word = before + other + after;
            EXPECT_EQ(text::split_white_space(word), std::vector<std::string_view>{word}) << at;
        }
    }
}

TEST(Text, ValidatesUtf8) {
    EXPECT_TRUE(text::is_valid_utf8("plain"));
    EXPECT_TRUE(text::is_valid_utf8("\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80"));
    EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(text::is_valid_utf8("abc\xE4\xBD"));       // truncated
    // The trailing "bb" keeps a non-continuation byte after the cut lead. For the shortest prefix,
    // the check therefore fails on a bad continuation byte rather than only on running out of
    // bytes.
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string ascii(at, 'a');
        EXPECT_TRUE(text::is_valid_utf8(ascii + "\xC3\xA9" + ascii)) << at;
        EXPECT_FALSE(text::is_valid_utf8(ascii + "\xC3" + ascii + "bb")) << at;
    }
}

TEST(Text, LowerCasesAsciiLettersOnly) {
    EXPECT_EQ(text::ascii_lower("CSeq-\xC3\x84Z"), "cseq-\xC3\x84z");
    // Every byte, at every place of a text longer than the eight bytes handled together.
    for (int byte = 0; byte < 256; ++byte) {
        // The expected value follows the plain A-to-Z rule. Bytes from 0x80 up whose low seven
        // bits look like capitals must stay unchanged under the word-wide trick.
        const char lowered = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : static_cast<char>(byte);
        // Nineteen bytes are two full eight-byte words plus a three-byte tail, so the loop covers
        // both the word path and the byte loop at every position.
        for (std::size_t at = 0; at < 19; ++at) {
            std::string input(19, 'Q');
            input[at] = static_cast<char>(byte);
            std::string expected(19, 'q');
            expected[at] = lowered;
            ASSERT_EQ(text::ascii_lower(input), expected) << byte << " at " << at;
        }
    }
    EXPECT_TRUE(text::ascii_iequals("X-Apple-Device-Name", "x-apple-device-name"));
    EXPECT_FALSE(text::ascii_iequals("abc", "abd"));
}

TEST(Text, LossyUtf8ReplacesEachBrokenSequenceOnce) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // A well-formed start that is cut short gives one replacement. A byte that cannot continue the
    // sequence ends the prefix, so every byte after that point gets its own replacement.
    const std::pair<std::string, std::string> cases[] = {
        {"volume", "volume"},
        {"vol\xff" "ume\xc3\xa9", "vol" + r + "ume\xc3\xa9"},
        {"\xc3", r},
        // A sequence cut short is one replacement, as browsers decode it.
        {"\xe4\xbd", r},
        {"\xf0\x9f\x98x", r + "x"},
        {"\xe4\xbdx\xbd", r + "x" + r},
        // Bytes that no sequence can continue with are each one.
        {"\xed\xa0\x80", r + r + r},        // a surrogate
        {"\xc0\xaf", r + r},                // an overlong form
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(kestrovane::text::utf8_lossy(bytes), text);
}
