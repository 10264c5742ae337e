#pragma once
// What the receiver publishes to its subscribers, and the view of one session they see.

#include "core/protocol/session_state.hpp"
#include "receiver/config.hpp"

#include <string>
#include <variant>

namespace kestrovane::receiver {

struct SessionView {
    std::string session_id;
    std::string display_name;
    std::string client_address;  // the sender's IP address without port
    protocol::SessionPhase phase = protocol::SessionPhase::Negotiating;
    bool audio_active = false;

    bool operator==(const SessionView&) const = default;
};

struct StatusChanged {
    ReceiverStatus status;
    bool operator==(const StatusChanged&) const = default;
};
struct SessionUpdated {
    SessionView session;
    bool operator==(const SessionUpdated&) const = default;
};
struct SessionRemoved {
    std::string session_id;
    bool operator==(const SessionRemoved&) const = default;
};
struct ErrorEvent {
    std::string message;
    bool operator==(const ErrorEvent&) const = default;
};

using ReceiverEvent = std::variant<StatusChanged, SessionUpdated, SessionRemoved, ErrorEvent>;

// Capacity of the event channel: a subscriber further behind loses the oldest events.
inline constexpr std::size_t event_channel_capacity = 256;

}  // namespace kestrovane::receiver
