/*
 * Tests two helpers that read SETUP requests. client_names picks a sender's display name from
 * headers and then from a binary property-list body. read_stream_types lists the integer types of
 * the stream dictionaries in a body. decode builds a complete request text and runs it through the
 * real RTSP decoder, so headers reach the helpers exactly as the receiver would see them.
 */
#include "receiver/request_dispatch.hpp"

#include "core/protocol/plist.hpp"

#include <gtest/gtest.h>

namespace kestrovane::receiver {
namespace {

using protocol::PlistDictionary;

std::string plist_body(const PlistDictionary& dictionary) {
    // value() throws if encoding fails, which aborts the test instead of sending a bad body.
    const auto bytes = protocol::encode_binary_plist(dictionary).value();
    return std::string(bytes.begin(), bytes.end());
}

protocol::RtspRequest decode(const std::string& headers, const std::string& body = {}) {
    protocol::RtspDecoder decoder(65536, 65536);
    std::string text = "SETUP * RTSP/1.0\r\n" + headers;
    // Content-Length is added only for a non-empty body; front() needs the decoder to return at
    // least one whole request.
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    auto requests = decoder.push(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return requests.value().front();
}

TEST(ClientNames, HeadersInOrderThenThePropertyListBody) {
    PlistDictionary named;
    named.set("name", 42);
    named.set("deviceName", "  Study Mac ");
    named.set("clientName", "ignored");
    PlistDictionary blank;
    blank.set("name", "   ");
    struct Case {
        std::string headers;
        std::string body;
        std::optional<std::string> name;
    };
    // The first two cases give the header order: X-Apple-Device-Name, then X-Apple-Client-Name,
    // then Device-Name, then Client-Name. Header names match in any case, values are trimmed, and
    // a blank value is passed over. Any usable header beats the body. In the body, a non-string
    // name is skipped and deviceName is taken trimmed. A blank name, a body that is not a property
    // list, or no body at all gives no name.
    const Case cases[] = {
        {"Client-Name: d\r\nDevice-Name: c\r\nX-Apple-Client-Name: b\r\nX-Apple-Device-Name: a\r\n", {}, "a"},
        {"Client-Name: d\r\nDevice-Name: c\r\nX-Apple-Client-Name: b\r\n", {}, "b"},
        {"X-Apple-Device-Name:    \r\nx-apple-client-name:  Phone  \r\n", {}, "Phone"},
        {"Client-Name: d\r\n", plist_body(named), "d"},
        {"", plist_body(named), "Study Mac"},
        {"", plist_body(blank), std::nullopt},
        {"", "not a property list", std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(client_names(decode(c.headers, c.body)), c.name) << c.headers;
}

TEST(ReadStreamTypes, TakesIntegerTypesOfDictionaryElements) {
    protocol::PlistArray streams;
    PlistDictionary audio;
    audio.set("type", 96);
    PlistDictionary untyped;
    untyped.set("other", 1);
    PlistDictionary text_type;
    text_type.set("type", "110");
    PlistDictionary huge;
    huge.set("type", protocol::PlistInteger(std::uint64_t{1} << 63));
    PlistDictionary mirroring;
    mirroring.set("type", 110);
    // Only 96 and 110 survive. An element is dropped when it lacks a type, has a string type, has
    // a type of 2^63 (which does not fit in int64), or is not a dictionary. Element order is kept.
    streams = {audio, untyped, text_type, huge, protocol::PlistValue(7), mirroring};
    PlistDictionary body;
    body.set("streams", streams);
    const std::string bytes = plist_body(body);
    EXPECT_EQ(read_stream_types(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
              (std::vector<std::int64_t>{96, 110}));

    // A streams value that is not an array, or an empty body, gives an empty list rather than an
    // error.
    PlistDictionary not_array;
    not_array.set("streams", audio);
    const std::string other = plist_body(not_array);
    EXPECT_TRUE(read_stream_types(std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size())).empty());
    EXPECT_TRUE(read_stream_types({}).empty());
}

}  // namespace
}  // namespace kestrovane::receiver
