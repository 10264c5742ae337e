// The background tasks that the shell and the native media module start.

#include "core/async/task.hpp"
#include "desktop/background_tasks.hpp"
#include "desktop/account_store.hpp"
#include "desktop/records.hpp"
#include "desktop/tests/desktop_harness.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kestrovane::desktop {
namespace {

using receiver::ErrorEvent;
using receiver::ReceiverEvent;
using receiver::ReceiverStatus;
using receiver::SessionRemoved;
using receiver::StatusChanged;
using testing::DesktopHarness;
using testing::EmittedEvent;
using testing::FakeReply;

// Builds the form forward_receiver_events should give: each event under "receiver-event" with its
// JSON.
std::vector<EmittedEvent> as_emitted(const std::vector<ReceiverEvent>& events) {
    std::vector<EmittedEvent> emitted;
    for (const auto& event : events) emitted.push_back({"receiver-event", to_json(event)});
    return emitted;
}

TEST(ForwardReceiverEvents, EmitsEveryEventInPublicationOrder) {
    DesktopHarness d;
    // The task holds the application, whose receiver keeps the channel open: it ends only when aborted.
    const async::JoinHandle forwarding =
        async::spawn(d.h.runtime.executor(), forward_receiver_events(d.app, d.receiver.subscribe()));
    // Starting, adding two sessions and stopping produce the eight events counted below.
    ASSERT_TRUE(d.receiver.start().has_value());
    const std::vector<std::string> ids = d.add_sessions({"192.0.2.1", "192.0.2.2"});
    d.h.run(d.receiver.stop());
    const std::vector<ReceiverEvent> published = d.h.drain_events();
    ASSERT_EQ(published.size(), 8u);  // starting, running, 2 x sessionUpdated, stopping, 2 x sessionRemoved, stopped
    // Forwarding runs on the runtime's threads, so the test waits until it has caught up before
    // comparing.
    EXPECT_TRUE(d.app->wait_for_events([&](const auto& emitted) { return emitted.size() >= published.size(); }));
    EXPECT_EQ(d.app->emitted(), as_emitted(published));
    // Aborted and then joined, so the task has ended before the harness it holds is destroyed.
    forwarding.abort();
    d.h.run(forwarding.join());
}

TEST(ForwardReceiverEvents, ALaggingSubscriptionSkipsTheOldestAndAClosedChannelEndsTheTask) {
    DesktopHarness d;
    // A channel of the test's own, so dropping its only sender closes it; the receiver's channel
    // would stay open.
    std::optional<async::BroadcastChannel<ReceiverEvent>::Sender> channel =
        async::BroadcastChannel<ReceiverEvent>::open(receiver::event_channel_capacity);
    receiver::EventSubscription subscription = channel->subscribe();
    std::vector<ReceiverEvent> sent;
    // Three hundred sends exceed the channel's capacity, so the subscription lags and only the
    // newest event_channel_capacity events are still buffered.
    for (int i = 0; i < 300; ++i) {
        sent.push_back(ErrorEvent{"event " + std::to_string(i)});
        channel->send(sent.back());
    }
    // Dropping the sender closes the channel after the buffered events, which ends the forwarding
    // task.
    channel.reset();
    d.h.run(forward_receiver_events(d.app, std::move(subscription)));  // returns once the channel closed
    // The expected list is the last event_channel_capacity events that were sent, in the order
    // they were sent.
    EXPECT_EQ(d.app->emitted(), as_emitted({sent.end() - receiver::event_channel_capacity, sent.end()}));
}

// start_on_launch decides whether the receiver starts. A token file alone decides whether /user/me
// is fetched and the account signed in, even after a failed start.
TEST(StartupTask, StartsTheReceiverOnlyWhenAskedAndFetchesTheAccountOnlyWithATokenFile) {
    const struct {
        bool start_on_launch;
        bool token_file;
        std::optional<std::string> start_failure;
        ReceiverStatus status;
    } cases[] = {
        {true, false, std::nullopt, ReceiverStatus::Running},
        {false, true, std::nullopt, ReceiverStatus::Stopped},
        {true, true, "no network", ReceiverStatus::Failed},  // a failed start still fetches the account
    };
    for (const auto& c : cases) {
        receiver::ReceiverConfig config;
        config.start_on_launch = c.start_on_launch;
        DesktopHarness d(config);
        auto& service = d.use_service();
        service.reply("/user/me", FakeReply{.body = R"({"email":"a@example.com"})"});
        if (c.token_file) receiver::testing::write_file(d.state().auth_path, "token");
        // A null failure lets the start succeed.
        d.h.responders->fail_start(c.start_failure);
        d.h.run(startup_task(d.app, d.state()));
        EXPECT_EQ(d.receiver.status(), c.status);
        EXPECT_EQ(service.requests().size(), c.token_file ? 1u : 0u);
        EXPECT_EQ(d.state().account->snapshot().is_logged_in, c.token_file);
    }
}

// While the test holds control_lock, startup_task cannot start the receiver; once the lock is
// released, the first event is Starting.
TEST(StartupTask, StartsUnderTheControlLock) {
    DesktopHarness d;
    auto control = d.h.run(d.state().control_lock->lock());
    async::spawn(d.h.runtime.executor(), startup_task(d.app, d.state()));
    // Gives a task that does not wait for the lock time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Stopped);
    control.unlock();
    EXPECT_EQ(d.h.next_event(), ReceiverEvent{StatusChanged{ReceiverStatus::Starting}});
}

TEST(ToggleReceiver, StartsAStoppedOrFailedReceiverAndStopsARunningOne) {
    DesktopHarness d;
    // From Stopped a toggle starts; a failed start leaves Failed, and the next toggle from Failed
    // starts again.
    d.h.responders->fail_start("no network");
    d.h.run(toggle_receiver(d.app));
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Failed);

