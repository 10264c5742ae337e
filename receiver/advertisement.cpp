/*
 * Builds and registers the receiver's two mDNS service records, and builds the TXT properties that
 * the device description also embeds. `advertise` starts a responder from the factory it is given,
 * builds both records under one host name taken from the identity, and registers them on that
 * responder. On success it moves the responder and both full names into the returned
 * `Advertisement`. `unadvertise` consumes that value and uses the stored names to withdraw the
 * services.
 */
#include "receiver/advertisement.hpp"

#include "core/base64.hpp"
#include "receiver/config.hpp"
#include "receiver/identity.hpp"
#include "receiver/mdns/avahi_responder.hpp"

namespace kestrovane::receiver {
mdns::ResponderFactory default_responder_factory() {
    return mdns::start_avahi_responder;
}

std::expected<Advertisement, std::string> advertise(const ReceiverIdentity& identity, const ReceiverConfig& config,
                                                    std::uint16_t airplay_port, std::uint16_t raop_port,
                                                    const mdns::ResponderFactory& start_responder) {
    auto responder = start_responder();
    if (!responder) return std::unexpected(responder.error());

    const auto host_name = mdns_host_name(identity);
    auto airplay = mdns::make_service_record(airplay_service_type, config.device_name, host_name, airplay_port,
                                             airplay_txt(config, identity), accept_interface);
    if (!airplay) return std::unexpected(airplay.error());
    auto raop = mdns::make_service_record(raop_service_type, raop_instance_name(identity, config), host_name,
                                          raop_port, raop_txt(identity), accept_interface);
    if (!raop) return std::unexpected(raop.error());

    // Registration stops at the first failure and returns that error; the AirPlay record is not
    // tried when the RAOP one fails.
    for (const auto* record : {&*raop, &*airplay}) {
        if (auto registered = (*responder)->register_service(*record); !registered) {
            return std::unexpected(registered.error());
        }
    }
    // The full names are kept because `unadvertise` needs exactly these names to unregister.
    return Advertisement{airplay->full_name(), raop->full_name(), std::move(*responder)};
}

// Taken by value, so the responder is owned here and released when the function returns, after
// `shutdown`.
void unadvertise(Advertisement advertisement) {
    advertisement.responder->unregister_service(advertisement.airplay_fullname);
    advertisement.responder->unregister_service(advertisement.raop_fullname);
    advertisement.responder->shutdown();
}

TxtSet airplay_txt(const ReceiverConfig& config, const ReceiverIdentity& identity) {
    return TxtSet{
        {"deviceid", device_id_colon_hex(identity)},
        {"features", advertised_features},
        {"model", advertised_model},
        {"srcvers", advertised_source_version},
        {"flags", "0x4"},
        {"vv", "2"},
        {"pk", base64::encode(identity.public_key())},
        {"pi", identity.id()},
        {"name", config.device_name},
        {"protovers", "1.1"},
        {"acl", "0"},
        {"rsf", "0"},
        {"gcgl", "0"},
        {"vn", "65537"},
        {"pw", "0"},
    };
}

TxtSet raop_txt(const ReceiverIdentity& identity) {
    return TxtSet{
        {"ch", "2"},
        {"cn", "0,1,2,3"},
        {"da", "true"},
        {"et", "0,3,5"},
        {"md", "0,1,2"},
        {"pw", "0"},
        {"sr", "44100"},
        {"ss", "16"},
        {"sv", "false"},
        {"tp", "UDP"},
        {"txtvers", "1"},
        {"vn", "65537"},
        {"vs", advertised_source_version},
        {"am", advertised_model},
        {"pk", base64::encode(identity.public_key())},
        {"pi", identity.id()},
        {"features", advertised_features},
    };
}

// Each entry is one length byte and then "key=value". For example, {"pw","0"} gives 4, 'p', 'w',
// '=', '0'. A 200-byte key with a 60-byte value sums to 261 and is skipped. An empty set yields no
// bytes.
std::vector<std::uint8_t> encode_txt(const TxtSet& set) {
    std::vector<std::uint8_t> bytes;
    for (const auto& [key, value] : set) {
        const auto size = key.size() + 1 + value.size();
        if (size > 255) continue;
        bytes.push_back(static_cast<std::uint8_t>(size));
        bytes.insert(bytes.end(), key.begin(), key.end());
        bytes.push_back('=');
        bytes.insert(bytes.end(), value.begin(), value.end());
    }
    return bytes;
}

// For a device named "Kitchen", the result is the 12 hex digits, then "@Kitchen".
std::string raop_instance_name(const ReceiverIdentity& identity, const ReceiverConfig& config) {
    return device_id_hex(identity) + "@" + config.device_name;
}

bool accept_interface(const mdns::InterfaceAddress& candidate) {
    return candidate.address.is_v4() && candidate.address.to_v4().to_bytes()[0] != 127 && !candidate.point_to_point;
}

}  // namespace kestrovane::receiver
