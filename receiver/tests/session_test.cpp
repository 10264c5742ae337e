/*
 * Tests the receiver's session table through find_or_create_session, list_sessions, find_session
 * and remove_session, each run to completion on the harness's runtime. The fixture subscribes to a
 * broadcast event channel before building the shared receiver state, so every event the table
 * publishes can later be drained by published(). The cases show that a client is identified by its
 * address alone: ports are ignored, IPv4-mapped and plain IPv4 forms count as different clients,
 * and a link-local scope is dropped.
 */
#include "receiver/receiver_shared.hpp"
#include "receiver/session.hpp"
#include "receiver/tests/receiver_harness.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

namespace kestrovane::receiver {
namespace {

using testing::ReceiverHarness;

class SessionTableTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the subscription already exists when shared is
    // constructed and no event published from then on is missed.
    SessionTableTest()
        : events(async::BroadcastChannel<ReceiverEvent>::open(event_channel_capacity)),
          subscription(events.subscribe()),
          shared(std::make_shared<testing::FakeMediaFactory>(h.media), events, h.runtime.executor(),
                 h.runtime.blocking_executor(), {}) {}

    // Tests that reuse an address pass a different port to show that the port does not identify
    // the client.
    ConnectionContext client(const char* address, std::uint16_t port = 50000) {
        return ConnectionContext{std::nullopt, asio::ip::tcp::endpoint(asio::ip::make_address(address), port)};
    }

    ClientSession find_or_create(const ConnectionContext& context, SessionLimits limits = {}) {
        // Returns the handle together with whether a new session was made; the limit applies only
        // when one would be made.
        return h.run(find_or_create_session(shared, context, std::nullopt, limits));
    }
    SessionHandle create(const ConnectionContext& context, SessionLimits limits = {}) {
        return find_or_create(context, limits).handle;
    }

    // try_recv yields nothing once the queue is empty, so this never blocks and also clears the
    // events seen so far.
    std::vector<ReceiverEvent> published() {
        std::vector<ReceiverEvent> all;
        for (auto event = subscription.try_recv(); event; event = subscription.try_recv()) all.push_back(*event);
        return all;
    }

