// The receiver commands and the dispatcher, driven with JSON arguments against a real receiver.

#include "desktop/records.hpp"
#include "desktop/settings_file.hpp"
#include "desktop/tests/desktop_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>

namespace kestrovane::desktop {
namespace {

using receiver::ReceiverConfig;
using receiver::ReceiverEvent;
using receiver::ReceiverStatus;
using receiver::SessionRemoved;
using receiver::StatusChanged;
using receiver::testing::read_file;
using receiver::testing::write_file;
using testing::DesktopHarness;

// Wraps text as the error side of CommandReply, so one EXPECT_EQ can compare a whole reply,
// whether it is a value or an error.
CommandReply error(std::string text) { return std::unexpected(std::move(text)); }

// Turns a successful reply's JSON text into a document for field-by-field checks. An error reply
// throws with its text instead, so a failure shows the receiver's reason rather than a parse error
// on an empty string.
nlohmann::json parsed(const CommandReply& reply) {
    if (!reply) throw std::runtime_error("error reply: " + reply.error());
    return nlohmann::json::parse(*reply);
}

// Command names must match exactly. A different case, a trailing space, the empty name and a name
// that is not a command all make invoke_handler return false, and the callback is never called, so
// a caller must not wait for a reply after a false return. The receiver staying Stopped shows that
// enabled=true was never acted on.
TEST(Dispatcher, AnUnknownNameIsNotHandledAndNeverReplied) {
    DesktopHarness d;
    // Each literal is copied into a std::string, which is the type Invocation takes for the
    // command name.
    for (const std::string name : {"Set_receiver_enabled", "set_receiver_enabled ", "", "start_receiver"}) {
        bool replied = false;
        EXPECT_FALSE(invoke_handler(d.app, Invocation{name, {{"enabled", true}}, [&](CommandReply) { replied = true; }}))
            << name;
        EXPECT_FALSE(replied) << name;
    }
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Stopped);
}

// A refused argument replies "invalid args `key` for command `name`: " followed by the decoder's
// own text. An empty object and an array both count as a missing key. A differently spelled key
// (session_id for sessionId) is also missing rather than mapped. Types are never coerced: the
// string "true", null and 1 are all refused where a boolean is expected.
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
    // A live session makes the later checks meaningful: had disconnect_session or focus_session
    // run despite a bad argument, an event or a focus_window call would have been recorded.
    const std::vector<std::string> ids = d.add_sessions({"192.0.2.1"});
    // Clears the session's creation event, so the final empty check sees only what the refused
    // commands published.
    d.h.drain_events();
    for (const auto& c : cases) {
        EXPECT_EQ(d.invoke(c.command, c.args), error(c.text)) << c.command << " " << c.args.dump();
    }
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Stopped);
    // No responder calls means set_receiver_enabled never reached the start path.
    EXPECT_TRUE(d.h.responders->calls().empty());
    EXPECT_EQ(d.h.media->count("focus_window"), 0u);
    EXPECT_TRUE(d.h.drain_events().empty());
}

// Every key is present even when there is nothing to report. Absent optionals such as maxSessions,
// the account fields, lastError and controlPorts are written as null, not omitted, and keys come
// in a fixed order, so the whole text can be compared exactly.
TEST(GetAppState, AStoppedReceiverWithNothingGivesEveryKeyWithNulls) {
    DesktopHarness d;
    EXPECT_EQ(d.invoke("get_app_state"),
              R"({"status":"stopped","settings":{"deviceName":"Kestrovane","resolution":"r720p","maxSessions":null,)"
              R"("wallMode":false,"startOnLaunch":true},"sessions":[],"account":{"isLoggedIn":false,"email":null,)"
              R"("name":null,"avatarUrl":null},"version":"1.1.2","platform":"windows","lastError":null,"controlPorts":null})");
}

