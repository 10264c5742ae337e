/*
 * Joins a record's instance name and service type into its full name, and checks every TXT pair
 * before a record is built, so a record with a bad key or an overlong pair is never made.
 */
#include "receiver/mdns/responder.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrovane::receiver::mdns {

// Plain concatenation with no escaping: "Living Room" and "_airplay._tcp.local." give "Living
// Room._airplay._tcp.local.".
std::string ServiceRecord::full_name() const {
    return instance_name + "." + service_type;
}

std::expected<ServiceRecord, std::string> make_service_record(std::string service_type,
                                                              std::string instance_name,
                                                              std::string host_name, std::uint16_t port,
                                                              TxtSet txt, InterfaceFilter interface_filter) {
    for (const auto& [key, value] : txt) {
        // The cast makes UTF-8 bytes compare as 0x80 or more even where char is signed.
        const bool ascii = std::ranges::all_of(key, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii || key.find('=') != std::string::npos) {
            return std::unexpected(fmt::format("TXT key {:?} must be ASCII without '='", key));
        }
        // The 1 counts the "=" separator: a 10-byte key with a 245-byte value makes 256 and is
        // refused.
        if (key.size() + 1 + value.size() > 255) {
            return std::unexpected(fmt::format("TXT property {:?} is longer than 255 bytes", key));
        }
    }
    return ServiceRecord{std::move(service_type), std::move(instance_name), std::move(host_name), port,
                         std::move(txt), std::move(interface_filter)};
}

}  // namespace kestrovane::receiver::mdns
