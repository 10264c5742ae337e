/*
 * Checks base64 encoding and decoding through a round trip over lengths 0 to 39, fixed encodings
 * of the prefixes of "foobar", and refusals of non-canonical input with their exact error texts.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

using kestrovane::base64::decode;
using kestrovane::base64::encode;

// Each byte value is `n * 37 + 250` cut to 8 bits, so the contents vary. The encoded text is
// always padded to a multiple of 4, and lengths 0 to 39 cover every remainder modulo 3.
TEST(Base64, RoundTripsEveryLengthAroundAGroup) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 40; ++n) {
        const std::string text = encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        auto back = decode(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
        EXPECT_EQ(*back, bytes);
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 250));
    }
}

TEST(Base64, KnownEncodings) {
    const std::string foobar = "foobar";
    std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(foobar.data()), foobar.size());
    EXPECT_EQ(encode(all.first(0)), "");
    EXPECT_EQ(encode(all.first(1)), "Zg==");
    EXPECT_EQ(encode(all.first(2)), "Zm8=");
    EXPECT_EQ(encode(all.first(3)), "Zm9v");
    EXPECT_EQ(encode(all), "Zm9vYmFy");
}

// Errors name the offending symbol by its character code and its zero-based offset. Whitespace, a
// trailing newline, '-' and misplaced '=' are refused. Missing or extra padding is refused, and so
// is a last symbol that carries bits the padding would discard.
TEST(Base64, RefusesNonCanonicalInputWithExactTexts) {
    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {"Zm9v ", "Invalid symbol 32, offset 4."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zm8", "Invalid padding"},
        {"Zg", "Invalid padding"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm8=\n", "Invalid symbol 61, offset 3."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"=Zm9", "Invalid symbol 61, offset 0."},
        {"Zm=v", "Invalid symbol 61, offset 2."},
        {"Zg=", "Invalid padding"},
        {"Zm8==", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm-v", "Invalid symbol 45, offset 2."},
    };
    for (const auto& c : cases) {
        auto result = decode(c.input);
        ASSERT_FALSE(result.has_value()) << c.input;
        EXPECT_EQ(result.error(), c.error) << c.input;
    }
}
