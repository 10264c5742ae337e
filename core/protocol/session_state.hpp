#pragma once
// The one rule by which a receiver session's phase and audio flag change.

#include <cstdint>
#include <string_view>

namespace kestrovane::protocol {

enum class SessionPhase : std::uint8_t { Negotiating, Waiting, Streaming, Closed };

// "negotiating", "waiting", "streaming" or "closed", as the user interface shows it.
std::string_view phase_name(SessionPhase phase);

enum class SessionEvent : std::uint8_t {
    Reset,
    SetupCompleted,
    MirroringStarted,
    AudioStarted,
    MirroringStopped,
    AudioStopped,
};

struct SessionState {
    bool audio_active = false;
    SessionPhase phase = SessionPhase::Negotiating;

    // False when the rule refuses the event; the state is then left exactly as it was.
    bool apply(SessionEvent event);

    friend bool operator==(const SessionState&, const SessionState&) = default;
};

}  // namespace kestrovane::protocol