TEST(GetAppState, ShowsTheRunningReceiverItsPortsAndSessions) {
    // As the settings JSON below confirms, the ReceiverConfig fields are, in order: device name,
    // resolution, session limit, wall mode and start on launch.
    DesktopHarness d(ReceiverConfig{"Wohnzimmer", receiver::Resolution::R1080p, 3, true, false});
    ASSERT_TRUE(d.receiver.start().has_value());
    // The IPv4-mapped IPv6 address checks that client addresses are reported as given, not
    // rewritten to dotted IPv4.
    const std::vector<std::string> ids = d.add_sessions({"192.0.2.1", "::ffff:192.0.2.2"});
    const nlohmann::json state = parsed(d.invoke("get_app_state"));
    EXPECT_EQ(state["status"], "running");
    EXPECT_EQ(state["settings"], nlohmann::json::parse(R"({"deviceName":"Wohnzimmer","resolution":"r1080p",)"
                                                       R"("maxSessions":3,"wallMode":true,"startOnLaunch":false})"));
    // Ports are only known once the receiver has started, so the expectation reads them from the
    // receiver instead of fixing numbers.
    const auto ports = *d.receiver.control_ports();
    EXPECT_EQ(state["controlPorts"], (nlohmann::json{{"airplay", ports.airplay}, {"raop", ports.raop}}));
    EXPECT_EQ(state["lastError"], nullptr);
    // Sessions are gathered into a map keyed by id because the test does not fix the order of the
    // sessions array.
    std::map<std::string, std::string> addresses;
    for (const auto& session : state["sessions"]) {
        // A freshly added session has a generic display name, the negotiating phase and no audio.
        EXPECT_EQ(session["displayName"], "iPhone or iPad");
        EXPECT_EQ(session["phase"], "negotiating");
        EXPECT_EQ(session["audioActive"], false);
        addresses[session["sessionId"]] = session["clientAddress"];
    }
    EXPECT_EQ(addresses, (std::map<std::string, std::string>{{ids[0], "192.0.2.1"}, {ids[1], "::ffff:192.0.2.2"}}));
}

// A failed start leaves status "failed" with the start error in lastError. The receiver prefixes
// the responder's text "no network" with "mDNS error: ". controlPorts is null because nothing is
// listening.
TEST(GetAppState, AfterAFailedStartShowsTheErrorAndNoPorts) {
    DesktopHarness d;
    d.h.responders->fail_start("no network");
    ASSERT_FALSE(d.receiver.start().has_value());
    const nlohmann::json state = parsed(d.invoke("get_app_state"));
    EXPECT_EQ(state["status"], "failed");
    EXPECT_EQ(state["lastError"], "mDNS error: no network");
    EXPECT_EQ(state["controlPorts"], nullptr);
}

// Enabling a running receiver replies null and publishes nothing. Disabling a stopped receiver
// still publishes Stopped, so the page always receives the final state. Neither direction writes
// the settings file.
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
    // A second disable finds nothing to stop, yet it emits exactly one StatusChanged{Stopped},
    // without a Stopping before it.
    EXPECT_EQ(d.invoke("set_receiver_enabled", {{"enabled", false}}), "null");
    EXPECT_EQ(d.h.drain_events(), (std::vector<ReceiverEvent>{StatusChanged{ReceiverStatus::Stopped}}));
    EXPECT_FALSE(std::filesystem::exists(d.state().settings_path));
}

// The start failure becomes the error reply, using the same text that last_error keeps.
TEST(SetReceiverEnabled, AFailedStartRepliesTheReceiversErrorText) {
    DesktopHarness d;
    d.h.responders->fail_start("no network");
    EXPECT_EQ(d.invoke("set_receiver_enabled", {{"enabled", true}}), error("mDNS error: no network"));
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Failed);
    EXPECT_EQ(d.receiver.last_error(), "mDNS error: no network");
}

// set_receiver_enabled takes control_lock before starting. While the test holds the lock, the
// handler accepts the invocation but neither replies nor starts; 100 ms of silence stands for
// "blocked". After unlock the reply must arrive, and the 10 s bound turns a deadlock into a
// failure rather than a hang.
TEST(SetReceiverEnabled, WaitsForTheControlLock) {
    DesktopHarness d;
    // d.h.run drives the lock acquisition to completion; the returned guard keeps control_lock
    // held until unlock().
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

// Changing only maxSessions or startOnLaunch writes the file and updates the config in place: the
// receiver keeps running, no status events appear and the existing session survives. A submitted
// config is not merged with the previous save; absent keys take defaults. Case 1 stores a limit of
// 2, and case 2 sends only startOnLaunch, so the limit returns to null. Case 3 sends {} and stores
// the defaults.
TEST(SaveSettings, AppliesWithoutRestartWhenOnlyTheLimitOrTheLaunchSettingChanged) {
    DesktopHarness d;
    ASSERT_TRUE(d.receiver.start().has_value());
    const std::vector<std::string> ids = d.add_sessions({"192.0.2.1"});
    d.h.drain_events();
    const struct {
        nlohmann::json config;
        ReceiverConfig saved;
    } cases[] = {
        {{{"maxSessions", 2}}, ReceiverConfig{"Kestrovane", receiver::Resolution::R720p, 2, false, true}},
        {{{"startOnLaunch", false}}, ReceiverConfig{"Kestrovane", receiver::Resolution::R720p, std::nullopt, false, false}},
        {nlohmann::json::object(), ReceiverConfig{}},  // exactly the current settings
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.invoke("save_settings", {{"config", c.config}}), "null") << c.config.dump();
        // settings_file_text gives the exact bytes expected on disk for a config.
        EXPECT_EQ(read_file(d.state().settings_path), settings_file_text(c.saved));
        EXPECT_EQ(d.receiver.config(), c.saved);
    }
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Running);
    EXPECT_TRUE(d.h.drain_events().empty());
    EXPECT_EQ(d.h.run(d.receiver.sessions()).size(), 1u);
}