    ReceiverHarness h;
    async::BroadcastChannel<ReceiverEvent>::Sender events;
    EventSubscription subscription;
    ReceiverShared shared;
};

TEST_F(SessionTableTest, NewSessionStartsNegotiatingWithItsSocketsAndPublishesItself) {
    EXPECT_TRUE(h.run(list_sessions(shared)).empty());
    SessionHandle handle = create(client("::ffff:192.0.2.7"));
    ASSERT_TRUE(handle);
    const auto views = h.run(list_sessions(shared));
    ASSERT_EQ(views.size(), 1u);
    const SessionView& view = views[0];
    EXPECT_EQ(view.display_name, "iPhone or iPad");
    EXPECT_EQ(view.client_address, "::ffff:192.0.2.7");
    EXPECT_EQ(view.phase, protocol::SessionPhase::Negotiating);
    EXPECT_FALSE(view.audio_active);
    EXPECT_EQ(published(), (std::vector<ReceiverEvent>{SessionUpdated{view}}));

    auto session = h.run(handle->lock());
    EXPECT_EQ(session->volume, 0.0);
    ASSERT_TRUE(session->sockets.has_value());
    EXPECT_EQ(session->ports, session->sockets->ports);
    EXPECT_FALSE(session->stream_token.is_cancelled());
    session->session_token.cancel();
    EXPECT_TRUE(session->stream_token.is_cancelled());  // a child of the session's token
}

TEST_F(SessionTableTest, ConcurrentRemovalsRemoveOnce) {
    SessionHandle handle = create(client("::ffff:192.0.2.8"));
    const std::string id = h.run(handle->lock())->id;
    // A child of the session token is stored as the timing token, so the test can check that
    // removal cancels it too.
    async::CancellationToken timing = h.run(handle->lock())->session_token.child();
    h.run(handle->lock())->timing_token = timing;
    // Drains the creation events so that only the removal's events are compared below.
    published();

    std::vector<std::future<bool>> removals;
    for (int i = 0; i < 4; ++i) {
        // Four removals of the same id are spawned at once; each future yields true only for the
        // call that actually removed the session.
        removals.push_back(asio::co_spawn(h.runtime.executor(), remove_session(shared, id), asio::use_future));
    }
    int removed = 0;
    for (auto& removal : removals) removed += removal.get() ? 1 : 0;
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(published(), (std::vector<ReceiverEvent>{SessionRemoved{id}}));
    EXPECT_EQ(h.media->count("close " + id), 1u);
    EXPECT_TRUE(timing.is_cancelled());
    EXPECT_TRUE(h.run(handle->lock())->session_token.is_cancelled());
    EXPECT_FALSE(h.run(find_session(shared, id)));
    EXPECT_FALSE(h.run(remove_session(shared, "no such session")));
    EXPECT_TRUE(published().empty());

    // The same client address then gets a new session.
    SessionHandle next = create(client("::ffff:192.0.2.8", 50001));
    EXPECT_NE(h.run(next->lock())->id, id);
}

TEST_F(SessionTableTest, LimitCountsOnlyNewSessions) {
    const SessionLimits one{1, false};
    const ClientSession made = find_or_create(client("::ffff:192.0.2.9"), one);
    SessionHandle first = made.handle;
    ASSERT_TRUE(first);
    EXPECT_TRUE(made.created);
    const ClientSession refused = find_or_create(client("::ffff:192.0.2.10"), one);
    EXPECT_FALSE(refused.handle);
    EXPECT_FALSE(refused.created);
    // A known address with a new port returns the existing session and does not count against the
    // limit of one.
    const ClientSession reused = find_or_create(client("::ffff:192.0.2.9", 50002), one);
    EXPECT_EQ(reused.handle, first);
    EXPECT_FALSE(reused.created);
    EXPECT_EQ(h.run(first->lock())->peer.port(), 50002);  // the new connection's port replaces the old
    // The IPv4 form of the same address is another client.
    EXPECT_FALSE(create(client("192.0.2.9"), one));
    // With default limits the IPv4 client is accepted, making two backend creates in total.
    EXPECT_TRUE(create(client("192.0.2.9"), {}));
    EXPECT_EQ(h.media->count("create"), 2u);
}

TEST_F(SessionTableTest, ALinkLocalSenderIsOneClientOnEveryInterface) {
    // The two addresses differ only in scope id (%1, %2), which the table ignores.
    SessionHandle first = create(client("fe80::1%1"));
    ASSERT_TRUE(first);
    EXPECT_EQ(create(client("fe80::1%2", 50001)), first);
    const auto views = h.run(list_sessions(shared));
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].client_address, "fe80::1");
    // Removal frees the address for a new session.
    ASSERT_TRUE(h.run(remove_session(shared, views[0].session_id)));
    SessionHandle next = create(client("fe80::1%1"));
    ASSERT_TRUE(next);
    EXPECT_NE(next, first);
}

// Counts the process's open descriptors by listing /proc/self/fd, which works only on Linux.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(SessionTableTest, FailedSocketReservationIsUnavailableAndTriedAgainNextTime) {
    // A first session sets up every socket service of the runtime while descriptors are plenty
    // (the sanitizers' own checks need one then).
    ASSERT_TRUE(create(client("::ffff:192.0.2.12")));
    published();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = open_descriptors() + 2;  // room for two of the five sockets
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    SessionHandle refused = create(client("::ffff:192.0.2.11"));
    // The limit is restored before anything is checked, so a failing assertion cannot leave later
    // code short of descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_FALSE(refused);
    EXPECT_EQ(h.log.count({"WARN", "kestrovane_receiver::session: could not reserve media sockets",
                           "error=\"Too many open files (os error 24)\""}),
              1u);
    // The refused session never reached the backend, so socket reservation happens before the
    // media session is created.
    EXPECT_EQ(h.media->count("create"), 1u);  // the first session's only
    EXPECT_TRUE(published().empty());
    // After the limit is restored, the same address gets a session, so the failure left nothing
    // behind in the table.
    EXPECT_TRUE(create(client("::ffff:192.0.2.11")));
}

}  // namespace
}  // namespace kestrovane::receiver
