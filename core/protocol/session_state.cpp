/*
 * Names each session phase and applies events to a SessionState, refusing those its rule forbids.
 */
#include "core/protocol/session_state.hpp"

namespace kestrovane::protocol {

std::string_view phase_name(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::Negotiating: return "negotiating";
        case SessionPhase::Waiting: return "waiting";
        case SessionPhase::Streaming: return "streaming";
        case SessionPhase::Closed: return "closed";
    }
    return {};
}

bool SessionState::apply(SessionEvent event) {
    // A closed session comes back only through a reset.
    if (phase == SessionPhase::Closed && event != SessionEvent::Reset) return false;
    switch (event) {
        case SessionEvent::Reset:
            *this = SessionState{};
            return true;
        case SessionEvent::SetupCompleted:
            // Only SetupCompleted is restricted to one starting phase; MirroringStarted and the
            // audio events are accepted in any phase but Closed.
            if (phase != SessionPhase::Negotiating) return false;
            phase = SessionPhase::Waiting;
            return true;
        case SessionEvent::MirroringStarted:
            phase = SessionPhase::Streaming;
            return true;
        case SessionEvent::AudioStarted:
            audio_active = true;
            return true;
        case SessionEvent::MirroringStopped:
            // Stopping mirroring falls back to Waiting while audio still runs, and otherwise
            // closes the session.
            phase = audio_active ? SessionPhase::Waiting : SessionPhase::Closed;
            return true;
        case SessionEvent::AudioStopped:
            audio_active = false;
            // Stopping audio closes the session unless mirroring is streaming.
            if (phase != SessionPhase::Streaming) phase = SessionPhase::Closed;
            return true;
    }
    return false;
}

}  // namespace kestrovane::protocol
