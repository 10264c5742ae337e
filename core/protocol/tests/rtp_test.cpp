/*
 * Checks RtpPacket::parse against hand-built datagrams: the error text for each malformed header,
 * and the fixed fields, CSRC list, header extension, padding and payload that a valid packet
 * yields. Each datagram shares the twelve-byte fixed header built by datagram, so the cases vary
 * only the first byte and what follows it.
 */
#include "core/protocol/rtp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kestrovane::protocol::RtpPacket;

using Bytes = std::vector<std::uint8_t>;

// A fixed header with the given first byte, then `rest`.
Bytes datagram(std::uint8_t first, const Bytes& rest = {}) {
    // The first byte holds the version in its top two bits (0x80 is version 2), then padding 0x20,
    // extension 0x10 and the CSRC count in the low four bits. 0xE0 sets the marker and payload
    // type 96, then come sequence, timestamp and SSRC, all big-endian.
    const std::uint8_t fixed[] = {first, 0xE0, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0};
    Bytes bytes(sizeof fixed + rest.size());
    std::copy(std::begin(fixed), std::end(fixed), bytes.begin());
    std::copy(rest.begin(), rest.end(), bytes.begin() + sizeof fixed);
    return bytes;
}

TEST(RtpPacket, ErrorTexts) {
    struct Case {
        Bytes bytes;
        std::string message;
    };
    // Worked cases: 0x8F asks for fifteen CSRCs, 60 bytes, and only 59 follow. 0x91 has one CSRC,
    // then an extension whose length word says one 32-bit word while three bytes remain. With
    // 0xA0, a last byte of 0 is rejected, and so is 4 when only three bytes follow the header.
    // With 0xB0, padding 5 cannot fit after the empty extension.
    const Case cases[] = {
        {Bytes(11, 0x80), "RTP packet is too short (11 bytes)"},
        {{}, "RTP packet is too short (0 bytes)"},
        {datagram(0x40), "unsupported RTP version 1"},
        {datagram(0xC0), "unsupported RTP version 3"},
        {datagram(0x00), "unsupported RTP version 0"},
        {datagram(0x8F, Bytes(59)), "RTP CSRC list extends beyond packet"},
        {datagram(0x81, Bytes(3)), "RTP CSRC list extends beyond packet"},
        {datagram(0x90, {0xBE, 0xDE}), "RTP header extension is invalid"},
        {datagram(0x90, {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4}), "RTP header extension is invalid"},
        {datagram(0x91, {0, 0, 0, 1, 0xBE, 0xDE, 0x00, 0x01, 1, 2, 3}), "RTP header extension is invalid"},
        {datagram(0xA0, {1, 2, 0}), "RTP padding is invalid"},
        {datagram(0xA0, {1, 2, 4}), "RTP padding is invalid"},
        {datagram(0xB0, {0xBE, 0xDE, 0x00, 0x00, 5}), "RTP padding is invalid"},
    };
    for (const auto& c : cases) {
        const auto parsed = RtpPacket::parse(c.bytes);
        ASSERT_FALSE(parsed) << c.message;
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

TEST(RtpPacket, ReadsFixedFieldsAndBorrowsThePayload) {
    const Bytes bytes = datagram(0x80, {0xAA, 0xBB, 0xCC});
    const auto packet = RtpPacket::parse(bytes);
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->marker);
    EXPECT_EQ(packet->payload_type, 96);
    EXPECT_EQ(packet->sequence, 0x1234);
    EXPECT_EQ(packet->timestamp, 0x01020304u);
    EXPECT_EQ(packet->ssrc, 0xA0B0C0D0u);
    EXPECT_TRUE(packet->csrcs.empty());
    EXPECT_FALSE(packet->extension);
    EXPECT_EQ(packet->padding, 0);
    // Pointer equality shows the payload is a view into the caller's buffer, right after the
    // header, so that buffer must outlive the packet.
    EXPECT_EQ(packet->payload.data(), bytes.data() + 12);
    EXPECT_EQ(packet->payload.size(), 3u);

    const Bytes header_only = datagram(0x80);
    const auto empty = RtpPacket::parse(header_only);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->payload.empty());
}

TEST(RtpPacket, FifteenCsrcsFillTheHeader) {
    Bytes csrcs;
    // Each CSRC is four big-endian bytes ending in i, so they fill bytes 12 to 71 and leave no
    // payload.
    for (std::uint8_t i = 1; i <= 15; ++i) csrcs.insert(csrcs.end(), {0, 0, 0, i});
    const Bytes bytes = datagram(0x8F, csrcs);
    const auto packet = RtpPacket::parse(bytes);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->csrcs.size(), 15u);
    EXPECT_EQ(packet->csrcs.front(), 1u);
    EXPECT_EQ(packet->csrcs.back(), 15u);
    EXPECT_TRUE(packet->payload.empty());
}

TEST(RtpPacket, ExtensionAfterTheCsrcs) {
    // 12 header bytes, 4 for the CSRC and 4 for profile and length word put the extension data at
    // offset 20. Its length word 1 gives 4 bytes, and 0x55 is left as payload.
    const Bytes bytes = datagram(0x91, {0, 0, 0, 7, 0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4, 0x55});
    const auto packet = RtpPacket::parse(bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->csrcs, std::vector<std::uint32_t>{7});
    ASSERT_TRUE(packet->extension);
    EXPECT_EQ(packet->extension->profile, 0xBEDE);
    EXPECT_EQ(packet->extension->data.data(), bytes.data() + 20);
    EXPECT_EQ(packet->extension->data.size(), 4u);
    EXPECT_EQ(packet->payload.size(), 1u);
    EXPECT_EQ(packet->payload[0], 0x55);

    const Bytes bare = datagram(0x90, {0xBE, 0xDE, 0x00, 0x00});
    const auto empty_extension = RtpPacket::parse(bare);
    ASSERT_TRUE(empty_extension);
    ASSERT_TRUE(empty_extension->extension);
    EXPECT_TRUE(empty_extension->extension->data.empty());
}

TEST(RtpPacket, PaddingCountsItsOwnByte) {
    // The last byte counts every padding byte including itself: 3 consumes all three bytes here,
    // and 2 below removes the 0 and the 2, leaving 9, 8.
    const Bytes only_padding = datagram(0xA0, {1, 2, 3});
    const auto all_padding = RtpPacket::parse(only_padding);
    ASSERT_TRUE(all_padding);
    EXPECT_EQ(all_padding->padding, 3);
    EXPECT_TRUE(all_padding->payload.empty());

    const Bytes padded = datagram(0xA0, {9, 8, 0, 2});
    const auto some_padding = RtpPacket::parse(padded);
    ASSERT_TRUE(some_padding);
    EXPECT_EQ(some_padding->padding, 2);
    ASSERT_EQ(some_padding->payload.size(), 2u);
    EXPECT_EQ(some_padding->payload[1], 8);
}

}  // namespace
