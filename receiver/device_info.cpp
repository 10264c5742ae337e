/*
 * Builds the device description as a binary plist from the current config and identity. It carries
 * a display entry sized by the resolution and both TXT sets embedded as their encoded record
 * bytes. A failure to parse the features text or to encode the plist is reported as
 * `HandlerError::bad_request()`.
 */
#include "receiver/device_info.hpp"

#include "core/protocol/features.hpp"
#include "core/protocol/plist.hpp"
#include "core/uuid.hpp"
#include "receiver/advertisement.hpp"
#include "receiver/receiver.hpp"

#include <string>

namespace kestrovane::receiver {

using protocol::PlistArray;
using protocol::PlistData;
using protocol::PlistDictionary;

std::expected<std::vector<std::uint8_t>, HandlerError> build_info_plist(const Receiver& receiver) {
    // The config is copied once, so every field below comes from the same settings.
    const ReceiverConfig config = receiver.config();
    const auto features = protocol::parse_features("0x527FFFF7,0x1E");
    if (!features) return std::unexpected(HandlerError::bad_request());
    const DisplaySize size = display_size(config.resolution);
    const ReceiverIdentity& identity = receiver.identity();

    PlistDictionary display;
    display.set("width", size.width);
    display.set("widthPhysical", size.width);
    display.set("widthPixels", size.width);
    display.set("height", size.height);
    display.set("heightPhysical", size.height);
    display.set("heightPixels", size.height);
    display.set("features", 14);
    display.set("maxFPS", 60);
    display.set("overscanned", false);
    display.set("refreshRate", 60);
    display.set("rotation", false);
    // A new random UUID is made on each call, so the display's uuid differs between requests.
    display.set("uuid", uuid::v4_hyphenated());

    const std::string device_id = device_id_colon_hex(identity);
    const auto& key = identity.public_key();
    PlistDictionary info;
    info.set("deviceID", device_id);
    // `deviceID` and `macAddress` carry the same colon-separated identifier.
    info.set("macAddress", device_id);
    info.set("features", *features);
    info.set("statusFlags", 4);
    info.set("vv", 2);
    info.set("model", "AppleTV3,2");
    // Here the public key is stored as raw bytes, whereas both TXT sets carry it base64-encoded.
    info.set("pk", PlistData(key.begin(), key.end()));
    info.set("pi", identity.id());
    info.set("sourceVersion", "220.68");
    info.set("protocolVersion", "1.1");
    info.set("sdk", "AirPlay;2.0.2");
    info.set("name", config.device_name);
    info.set("nameIsFactoryDefault", false);
    info.set("keepAliveLowPower", true);
    info.set("keepAliveSendStatsAsBody", true);
    // Because the bytes come from `encode_txt`, any pair longer than 255 bytes is absent here too.
    info.set("txtAirPlay", PlistData(encode_txt(airplay_txt(config, identity))));
    info.set("txtRAOP", PlistData(encode_txt(raop_txt(identity))));
    info.set("displays", PlistArray{std::move(display)});

    auto encoded = protocol::encode_binary_plist(info);
    if (!encoded) return std::unexpected(HandlerError::bad_request());
    return std::move(*encoded);
}

}  // namespace kestrovane::receiver