// A new device name, resolution or wall mode needs a new advertisement, so a running receiver is
// stopped and started again. Events come in order: Stopping, the session's removal, Stopped,
// Starting, Running. The name is trimmed before it is saved: "  Living Room  " is stored as
// "Living Room".
TEST(SaveSettings, RestartsARunningReceiverWhenNameResolutionOrWallModeChanged) {
    const struct {
        nlohmann::json change;
        ReceiverConfig saved;
    } cases[] = {
        {{{"deviceName", "  Living Room  "}},
         ReceiverConfig{"Living Room", receiver::Resolution::R720p, std::nullopt, false, true}},
        {{{"resolution", "r4k"}}, ReceiverConfig{"Kestrovane", receiver::Resolution::R4k, std::nullopt, false, true}},
        {{{"wallMode", true}}, ReceiverConfig{"Kestrovane", receiver::Resolution::R720p, std::nullopt, true, true}},
    };
    for (const auto& [change, saved] : cases) {
        // Each case gets its own harness, so the registration list holds exactly one initial start
        // and one restart.
        DesktopHarness d;
        ASSERT_TRUE(d.receiver.start().has_value());
        const std::vector<std::string> ids = d.add_sessions({"192.0.2.1"});
        d.h.drain_events();
        EXPECT_EQ(d.invoke("save_settings", {{"config", change}}), "null") << change.dump();
        EXPECT_EQ(d.receiver.config(), saved);
        EXPECT_EQ(read_file(d.state().settings_path), settings_file_text(saved));
        EXPECT_EQ(d.h.drain_events(),
                  (std::vector<ReceiverEvent>{StatusChanged{ReceiverStatus::Stopping}, SessionRemoved{ids[0]},
                                              StatusChanged{ReceiverStatus::Stopped},
                                              StatusChanged{ReceiverStatus::Starting},
                                              StatusChanged{ReceiverStatus::Running}}))
            << change.dump();
        // The advertisement carries the new settings.
        const auto records = d.h.responders->registered();
        // Two records from the first start plus two from the restart make four; index 3 is
        // therefore a record of the restart.
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[3].instance_name, saved.device_name);  // the AirPlay service, registered second
    }
}

// A receiver that is not running takes the new settings into its config but is not started. A
// Failed receiver stays Failed and keeps its last_error, and neither case publishes an event.
TEST(SaveSettings, AStoppedOrFailedReceiverTakesTheSettingsWithoutStarting) {
    DesktopHarness d;
    EXPECT_EQ(d.invoke("save_settings", {{"config", {{"deviceName", "Kitchen"}}}}), "null");
    EXPECT_EQ(d.receiver.config().device_name, "Kitchen");
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Stopped);

    // fail_start makes the next start fail, producing a Failed receiver that still has a saved
    // error.
    d.h.responders->fail_start("no network");
    ASSERT_FALSE(d.receiver.start().has_value());
    d.h.drain_events();
    EXPECT_EQ(d.invoke("save_settings", {{"config", {{"deviceName", "Hall"}}}}), "null");
    EXPECT_EQ(d.receiver.config().device_name, "Hall");
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Failed);
    EXPECT_EQ(d.receiver.last_error(), "mDNS error: no network");
    EXPECT_TRUE(d.h.drain_events().empty());
}

