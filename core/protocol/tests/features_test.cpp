/*
 * Checks the two hex parsers against tables of expected results. parse_hex_u64 takes an optional
 * 0x or 0X, then at most one '+', then hex digits whose value fits 64 bits. parse_features splits
 * "low,high" into two 32-bit halves. A refused text comes back as an error holding the exact text
 * that failed, which for a pair is the offending half.
 */
#include "core/protocol/features.hpp"

#include <gtest/gtest.h>

namespace kestrovane::protocol {
namespace {

struct Case {
    const char* text;
    std::expected<std::uint64_t, std::string> result;
};

TEST(ParseHexU64, AcceptsAndRefuses) {
    const Case cases[] = {
        {"0x10", 16},
        {"0X1e", 30},
        {"ff", 255},
        {"0x+1F", 31},
        {"+a", 10},
        {"FFFFFFFFFFFFFFFF", UINT64_MAX},
        {"0x", std::unexpected("0x")},
        {"", std::unexpected("")},
        {"+", std::unexpected("+")},
        {"-1", std::unexpected("-1")},
        {"0x-1", std::unexpected("0x-1")},
        {"0x++1", std::unexpected("0x++1")},
        {"0xG", std::unexpected("0xG")},
        {" 1", std::unexpected(" 1")},
        {"0x0x1", std::unexpected("0x0x1")},
        {"0x10000000000000000", std::unexpected("0x10000000000000000")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_hex_u64(c.text), c.result) << c.text;
    }
}

TEST(ParseFeatures, LowThenHighHalf) {
    // The high half is shifted up 32 bits, dropping its upper bits, and ORed with the low half, so
    // low bits above 31 are kept rather than refused. A third field refuses the whole text.
    const Case cases[] = {
        {"0x527FFFF7,0x1E", 0x1E527FFFF7},
        {"0x10", 16},
        {"1,2", (std::uint64_t{2} << 32) + 1},
        {"0x100000000,0x1", std::uint64_t{1} << 32},  // the halves overlap in one bit
        {"0,0x100000001", std::uint64_t{1} << 32},     // bits above 31 of the high half are shifted out
        {"1,2,3", std::unexpected("1,2,3")},
        {"0x1, 0x2", std::unexpected(" 0x2")},
        {"zz,qq", std::unexpected("qq")},  // the high half is looked at first
        {"zz,1", std::unexpected("zz")},
        {",1", std::unexpected("")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_features(c.text), c.result) << c.text;
    }
}

}  // namespace
}  // namespace kestrovane::protocol
