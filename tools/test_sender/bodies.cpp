/*
 * Builds the property-list request bodies a test sender writes, and reads the ports out of a SETUP
 * reply, all through the binary plist encoder and decoder in core/protocol. A body that cannot be
 * encoded throws. A reply that is not a dictionary comes back as an error value. Inside a
 * dictionary, missing or mistyped fields fall back to defaults instead of failing.
 */
#include "tools/test_sender/bodies.hpp"

#include <stdexcept>

#include "core/protocol/plist.hpp"

namespace kestrovane::test_sender {
namespace {

using protocol::PlistArray;
using protocol::PlistData;
using protocol::PlistDictionary;
using protocol::PlistInteger;
using protocol::PlistValue;

// Throws with the encoder's own message, so a body that cannot be encoded stops the session
// instead of sending nothing.
Bytes encode(const PlistDictionary& dictionary) {
    auto bytes = protocol::encode_binary_plist(dictionary);
    if (!bytes) throw std::runtime_error(bytes.error().message);
    return std::move(*bytes);
}

// Falls back when the key is absent, holds another type, or holds an integer that does not fit in
// 64 signed bits.
std::int64_t integer_or(const PlistDictionary& dictionary, std::string_view key, std::int64_t fallback) {
    const PlistValue* value = dictionary.find(key);
    if (value == nullptr) return fallback;
    const auto* integer = value->get_if<PlistInteger>();
    if (integer == nullptr) return fallback;
    return integer->to_i64().value_or(fallback);
}

}  // namespace

Bytes mirroring_setup_body(std::uint16_t timing_port, const Key16& key, const Key16& iv) {
    return encode(PlistDictionary{
        {"isScreenMirroringSession", true},
        {"timingPort", static_cast<std::int64_t>(timing_port)},
        {"ekey", PlistData(key.begin(), key.end())},
        {"eiv", PlistData(iv.begin(), iv.end())},
        {"deviceID", "02:00:00:00:00:01"},
        {"sessionUUID", "9A4C2F0E-3A1B-4F6D-8C2E-5B7D9E1F3A6C"},
    });
}

Bytes stream_setup_body(std::int64_t type, std::optional<std::int64_t> stream_connection_id) {
    PlistDictionary stream{{"type", type}};
    if (stream_connection_id) stream.set("streamConnectionID", *stream_connection_id);
    // Only streams of type 96 get the audio format fields; 480 samples per frame at 44100 Hz match
    // the audio fixture file the sender reads.
    if (type == 96) {
        stream.set("ct", 8);   // AAC-ELD
        stream.set("spf", 480);
        stream.set("sr", 44100);
    }
    return encode(PlistDictionary{{"streams", PlistArray{PlistValue(std::move(stream))}}});
}

// One dictionary per type, in the given order; an empty list gives an empty streams array.
Bytes teardown_body(const std::vector<std::int64_t>& stream_types) {
    PlistArray streams;
    for (const auto type : stream_types) streams.emplace_back(PlistDictionary{{"type", type}});
    return encode(PlistDictionary{{"streams", std::move(streams)}});
}

std::expected<SetupReplyPorts, std::string> read_setup_reply(const Bytes& body) {
    auto dictionary = protocol::decode_plist_dictionary(body);
    if (!dictionary) return std::unexpected(std::string("SETUP reply is not a property-list dictionary"));
    // Each port stays -1 when the reply lacks it or holds a non-integer. A missing or non-array
    // streams entry leaves the list empty, and elements that are not dictionaries are skipped.
    SetupReplyPorts ports;
    ports.event_port = integer_or(*dictionary, "eventPort", -1);
    ports.timing_port = integer_or(*dictionary, "timingPort", -1);
    if (const PlistValue* streams = dictionary->find("streams")) {
        if (const auto* array = streams->get_if<PlistArray>()) {
            for (const auto& element : *array) {
                const auto* stream = element.get_if<PlistDictionary>();
                if (stream == nullptr) continue;
                ports.streams.push_back({integer_or(*stream, "type", 0), integer_or(*stream, "dataPort", -1),
                                         integer_or(*stream, "controlPort", -1)});
            }
        }
    }
    return ports;
}

}  // namespace kestrovane::test_sender
