#pragma once
// The receiver's mDNS advertisement: an AirPlay service and a RAOP service on the two control
// ports, each with its TXT properties, under a host name derived from the device identifier.

#include "receiver/mdns/responder.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kestrovane::receiver {

class ReceiverIdentity;
struct ReceiverConfig;

using mdns::TxtSet;

inline constexpr const char* airplay_service_type = "_airplay._tcp.local.";
inline constexpr const char* raop_service_type = "_raop._tcp.local.";

// What the receiver tells senders about itself, in both TXT sets and in the device description.
inline constexpr const char* advertised_features = "0x527FFFF7,0x1E";
inline constexpr const char* advertised_model = "AppleTV3,2";
inline constexpr const char* advertised_source_version = "220.68";

// Owned by the running server from a successful `advertise` until `unadvertise`.
struct Advertisement {
    std::string airplay_fullname;
    std::string raop_fullname;
    std::unique_ptr<mdns::Responder> responder;
};

// The production responder factory (Avahi).
mdns::ResponderFactory default_responder_factory();

// Starts a responder and registers the RAOP service, then the AirPlay service. The error is the
// responder's own text; the caller reports it as "mDNS error: {}".
std::expected<Advertisement, std::string> advertise(const ReceiverIdentity& identity, const ReceiverConfig& config,
                                                    std::uint16_t airplay_port, std::uint16_t raop_port,
                                                    const mdns::ResponderFactory& start_responder =
                                                        default_responder_factory());

// Unregisters the AirPlay service, then the RAOP service, and shuts the responder down, without
// waiting for any of them; never fails.
void unadvertise(Advertisement advertisement);

TxtSet airplay_txt(const ReceiverConfig& config, const ReceiverIdentity& identity);
TxtSet raop_txt(const ReceiverIdentity& identity);

// DNS TXT record bytes: for each pair in key order, one length byte and "key=value"; a pair longer
// than 255 bytes is left out.
std::vector<std::uint8_t> encode_txt(const TxtSet& set);

// The RAOP instance name: the device identifier as 12 upper-case digits, "@", the device name.
std::string raop_instance_name(const ReceiverIdentity& identity, const ReceiverConfig& config);

// The receiver's filter: IPv4, not in 127.0.0.0/8, not a point-to-point link.
bool accept_interface(const mdns::InterfaceAddress& candidate);

}  // namespace kestrovane::receiver
