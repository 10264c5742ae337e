/*
 * Checks a session state machine made of an audio flag and a phase, driven by events through
 * `apply`, which returns whether an event was accepted. A transition table checks each event's
 * acceptance and the state it leaves. A second test checks that a closed session refuses every
 * event except Reset. A third checks the default state and the text each phase prints as.
 */
#include "core/protocol/session_state.hpp"

#include <gtest/gtest.h>

namespace {

using kestrovane::protocol::phase_name;
using kestrovane::protocol::SessionEvent;
using kestrovane::protocol::SessionPhase;
using kestrovane::protocol::SessionState;

using Phase = SessionPhase;
using Event = SessionEvent;

// Mirroring that stops while audio is on falls back to Waiting, but without audio it closes. Audio
// that stops while streaming only clears the flag. A refused event must leave the state exactly as
// it was, while MirroringStarted in Streaming is accepted and changes nothing.
TEST(SessionState, Transitions) {
    struct Case {
        SessionState from;
        Event event;
        SessionState to;
        bool accepted;
    };
    const Case cases[] = {
        {{false, Phase::Negotiating}, Event::SetupCompleted, {false, Phase::Waiting}, true},
        {{true, Phase::Negotiating}, Event::SetupCompleted, {true, Phase::Waiting}, true},
        {{false, Phase::Waiting}, Event::SetupCompleted, {false, Phase::Waiting}, false},
        {{false, Phase::Streaming}, Event::SetupCompleted, {false, Phase::Streaming}, false},
        {{false, Phase::Negotiating}, Event::MirroringStarted, {false, Phase::Streaming}, true},
        {{true, Phase::Waiting}, Event::MirroringStarted, {true, Phase::Streaming}, true},
        {{false, Phase::Streaming}, Event::MirroringStarted, {false, Phase::Streaming}, true},
        {{false, Phase::Waiting}, Event::AudioStarted, {true, Phase::Waiting}, true},
        {{true, Phase::Streaming}, Event::MirroringStopped, {true, Phase::Waiting}, true},
        {{false, Phase::Streaming}, Event::MirroringStopped, {false, Phase::Closed}, true},
        {{false, Phase::Negotiating}, Event::MirroringStopped, {false, Phase::Closed}, true},
        {{true, Phase::Streaming}, Event::AudioStopped, {false, Phase::Streaming}, true},
        {{true, Phase::Waiting}, Event::AudioStopped, {false, Phase::Closed}, true},
        {{false, Phase::Negotiating}, Event::AudioStopped, {false, Phase::Closed}, true},
        {{true, Phase::Streaming}, Event::Reset, {false, Phase::Negotiating}, true},
    };
    // Each case applies its event to a copy of `from`, so the table itself is never changed.
    // Acceptance and the resulting state are checked separately because a refused event must also
    // leave the state untouched.
    for (const auto& c : cases) {
        SessionState state = c.from;
        // The event is reported by its underlying integer, while the starting phase is printed
        // through `phase_name`.
        EXPECT_EQ(state.apply(c.event), c.accepted) << static_cast<int>(c.event);
        EXPECT_EQ(state, c.to) << phase_name(c.from.phase) << " + event " << static_cast<int>(c.event);
    }
}

// Both audio values are tried, and a refused event must keep the audio flag as well as the Closed
// phase. Reset then returns to the default state, which clears audio even when it was on.
TEST(SessionState, ClosedLeavesOnlyThroughReset) {
    const Event refused[] = {Event::SetupCompleted, Event::MirroringStarted, Event::AudioStarted,
                             Event::MirroringStopped, Event::AudioStopped};
    for (const bool audio : {false, true}) {
        for (const Event event : refused) {
            SessionState state{audio, Phase::Closed};
            EXPECT_FALSE(state.apply(event));
            // The extra parentheses keep the comma in the braced initializer from splitting the
            // macro's arguments.
            EXPECT_EQ(state, (SessionState{audio, Phase::Closed}));
        }
        SessionState state{audio, Phase::Closed};
        EXPECT_TRUE(state.apply(Event::Reset));
        EXPECT_EQ(state, SessionState{});
    }
}

// A default-constructed state must equal one built explicitly without audio in Negotiating, and
// each phase must print as the lowercase text shown.
TEST(SessionState, NewSessionIsNegotiatingWithoutAudio) {
    EXPECT_EQ(SessionState{}, (SessionState{false, Phase::Negotiating}));
    EXPECT_EQ(phase_name(Phase::Negotiating), "negotiating");
    EXPECT_EQ(phase_name(Phase::Waiting), "waiting");
    EXPECT_EQ(phase_name(Phase::Streaming), "streaming");
    EXPECT_EQ(phase_name(Phase::Closed), "closed");
}

}  // namespace
