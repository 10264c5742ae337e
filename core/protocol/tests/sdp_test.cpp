/*
 * Tests SessionDescription::parse on announce bodies, line-ending variants and malformed input.
 * After an m= line, c=, a= and i= lines attach to that media section, while s= still sets the
 * session name. Errors carry a kind, a line number and the offending text, compared whole through
 * SdpError equality.
 */
#include "core/protocol/sdp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestrovane::protocol::MediaDescription;
using kestrovane::protocol::SdpAttribute;
using kestrovane::protocol::SdpError;
using kestrovane::protocol::SdpField;
using kestrovane::protocol::SessionDescription;

SessionDescription parse_ok(std::string_view text) {
    auto parsed = SessionDescription::parse(text);
    EXPECT_TRUE(parsed) << text;
    // The default lets the test continue after a failed expectation.
    return parsed.value_or(SessionDescription{});
}

TEST(SessionDescription, ParsesAnAnnounceBody) {
    // Attributes split at the first colon. A bare name such as recvonly gets no value, and a=:
    // gives two empty strings. Letters without a dedicated member, like b and i, are kept as raw
    // fields. The later s= replaces the session name, and 6000/2 gives a port and a port count.
    const auto description = parse_ok(
        "v=0\r\n"
        "o=iTunes 3413821438 0 IN IP4 fe80::217:f2ff:fe0f:e0f6\r\n"
        "s=iTunes\r\n"
        "c=IN IP4 10.0.0.2\r\n"
        "t=0 0\r\n"
        "b=AS:64\r\n"
        "a=tool:x\r\n"
        "m=audio 0 RTP/AVP 96\r\n"
        "c=IN IP4 10.0.0.3\r\n"
        "a=rtpmap:96 mpeg4-generic/44100/2\r\n"
        "a=recvonly\r\n"
        "a=:\r\n"
        "i=info\r\n"
        "s=later name\r\n"
        "m=video 6000/2 RTP/AVP 96 97\r\n");
    EXPECT_EQ(description.version, 0);
    EXPECT_EQ(description.origin, "iTunes 3413821438 0 IN IP4 fe80::217:f2ff:fe0f:e0f6");
    EXPECT_EQ(description.session_name, "later name");
    EXPECT_EQ(description.timing, "0 0");
    EXPECT_EQ(description.connection, "IN IP4 10.0.0.2");
    EXPECT_EQ(description.attributes, (std::vector<SdpAttribute>{{"tool", "x"}}));
    EXPECT_EQ(description.fields, (std::vector<SdpField>{{'b', "AS:64"}}));

    const MediaDescription audio{
        .media = "audio",
        .port = 0,
        .port_count = std::nullopt,
        .proto = "RTP/AVP",
        .formats = {"96"},
        .connection = "IN IP4 10.0.0.3",
        .attributes = {{"rtpmap", "96 mpeg4-generic/44100/2"}, {"recvonly", std::nullopt}, {"", ""}},
        .fields = {{'i', "info"}},
    };
    const MediaDescription video{
        .media = "video",
        .port = 6000,
        .port_count = 2,
        .proto = "RTP/AVP",
        .formats = {"96", "97"},
        .connection = std::nullopt,
        .attributes = {},
        .fields = {},
    };
    EXPECT_EQ(description.media, (std::vector<MediaDescription>{audio, video}));
}

TEST(SessionDescription, LineEndingsAndVersions) {
    // Trailing CRs before LF are dropped and blank lines skipped. A later v= replaces an earlier
    // one, a plus sign is accepted, and 255 is the largest version.
    const std::pair<std::string_view, int> cases[] = {
        {"v=0", 0},
        {"v=0\n", 0},
        {"v=+7\r\r\n", 7},
        {"\n\r\nv=1\r\n\r\n", 1},
        {"v=0\nv=2", 2},
        {"v=255", 255},
    };
    for (const auto& [text, version] : cases) {
        EXPECT_EQ(parse_ok(text).version, version) << text;
    }
    EXPECT_EQ(parse_ok("v=0\r\ns=x\r\n"), parse_ok("v=0\ns=x"));
    EXPECT_EQ(parse_ok("v=0\r\r\ns=x\r\n"), parse_ok("v=0\ns=x"));
    // A lone v=0 equals the default, so the default version is 0 and every other member is empty.
    EXPECT_EQ(parse_ok("v=0"), SessionDescription{});
}

TEST(SessionDescription, Errors) {
    struct Case {
        std::string_view text;
        SdpError error;
    };
    const Case cases[] = {
        {"", {SdpError::Kind::MissingVersion, 0, ""}},
        {"V=0", {SdpError::Kind::MissingVersion, 0, ""}},
        {"s=x\r\nm=audio 0 RTP/AVP 96\r\n", {SdpError::Kind::MissingVersion, 0, ""}},
        {"v=0\n\nx", {SdpError::Kind::InvalidLine, 3, "x"}},
        {" v=0", {SdpError::Kind::InvalidLine, 1, " v=0"}},
        {"v=0\r\n1=x", {SdpError::Kind::InvalidLine, 2, "1=x"}},
        {"v=0\r\nab=c", {SdpError::Kind::InvalidLine, 2, "ab=c"}},
        {"v=0\r\ns x\r\nv=", {SdpError::Kind::InvalidLine, 2, "s x"}},
        {"v=256", {SdpError::Kind::InvalidVersion, 1, "256"}},
        {"v=", {SdpError::Kind::InvalidVersion, 1, ""}},
        {"v=-1", {SdpError::Kind::InvalidVersion, 1, "-1"}},
        {"v=1.0", {SdpError::Kind::InvalidVersion, 1, "1.0"}},
        {"v=+", {SdpError::Kind::InvalidVersion, 1, "+"}},
        {"v=0\nm=audio 6000 RTP/AVP", {SdpError::Kind::InvalidMedia, 2, "audio 6000 RTP/AVP"}},
        {"v=0\nm=audio 70000 RTP/AVP 96", {SdpError::Kind::InvalidMedia, 2, "audio 70000 RTP/AVP 96"}},
        {"v=0\nm=audio 6000/ RTP/AVP 96", {SdpError::Kind::InvalidMedia, 2, "audio 6000/ RTP/AVP 96"}},
        {"v=0\nm=audio 6000/2/3 RTP/AVP 96", {SdpError::Kind::InvalidMedia, 2, "audio 6000/2/3 RTP/AVP 96"}},
        {"v=0\nm=audio /2 RTP/AVP 96", {SdpError::Kind::InvalidMedia, 2, "audio /2 RTP/AVP 96"}},
        {"v=0\nm=audio 6000/70000 RTP/AVP 96", {SdpError::Kind::InvalidMedia, 2, "audio 6000/70000 RTP/AVP 96"}},
        {"v=0\nm=audio x RTP/AVP 96\nv=x", {SdpError::Kind::InvalidMedia, 2, "audio x RTP/AVP 96"}},
    };
    for (const auto& c : cases) {
        const auto parsed = SessionDescription::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

}  // namespace
