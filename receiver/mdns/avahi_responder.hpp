#pragma once
// The production responder: Avahi's embeddable mDNS stack (avahi-core) on a thread of its own.
// It needs no avahi-daemon and coexists with one: IPv4 only, loopback and point-to-point
// interfaces left out, and it publishes its own address records (without reverse-lookup records)
// for the host names of its services.

#include "receiver/mdns/responder.hpp"

namespace kestrovane::receiver::mdns {

// The error is Avahi's text, with the last warning it logged while failing.
std::expected<std::unique_ptr<Responder>, std::string> start_avahi_responder();

}  // namespace kestrovane::receiver::mdns
