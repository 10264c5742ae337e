/*
 * Unit tests for the timing packet helpers: NTP timestamp conversion from system_clock, the layout
 * of a 32-byte timing request, and how a received buffer is rewritten in place into a reply.
 * Multi-byte fields are checked with be64, which reads back what put_be64 writes.
 */
#include "receiver/timing_packets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace kestrovane::receiver {
namespace {

using namespace std::chrono;

// Reads eight bytes as a big-endian integer, most significant byte first.
std::uint64_t be64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

TEST(NtpTimestamp, CountsFrom1900WithABinaryFraction) {
    struct Case {
        system_clock::time_point time;
        std::uint64_t expected;
    };
    // Worked values: 1.5 s gives the fraction 0.5 * 2^32 = 0x80000000, 999999999 ns gives
    // floor(4294967291.7) = 0xFFFFFFFB, 2085978496 + 2208988800 = 2^32 masks to 0, and times
    // before 1970 give the 1970 value.
    const Case cases[] = {
        {system_clock::time_point{}, 2208988800ULL << 32},
        {system_clock::time_point{seconds(1) + milliseconds(500)}, (2208988801ULL << 32) | 0x8000'0000ULL},
        // floor(1 ns * 2^32 / 10^9) = 4
        {system_clock::time_point{duration_cast<system_clock::duration>(nanoseconds(1))}, (2208988800ULL << 32) | 4},
        {system_clock::time_point{duration_cast<system_clock::duration>(nanoseconds(999'999'999))},
         (2208988800ULL << 32) | 0xFFFF'FFFBULL},
        // The seconds field wraps in 2036.
        {system_clock::time_point{seconds(2085978496LL)}, 0},
        {system_clock::time_point{-seconds(10)}, 2208988800ULL << 32},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ntp_timestamp(c.time), c.expected) << c.time.time_since_epoch().count();
    }
}

TEST(TimingRequest, CarriesTheEchoTheReceiveTimeAndNow) {
    const std::array<std::uint8_t, 8> echo{1, 2, 3, 4, 5, 6, 7, 8};
    const auto request = timing_request(echo, 0x1122334455667788ULL, 0x99AABBCCDDEEFF00ULL);
    EXPECT_EQ(request[0], 0x80);
    EXPECT_EQ(request[1], 0xD2);
    EXPECT_EQ(request[2], 0x00);
    EXPECT_EQ(request[3], 0x07);
    // Request bytes 4 to 7 stay zero, the echo fills bytes 8 to 15, and the two timestamps fill
    // bytes 16 to 23 and 24 to 31.
    EXPECT_TRUE(std::all_of(request.begin() + 4, request.begin() + 8, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(echo.begin(), echo.end(), request.begin() + 8));
    EXPECT_EQ(be64(request.data() + 16), 0x1122334455667788ULL);
    EXPECT_EQ(be64(request.data() + 24), 0x99AABBCCDDEEFF00ULL);
}

TEST(TimingReply, KeepsTheRequestAroundTwoCopiesOfNow) {
    struct Case {
        std::size_t read;
        std::size_t length;
    };
    // Reads shorter than the request still report 32 bytes, while longer reads keep their own
    // length. Only byte 0 and bytes 12 to 27 change, whatever the read length.
    for (const auto c : {Case{32, 32}, Case{10, 32}, Case{1, 32}, Case{100, 100}, Case{128, 128}}) {
        std::array<std::uint8_t, kTimingBufferBytes> buffer{};
        for (std::size_t i = 0; i < c.read; ++i) buffer[i] = static_cast<std::uint8_t>(0xA0 + i);
        const auto original = buffer;
        const std::size_t length = timing_reply_in_place(buffer, c.read, 0x0102030405060708ULL);
        ASSERT_EQ(length, c.length) << c.read;
        EXPECT_EQ(buffer[0], 0x01);
        EXPECT_TRUE(std::equal(buffer.begin() + 1, buffer.begin() + 12, original.begin() + 1));
        EXPECT_EQ(be64(buffer.data() + 12), 0x0102030405060708ULL);
        EXPECT_EQ(be64(buffer.data() + 20), 0x0102030405060708ULL);
        EXPECT_TRUE(std::equal(buffer.begin() + 28, buffer.end(), original.begin() + 28));
    }
}

}  // namespace
}  // namespace kestrovane::receiver
