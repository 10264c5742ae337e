#pragma once
// The device description that GET /info answers: identity, model, versions, features, the TXT
// records and one display of the configured resolution, as a binary property list.

#include "receiver/errors.hpp"

#include <cstdint>
#include <expected>
#include <vector>

namespace kestrovane::receiver {

class Receiver;

// Built afresh for every request from the configuration of that moment; BadRequest when the
// features text cannot be parsed or the property-list writer fails.
std::expected<std::vector<std::uint8_t>, HandlerError> build_info_plist(const Receiver& receiver);

}  // namespace kestrovane::receiver