// Device names that are only spaces, 51 characters long, or contain the control character 0x01 or
// U+0085 are refused with receiver::config_error_text. A missing config key is an argument error.
// Every refusal leaves the old file, creates no temporary file, keeps the receiver's config and
// publishes nothing.
TEST(SaveSettings, ARefusedNameOrConfigurationWritesNothingAndLeavesTheReceiverAlone) {
    const std::string config_error(receiver::config_error_text);
    const struct {
        nlohmann::json args;
        std::string text;
    } cases[] = {
        {{{"config", {{"deviceName", "   "}}}}, config_error},
        {{{"config", {{"deviceName", std::string(51, 'a')}}}}, config_error},
        {{{"config", {{"deviceName", "Bad\x01Name"}}}}, config_error},
        {{{"config", {{"deviceName", "Bad\u0085Name"}}}}, config_error},
        {nlohmann::json::object(),
         "invalid args `config` for command `save_settings`: command save_settings missing required key config"},
    };
    DesktopHarness d;
    ASSERT_TRUE(d.receiver.start().has_value());
    write_file(d.state().settings_path, "the old file");
    d.h.drain_events();
    for (const auto& c : cases) {
        EXPECT_EQ(d.invoke("save_settings", c.args), error(c.text)) << c.args.dump();
    }
    // A configuration the settings rules refuse is an argument error with the reader's text.
    for (const nlohmann::json& config : {nlohmann::json{{"resolution", "r8k"}}, nlohmann::json{{"maxSessions", 0}},
                                        nlohmann::json{{"wallMode", "yes"}}, nlohmann::json(5)}) {
        const CommandReply reply = d.invoke("save_settings", {{"config", config}});
        ASSERT_FALSE(reply.has_value()) << config.dump();
        // The expected text comes from decode_receiver_config itself, so the test checks that the
        // reader's error is forwarded with the argument prefix, without hard-coding its wording.
        EXPECT_EQ(reply.error(), "invalid args `config` for command `save_settings`: " +
                                     decode_receiver_config(config).error());
    }
    EXPECT_EQ(read_file(d.state().settings_path), "the old file");
    // Saving goes through a ".tmp" file beside the settings file; a refused save must not leave
    // one behind.
    EXPECT_FALSE(std::filesystem::exists(d.state().settings_path.string() + ".tmp"));
    EXPECT_EQ(d.receiver.config(), ReceiverConfig{});
    EXPECT_TRUE(d.h.drain_events().empty());
}

// A directory at settings.json.tmp makes the temporary write fail. The OS error text is replied,
// the old file is untouched and the config is unchanged, which shows the write happens before
// anything is applied. The wallMode change would otherwise restart the receiver, so the absence of
// events matters.
TEST(SaveSettings, AFailedWriteRepliesItsErrorAndAppliesNothing) {
    DesktopHarness d;
    ASSERT_TRUE(d.receiver.start().has_value());
    write_file(d.state().settings_path, "the old file");
    std::filesystem::create_directory(d.h.dir.path() / "settings.json.tmp");
    d.h.drain_events();
    EXPECT_EQ(d.invoke("save_settings", {{"config", {{"wallMode", true}}}}), error("Is a directory (os error 21)"));
    EXPECT_EQ(read_file(d.state().settings_path), "the old file");
    EXPECT_EQ(d.receiver.config(), ReceiverConfig{});
    EXPECT_TRUE(d.h.drain_events().empty());
}

// The settings are written and applied before the restart. When the restart fails, the reply
// carries the start error, but both the config and the file already hold the new name and the
// status is Failed.
TEST(SaveSettings, AFailedRestartRepliesTheStartErrorWithTheSettingsApplied) {
    DesktopHarness d;
    ASSERT_TRUE(d.receiver.start().has_value());
    d.h.responders->fail_start("no network");
    EXPECT_EQ(d.invoke("save_settings", {{"config", {{"deviceName", "Kitchen"}}}}), error("mDNS error: no network"));
    EXPECT_EQ(d.receiver.config().device_name, "Kitchen");
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Failed);
    EXPECT_EQ(read_file(d.state().settings_path), settings_file_text(d.receiver.config()));
}

// save_settings waits on the same control_lock. While the lock is held, nothing is written; the
// file appears and wall mode applies only after unlock.
TEST(SaveSettings, WaitsForTheControlLock) {
    DesktopHarness d;
    ASSERT_TRUE(d.receiver.start().has_value());
    auto control = d.h.run(d.state().control_lock->lock());
    std::promise<CommandReply> replied;
    ASSERT_TRUE(invoke_handler(d.app, Invocation{"save_settings",
                                                 {{"config", {{"wallMode", true}}}},
                                                 [&](CommandReply reply) { replied.set_value(std::move(reply)); }}));
    auto reply = replied.get_future();
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists(d.state().settings_path));
    control.unlock();
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.get(), "null");
    EXPECT_TRUE(d.receiver.config().wall_mode);
}

// disconnect_session replies true only when it removed a live session. The same id a second time,
// or an unknown id, replies false. The first call alone yields one SessionRemoved and one "close"
// to the media fake, and the other session stays.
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

// focus_session replies true and asks the media backend to focus the window. Ids are compared
// case-sensitively. A backend failure is reported as false, not as an error reply.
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
    // Two calls: the first success and the failed one. The upper-case and unknown ids never
    // reached the backend.
    EXPECT_EQ(d.h.media->count("focus_window"), 2u);
    EXPECT_EQ(d.h.drain_events().size(), 1u);  // the session's creation; focusing publishes nothing
}

}  // namespace
}  // namespace kestrovane::desktop
