#pragma once
// The property-list bodies a sender writes (SETUP, TEARDOWN) and the SETUP reply it reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tools/test_sender/fixtures.hpp"
#include "tools/test_sender/media_packets.hpp"

namespace kestrovane::test_sender {

Bytes mirroring_setup_body(std::uint16_t timing_port, const Key16& key, const Key16& iv);
// One stream of `type`; `stream_connection_id` only when given.
Bytes stream_setup_body(std::int64_t type, std::optional<std::int64_t> stream_connection_id);
Bytes teardown_body(const std::vector<std::int64_t>& stream_types);

struct StreamPorts {
    std::int64_t type = 0;
    std::int64_t data_port = -1;
    std::int64_t control_port = -1;
};

struct SetupReplyPorts {
    std::vector<StreamPorts> streams;
    std::int64_t event_port = -1;
    std::int64_t timing_port = -1;
};

std::expected<SetupReplyPorts, std::string> read_setup_reply(const Bytes& body);

}  // namespace kestrovane::test_sender
