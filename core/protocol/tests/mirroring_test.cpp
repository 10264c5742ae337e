/*
 * Drives MirroringFramer, which cuts a byte stream into packets, each a 128-byte header and then a
 * payload. The tests check how it classifies packets, how it waits for whole packets, how it
 * enforces its payload limit, and that it keeps their order however the bytes are split. Bytes
 * reach it by push, which takes a span and returns the packets it completes, or by prepare and
 * commit, which let the caller read straight into the framer's own space. After an over-limit
 * error, a later push fails with the same error.
 */
#include "core/protocol/mirroring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace kestrovane::protocol {
namespace {

// 2^24 bytes, the payload limit most tests use; a header declaring exactly this size is accepted
// and one byte more is refused.
constexpr std::uint64_t kLimit = 16777216;

// Lays out a header the way the framer reads it: the payload size as a little-endian 32-bit number
// in bytes 0 to 3, the type in byte 4, the subtype in byte 5, and a little-endian 64-bit timestamp
// in bytes 8 to 15.
std::vector<std::uint8_t> header(std::uint32_t size, std::uint8_t type, std::uint8_t subtype,
                                 std::uint64_t timestamp) {
    std::vector<std::uint8_t> h(128, 0xEE);  // bytes that are not read carry noise
    for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(size >> (8 * i));
    h[4] = type;
    h[5] = subtype;
    for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
    return h;
}

std::vector<std::uint8_t> packet(std::uint32_t size, std::uint8_t type, std::uint8_t subtype, std::uint64_t timestamp) {
    auto bytes = header(size, type, subtype, timestamp);
    // Payload byte i is i*7 plus the type, kept to its low 8 bits, so the payloads of different
    // packets differ and a misplaced byte shows.
    for (std::uint32_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 + type));
    return bytes;
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// A packet copied out of the framer, to compare across calls.
struct Owned {
    std::vector<std::uint8_t> payload;
    std::uint64_t timestamp;
    MirroringPacketKind kind;
    bool operator==(const Owned&) const = default;
};

std::vector<Owned> own(std::span<MirroringPacket> packets) {
    std::vector<Owned> out;
    for (const auto& p : packets) out.push_back({{p.payload.begin(), p.payload.end()}, p.timestamp, p.kind});
    return out;
}

TEST(MirroringFramer, ClassifiesByTypeAndSubtype) {
    using K = MirroringPacketKind;
    struct Case {
        std::uint8_t type, subtype;
        MirroringPacketKind kind;
    };
    // Type 0 is video, and an IDR frame only with subtype 0x10; type 1 is codec configuration
    // whatever the subtype; any other type is Other and keeps its raw type and subtype.
    const Case cases[] = {
        {0, 0x10, K::Video{.is_idr = true}},  {0, 0x00, K::Video{.is_idr = false}},
        {0, 0x11, K::Video{.is_idr = false}}, {1, 0x10, K::CodecConfig{}},
        {1, 0x7F, K::CodecConfig{}},          {2, 0x05, K::Other{.packet_type = 2, .subtype = 5}},
        {0xFF, 0, K::Other{.packet_type = 0xFF, .subtype = 0}},
    };
    for (const Case& c : cases) {
        MirroringFramer framer(kLimit);
        auto packets = framer.push(packet(3, c.type, c.subtype, 0x0102030405060708));
        ASSERT_TRUE(packets.has_value());
        ASSERT_EQ(packets->size(), 1u);
        EXPECT_EQ((*packets)[0].kind, c.kind) << int(c.type) << "/" << int(c.subtype);
        EXPECT_EQ((*packets)[0].timestamp, 0x0102030405060708u);
        EXPECT_EQ((*packets)[0].payload.size(), 3u);
    }
}

TEST(MirroringFramer, WaitsForAWholeHeaderAndPayload) {
    MirroringFramer framer(kLimit);
    auto bytes = packet(0, 1, 0, 9);
    // 127 bytes leave the header one byte short, so no packet is returned yet.
    auto first = framer.push(std::span(bytes).first(127));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->empty());
    auto second = framer.push(std::span(bytes).subspan(127));
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 1u);  // an empty payload is complete with its header
    EXPECT_TRUE((*second)[0].payload.empty());
}