    d.h.responders->fail_start(std::nullopt);
    d.h.run(toggle_receiver(d.app));
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Running);
    d.h.run(toggle_receiver(d.app));
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Stopped);
    d.h.run(toggle_receiver(d.app));
    EXPECT_EQ(d.receiver.status(), ReceiverStatus::Running);
}

// Both toggles queue behind the held lock. The expected events show that each one acts on the
// status it finds: the first stops the running receiver and the second starts it again.
TEST(ToggleReceiver, TwoTogglesAtOnceStopThenStart) {
    DesktopHarness d;
    ASSERT_TRUE(d.receiver.start().has_value());
    // Removes the start's own events, so only the toggles' four are read.
    d.h.drain_events();
    auto control = d.h.run(d.state().control_lock->lock());
    async::spawn(d.h.runtime.executor(), toggle_receiver(d.app));
    async::spawn(d.h.runtime.executor(), toggle_receiver(d.app));
    control.unlock();
    std::vector<ReceiverEvent> events;
    while (events.size() < 4) {
        auto event = d.h.next_event();
        ASSERT_TRUE(event.has_value());
        events.push_back(*event);
    }
    EXPECT_EQ(events, (std::vector<ReceiverEvent>{
                          StatusChanged{ReceiverStatus::Stopping}, StatusChanged{ReceiverStatus::Stopped},
                          StatusChanged{ReceiverStatus::Starting}, StatusChanged{ReceiverStatus::Running}}));
}

TEST(PresentationWindowClosed, RemovesTheSessionAndLogsOnlyWhenOneWasRemoved) {
    DesktopHarness d;
    const std::vector<std::string> ids = d.add_sessions({"192.0.2.1"});
    d.h.drain_events();
    // The first close removes the session, publishes one SessionRemoved and logs one INFO line
    // with the session id.
    d.h.run(on_presentation_window_closed(d.receiver, ids[0]));
    EXPECT_EQ(d.h.drain_events(), (std::vector<ReceiverEvent>{SessionRemoved{ids[0]}}));
    EXPECT_EQ(d.h.log.count({"INFO", "kestrovane_desktop: native presentation window closed",
                             "session_id=" + ids[0]}),
              1u);

    // A second close for the same id finds nothing, so no event is published and the log count
    // stays at one.
    d.h.run(on_presentation_window_closed(d.receiver, ids[0]));
    EXPECT_TRUE(d.h.drain_events().empty());
    EXPECT_EQ(d.h.log.count({"native presentation window closed"}), 1u);
}

TEST(PresentationWindowClosed, TheCallbackRemovesTheSessionInATaskOfItsOwn) {
    DesktopHarness d;
    const std::vector<std::string> ids = d.add_sessions({"192.0.2.1"});
    d.h.drain_events();
    // The handler returns at once and does the removal in a task on the runtime; next_event waits
    // for it.
    const WindowClosedHandler handler = presentation_window_closed_callback(d.receiver);
    // Window threads call it; a thread that is none of the runtime's.
    std::thread window_thread([&] { handler(ids[0]); });
    window_thread.join();
    EXPECT_EQ(d.h.next_event(), ReceiverEvent{SessionRemoved{ids[0]}});
    EXPECT_TRUE(d.h.run(d.receiver.sessions()).empty());
}

}  // namespace
}  // namespace kestrovane::desktop
