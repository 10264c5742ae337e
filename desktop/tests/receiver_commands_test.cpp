// The receiver commands and the dispatcher, driven with JSON arguments against a real receiver.

#include "desktop/tests/desktop_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>

namespace kestrovane::desktop {
namespace {

using receiver::ReceiverEvent;
using receiver::ReceiverStatus;
using receiver::SessionRemoved;
using receiver::StatusChanged;
using testing::DesktopHarness;

CommandReply error(std::string text) { return std::unexpected(std::move(text)); }

TEST(Dispatcher, AnUnknownNameIsNotHandledAndNeverReplied) {
    DesktopHarness d;
    for (const std::string name : {"Set_receiver_enabled", "set_receiver_enabled ", "", "start_receiver"}) {
        bool replied = false;
        EXPECT_FALSE(invoke_handler(d.app, Invocation{name, {{"enabled", true}}, [&](CommandReply) { replied = true; }}))
            << name;
        EXPECT_FALSE(replied) << name;
    }
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Stopped);
}

TEST(Dispatcher, ARefusedArgumentNamesKeyAndCommandAndTheCommandDoesNotRun) {
    const struct {
        std::string command;
        nlohmann::json args;
        std::string text;
    } cases[] = {
        {"set_receiver_enabled", nlohmann::json::object(),
         "invalid args `enabled` for command `set_receiver_enabled`: command set_receiver_enabled missing required key "
         "enabled"},
        {"set_receiver_enabled", nlohmann::json::array({true}),
         "invalid args `enabled` for command `set_receiver_enabled`: command set_receiver_enabled missing required key "
         "enabled"},
        {"set_receiver_enabled", {{"enabled", "true"}},
         "invalid args `enabled` for command `set_receiver_enabled`: invalid type: string \"true\", expected a boolean"},
        {"set_receiver_enabled", {{"enabled", nullptr}},
         "invalid args `enabled` for command `set_receiver_enabled`: invalid type: null, expected a boolean"},
        {"set_receiver_enabled", {{"enabled", 1}},
         "invalid args `enabled` for command `set_receiver_enabled`: invalid type: integer `1`, expected a boolean"},
        {"disconnect_session", {{"sessionId", 7}},
         "invalid args `sessionId` for command `disconnect_session`: invalid type: integer `7`, expected a string"},
        {"disconnect_session", {{"sessionId", nlohmann::json::object()}},
         "invalid args `sessionId` for command `disconnect_session`: invalid type: map, expected a string"},
        {"focus_session", {{"session_id", "x"}},
         "invalid args `sessionId` for command `focus_session`: command focus_session missing required key sessionId"},
    };
    DesktopHarness d;
    const std::vector<std::string> ids = d.add_sessions({"192.0.2.1"});
    d.h.drain_events();
    for (const auto& c : cases) {
        EXPECT_EQ(d.invoke(c.command, c.args), error(c.text)) << c.command << " " << c.args.dump();
    }
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Stopped);
    EXPECT_TRUE(d.h.responders->calls().empty());
    EXPECT_EQ(d.h.media->count("focus_window"), 0u);
    EXPECT_TRUE(d.h.drain_events().empty());
}

TEST(SetReceiverEnabled, StartsAndStopsWithoutRepeatingAStartAndAlwaysReportsAStop) {
    DesktopHarness d;
    EXPECT_EQ(d.invoke("set_receiver_enabled", {{"enabled", true}}), "null");
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Running);
    EXPECT_EQ(d.h.drain_events(), (std::vector<ReceiverEvent>{StatusChanged{ReceiverStatus::Starting},
                                                              StatusChanged{ReceiverStatus::Running}}));
    EXPECT_EQ(d.invoke("set_receiver_enabled", {{"enabled", true}}), "null");
    EXPECT_TRUE(d.h.drain_events().empty());

    EXPECT_EQ(d.invoke("set_receiver_enabled", {{"enabled", false}}), "null");
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Stopped);
    EXPECT_EQ(d.h.drain_events(), (std::vector<ReceiverEvent>{StatusChanged{ReceiverStatus::Stopping},
                                                              StatusChanged{ReceiverStatus::Stopped}}));
    EXPECT_EQ(d.invoke("set_receiver_enabled", {{"enabled", false}}), "null");
    EXPECT_EQ(d.h.drain_events(), (std::vector<ReceiverEvent>{StatusChanged{ReceiverStatus::Stopped}}));
    EXPECT_FALSE(std::filesystem::exists(d.state().settings_path));
}

TEST(SetReceiverEnabled, AFailedStartRepliesTheReceiversErrorText) {
    DesktopHarness d;
    d.h.responders->fail_start("no network");
    EXPECT_EQ(d.invoke("set_receiver_enabled", {{"enabled", true}}), error("mDNS error: no network"));
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Failed);
    EXPECT_EQ(d.receiver.last_error(), "mDNS error: no network");
}

TEST(SetReceiverEnabled, WaitsForTheControlLock) {
    DesktopHarness d;
    auto control = d.h.run(d.state().control_lock->lock());
    std::promise<CommandReply> replied;
    ASSERT_TRUE(invoke_handler(d.app, Invocation{"set_receiver_enabled",
                                                 {{"enabled", true}},
                                                 [&](CommandReply reply) { replied.set_value(std::move(reply)); }}));
    auto reply = replied.get_future();
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Stopped);
    control.unlock();
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.get(), "null");
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Running);
}

TEST(DisconnectSession, RemovesALiveSessionOnce) {
    DesktopHarness d;
    const std::vector<std::string> ids = d.add_sessions({"192.0.2.1", "192.0.2.2"});
    d.h.drain_events();
    EXPECT_EQ(d.invoke("disconnect_session", {{"sessionId", ids[0]}}), "true");
    EXPECT_EQ(d.invoke("disconnect_session", {{"sessionId", ids[0]}}), "false");
    EXPECT_EQ(d.invoke("disconnect_session", {{"sessionId", "no-such-session"}}), "false");
    EXPECT_EQ(d.h.drain_events(), (std::vector<ReceiverEvent>{SessionRemoved{ids[0]}}));
    EXPECT_EQ(d.h.media->count("close " + ids[0]), 1u);
    EXPECT_EQ(d.h.run(d.receiver.sessions()).size(), 1u);
}

TEST(FocusSession, FocusesALiveSessionAndAnswersFalseOtherwise) {
    DesktopHarness d;
    const std::vector<std::string> ids = d.add_sessions({"192.0.2.1"});
    EXPECT_EQ(d.invoke("focus_session", {{"sessionId", ids[0]}}), "true");
    EXPECT_EQ(d.h.media->count("focus_window " + ids[0]), 1u);
    // Identifiers are compared exactly.
    std::string upper = ids[0];
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(d.invoke("focus_session", {{"sessionId", upper}}), "false");
    EXPECT_EQ(d.invoke("focus_session", {{"sessionId", "no-such-session"}}), "false");

    d.h.media->fail("focus_window", "Windows window focus failed with status -5");
    EXPECT_EQ(d.invoke("focus_session", {{"sessionId", ids[0]}}), "false");
    EXPECT_EQ(d.h.media->count("focus_window"), 2u);
    EXPECT_EQ(d.h.drain_events().size(), 1u);  // the session's creation; focusing publishes nothing
}

}  // namespace
}  // namespace kestrovane::desktop