// A header declaring exactly the limit is accepted and yields nothing until its payload arrives.
// One byte over is refused on the push that completes the header, before any payload byte is sent.
TEST(MirroringFramer, LimitIsCheckedAsSoonAsTheHeaderIsIn) {
    MirroringFramer accepting(kLimit);
    auto at_limit = accepting.push(header(16777216, 0, 0, 0));
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_TRUE(at_limit->empty());

    MirroringFramer refusing(kLimit);
    auto over = header(16777217, 0, 0, 0);
    EXPECT_TRUE(refusing.push(std::span(over).first(100)).has_value());
    auto error = refusing.push(std::span(over).subspan(100));
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), MirroringError{16777217});
    EXPECT_EQ(error.error().message(), "mirroring payload exceeds configured limit (16777217 bytes)");
}

TEST(MirroringFramer, AnErrorDiscardsThePacketsOfItsCallAndRecurs) {
    std::vector<std::uint8_t> stream = packet(5, 0, 0x10, 1);
    append(stream, packet(6, 1, 0, 2));
    append(stream, header(20, 0, 0, 3));
    MirroringFramer framer(16);
    // With a limit of 16, the 5- and 6-byte packets fit but the third header declares 20. The call
    // fails, and the two packets it completed are not returned. The next push fails with the same
    // error even though it holds a valid packet.
    auto result = framer.push(stream);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), MirroringError{20});
    auto again = framer.push(packet(1, 0, 0, 4));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), MirroringError{20});
}

TEST(MirroringFramer, AnySplitGivesThePacketsInOrder) {
    std::vector<std::uint8_t> stream = packet(5, 0, 0x10, 1);
    append(stream, packet(0, 1, 0, 2));
    append(stream, packet(300, 2, 5, 3));
    MirroringFramer whole_framer(kLimit);
    auto whole = whole_framer.push(stream);
    ASSERT_TRUE(whole.has_value());
    const std::vector<Owned> expected = own(*whole);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected[2].timestamp, 3u);

    // Pieces of 127 to 129 bytes split on either side of the first header's end. With one byte per
    // call each packet completes on exactly one call, which gives three completing calls.
    for (std::size_t piece : {1u, 2u, 127u, 128u, 129u, 200u}) {
        MirroringFramer framer(kLimit);
        std::vector<Owned> got;
        std::size_t completing_calls = 0;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            auto packets = framer.push(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            ASSERT_TRUE(packets.has_value());
            completing_calls += packets->empty() ? 0 : 1;
            for (auto& p : own(*packets)) got.push_back(p);
        }
        EXPECT_EQ(got, expected) << piece;
        if (piece == 1) {
            EXPECT_EQ(completing_calls, 3u);
        }
    }
}

TEST(MirroringFramer, ReadingInPlaceStopsAtThePacketsEnd) {
    std::vector<std::uint8_t> stream = packet(1000, 0, 0x10, 1);
    append(stream, packet(70000, 0, 0, 2));
    append(stream, packet(10, 1, 0, 3));
    MirroringFramer framer(kLimit);

    auto read = [&](std::span<std::uint8_t> into, std::size_t& at, std::size_t at_most) {
        const std::size_t n = std::min({into.size(), stream.size() - at, at_most});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
        at += n;
        return n;
    };
    std::size_t at = 0;
    auto space = framer.prepare();
    EXPECT_EQ(space.size(), MirroringFramer::kReadBytes);
    EXPECT_EQ(framer.incomplete_packet_bytes(), 0u);
    // 228 = 128 header bytes + 100 payload bytes. Once the header is in, incomplete_packet_bytes
    // reports the whole packet, 128 + 1000 = 1128, not what is left of it.
    auto packets = framer.commit(read(space, at, 228));  // the header and 100 payload bytes
    ASSERT_TRUE(packets && packets->empty());
    EXPECT_EQ(framer.incomplete_packet_bytes(), 1128u);
    space = framer.prepare();
    EXPECT_EQ(space.size(), 900u);  // exactly the rest of the first packet

    std::vector<Owned> got;
    while (at < stream.size()) {
        space = framer.prepare();
        auto more = framer.commit(read(space, at, 4096));
        ASSERT_TRUE(more.has_value());
        for (auto& p : *more) {
            std::ranges::fill(p.payload, 0);  // payloads may be changed in place
        }
        for (auto& p : own(*more)) got.push_back(p);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(framer.incomplete_packet_bytes(), 0u);
    // The first payload reads as zeros because own copied it after the fill above.
    EXPECT_EQ(got[0].payload, std::vector<std::uint8_t>(1000, 0));
    EXPECT_EQ(got[1].payload.size(), 70000u);
    EXPECT_EQ(got[2].kind, MirroringPacketKind(MirroringPacketKind::CodecConfig{}));
}

}  // namespace
}  // namespace kestrovane::protocol
