#pragma once
// What the receiver asks of an mDNS/DNS-SD responder: start it, register service records that
// take their addresses from the interfaces a filter accepts, withdraw them by full name, shut it
// down. The production responder is avahi_responder.hpp's; tests use fake_responder.hpp's.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kestrovane::receiver::mdns {

// Key to value, ordered by the keys' bytes.
using TxtSet = std::map<std::string, std::string>;

// One address of one network interface, as the responder offers it to an interface filter.
struct InterfaceAddress {
    std::string interface_name;
    unsigned interface_index = 0;
    asio::ip::address address;
    bool point_to_point = false;
};

// Answers whether records may be announced on that interface with that address.
using InterfaceFilter = std::function<bool(const InterfaceAddress&)>;

// A service as registered: the responder announces it, with address records for its host name,
// on every interface address the filter accepts, and follows address changes by itself.
struct ServiceRecord {
    std::string service_type;   // e.g. "_airplay._tcp.local."
    std::string instance_name;  // UTF-8, may contain spaces and dots
    std::string host_name;      // e.g. "kestrovane-021a2b3c4d5e.local."
    std::uint16_t port = 0;
    TxtSet txt;
    InterfaceFilter interface_filter;

    // The instance name, a dot and the service type: the name `unregister_service` takes.
    std::string full_name() const;
};

// Makes a record after checking its TXT pairs: every key ASCII and without "=", and every pair,
// written as key "=" value, at most 255 bytes. The error names the offending key.
std::expected<ServiceRecord, std::string> make_service_record(std::string service_type,
                                                              std::string instance_name,
                                                              std::string host_name, std::uint16_t port,
                                                              TxtSet txt, InterfaceFilter interface_filter);

// A running responder with a thread of its own. Destroying it shuts it down.
class Responder {
public:
    virtual ~Responder() = default;

    // Probes for the names, announces the record and answers for it until it is unregistered.
    // Renaming on a name conflict is the responder's business.
    virtual std::expected<void, std::string> register_service(const ServiceRecord& record) = 0;

    // Withdraws the record registered under this full name (goodbye announcements); returns at
    // once; an unknown name is ignored.
    virtual void unregister_service(const std::string& full_name) = 0;

    // Stops the responder's thread; returns at once. Later calls do nothing.
    virtual void shutdown() = 0;
};

// Starts a responder; the error is the responder's own text.
using ResponderFactory = std::function<std::expected<std::unique_ptr<Responder>, std::string>()>;

}  // namespace kestrovane::receiver::mdns
