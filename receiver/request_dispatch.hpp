#pragma once
// One decoded request of a control connection: find (or, for SETUP, create) its session, answer
// it by method and target, log it and its reply.

#include "core/protocol/rtsp.hpp"
#include "receiver/connection_context.hpp"
#include "receiver/receiver.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrovane::receiver {

struct HandledRequest {
    protocol::RtspResponse response;
    // For a TEARDOWN that ends its session: the session to remove once the reply is written.
    std::optional<std::string> remove_session;
};

// Never fails: a handler's error becomes its error reply.
asio::awaitable<HandledRequest> handle_request(Receiver receiver, ConnectionContext& context,
                                               protocol::RtspRequest request);

// The sender's name from its headers, else from a property-list body; trimmed, never empty.
std::optional<std::string> client_names(const protocol::RtspRequest& request);

// The integer "type" of each dictionary in the body's "streams" array, in order; empty when the
// body is no property-list dictionary or has no such array.
std::vector<std::int64_t> read_stream_types(std::span<const std::uint8_t> body);

}  // namespace kestrovane::receiver
