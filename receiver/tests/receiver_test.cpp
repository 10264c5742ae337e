/*
 * Tests the Receiver lifecycle: creation checks, start and stop with their status events and log
 * lines, failure and cleanup paths, config changes, and how listeners behave on accept errors.
 * ReceiverHarness supplies the runtime, fakes and event polling. free_port and port_is_free check
 * that bound control ports are really released. DescriptorShortage exhausts the process's
 * descriptors, and listener_descriptor finds the receiver's own listening socket so a test can
 * break it.
 */
#include "receiver/receiver.hpp"
#include "receiver/tests/receiver_harness.hpp"
#include "receiver/tests/test_support.hpp"

#include <asio/ip/v6_only.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

namespace kestrovane::receiver {
namespace {

using testing::ReceiverHarness;
using test_sender::RtspClient;
using testing::rtsp_connect;
using testing::rtsp_request;

ReceiverEvent status(ReceiverStatus s) { return StatusChanged{s}; }

// The acceptor closes on return, so the port is only very likely to still be free when the
// receiver binds it.
std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 0));
    return acceptor.local_endpoint().port();
}

// Binding as the receiver does, dual-stack with address reuse, means sockets lingering after close
// do not count as holding the port. Each call overwrites error, so only the result of bind is
// tested.
bool port_is_free(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    asio::error_code error;
    acceptor.open(asio::ip::tcp::v6(), error);
    acceptor.set_option(asio::ip::v6_only(false), error);
    acceptor.set_option(asio::socket_base::reuse_address(true), error);  // as the receiver itself binds
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), port), error);
    return !error;
}

// A name of spaces alone is refused, and no identity file is created because the name is checked
// first.
TEST(Receiver, CreateRefusesABadNameBeforeTouchingTheIdentity) {
    ReceiverHarness h;
    ReceiverConfig config;
    config.device_name = "   ";
    auto receiver = Receiver::create(h.runtime, config, h.dir.path() / "identity",
                                     std::make_shared<testing::FakeMediaFactory>(h.media), h.options());
    ASSERT_FALSE(receiver.has_value());
    EXPECT_EQ(receiver.error().kind, ReceiverError::Kind::Config);
    EXPECT_EQ(receiver.error().message, "device name must contain 1 to 50 UTF-8 bytes and no control characters");
    EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "identity"));
}

TEST(Receiver, CreateReportsTheIdentityErrorText) {
    ReceiverHarness h;
    testing::write_file(h.dir.path() / "identity", "receiver\n");
    auto receiver = Receiver::create(h.runtime, {}, h.dir.path() / "identity",
                                     std::make_shared<testing::FakeMediaFactory>(h.media), h.options());
    ASSERT_FALSE(receiver.has_value());
    EXPECT_EQ(receiver.error().kind, ReceiverError::Kind::Identity);
    EXPECT_EQ(receiver.error().message, "identity file is malformed");
}

TEST(Receiver, StartAndStopReportTheirStatusesAndAdvertiseTheBoundPorts) {
    ReceiverHarness h;
    Receiver receiver = h.create();
    h.events = receiver.subscribe();
    ASSERT_TRUE(receiver.start().has_value());
    EXPECT_EQ(receiver.status(), ReceiverStatus::Running);
    const auto ports = receiver.control_ports();
    ASSERT_TRUE(ports.has_value());
    // Exactly these two status changes arrive, in this order; the log line must carry both bound
    // ports.
    EXPECT_EQ(h.drain_events(), (std::vector{status(ReceiverStatus::Starting), status(ReceiverStatus::Running)}));
    EXPECT_EQ(h.log.count({"INFO", "Kestrovane receiver started", fmt::format("airplay_port={}", ports->airplay),
                           fmt::format("raop_port={}", ports->raop)}),
              1u);

    // RAOP is registered first and AirPlay second, each with the port actually bound.
    const auto records = h.responders->registered();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].service_type, "_raop._tcp.local.");
    EXPECT_EQ(records[0].port, ports->raop);
    EXPECT_EQ(records[1].service_type, "_airplay._tcp.local.");
    EXPECT_EQ(records[1].port, ports->airplay);

    // Starting again while running binds nothing and publishes nothing.
    ASSERT_TRUE(receiver.start().has_value());
    EXPECT_EQ(receiver.control_ports(), ports);
    EXPECT_TRUE(h.drain_events().empty());
    EXPECT_EQ(h.responders->running_responders(), 1);

    // This connection is opened before the stop so the test can show that stop closes the
    // listeners but not the sessions already accepted.
    RtspClient open_before_stop = rtsp_connect(ports->airplay);
    EXPECT_EQ(rtsp_request(open_before_stop, "OPTIONS", "*", 1).status, 200);
    h.run(receiver.stop());
    EXPECT_EQ(receiver.status(), ReceiverStatus::Stopped);
    EXPECT_FALSE(receiver.control_ports().has_value());
    EXPECT_EQ(h.drain_events(), (std::vector{status(ReceiverStatus::Stopping), status(ReceiverStatus::Stopped)}));
    EXPECT_EQ(h.log.count({"INFO", "Kestrovane receiver stopped"}), 1u);
    EXPECT_EQ(h.responders->running_responders(), 0);
    EXPECT_TRUE(h.responders->active().empty());
    // Both ports must be bindable again right after stop.
    EXPECT_TRUE(port_is_free(ports->airplay));
    EXPECT_TRUE(port_is_free(ports->raop));

    // A connection opened before the stop is still served.
    const auto reply = rtsp_request(open_before_stop, "OPTIONS", "*", 2);
    EXPECT_EQ(reply.status, 200);
}

TEST(Receiver, StopWhenNotRunningReportsStoppedAndClearsTheLastError) {
    ReceiverHarness h;
    h.responders->fail_start("no network");
    Receiver receiver = h.create();
    h.events = receiver.subscribe();
    const auto started = receiver.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, ReceiverError::Kind::Discovery);
    EXPECT_EQ(started.error().message, "mDNS error: no network");
    EXPECT_EQ(receiver.status(), ReceiverStatus::Failed);
    EXPECT_EQ(receiver.last_error(), "mDNS error: no network");
    EXPECT_FALSE(receiver.control_ports().has_value());
    EXPECT_EQ(h.drain_events(), (std::vector<ReceiverEvent>{status(ReceiverStatus::Starting),
                                                             status(ReceiverStatus::Failed),
                                                             ErrorEvent{"mDNS error: no network"}}));

    // Stop from Failed sends Stopped without Stopping and clears the last error. A second stop
    // sends Stopped again.
    h.run(receiver.stop());
    EXPECT_EQ(receiver.status(), ReceiverStatus::Stopped);
    EXPECT_FALSE(receiver.last_error().has_value());
    EXPECT_EQ(h.drain_events(), (std::vector{status(ReceiverStatus::Stopped)}));
    h.run(receiver.stop());
    EXPECT_EQ(h.drain_events(), (std::vector{status(ReceiverStatus::Stopped)}));

    // A later start begins afresh and its first status change empties the last error again.
    h.responders->fail_start(std::nullopt);
    h.responders->fail_start("again");
    ASSERT_FALSE(receiver.start().has_value());
    h.responders->fail_start(std::nullopt);
    ASSERT_TRUE(receiver.start().has_value());
    EXPECT_FALSE(receiver.last_error().has_value());
    EXPECT_EQ(receiver.status(), ReceiverStatus::Running);
    h.run(receiver.stop());
}

TEST(Receiver, AdvertisementFailureReleasesBothListeners) {
    ReceiverHarness h;
    ReceiverOptions options = h.options();
    // Fixed ports are chosen here so port_is_free can check the same numbers after the failed
    // start has released them.
    options.airplay_port = free_port();
    options.raop_port = free_port();
    Receiver receiver = h.create({}, options);
    // Registration of the AirPlay service fails after the RAOP one went through.
    h.responders->fail_register("Kestrovane._airplay._tcp.local.", "name conflict");
    const auto started = receiver.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(receiver.last_error(), "mDNS error: name conflict");
    EXPECT_EQ(h.responders->running_responders(), 0);
    EXPECT_FALSE(receiver.control_ports().has_value());
    EXPECT_TRUE(port_is_free(options.airplay_port));
    EXPECT_TRUE(port_is_free(options.raop_port));
    EXPECT_EQ(h.log.count({"Kestrovane receiver started"}), 0u);
}

TEST(Receiver, SetConfigChecksTheNameAndChangesNothingElse) {
    ReceiverHarness h;
    Receiver receiver = h.start();
    h.drain_events();
    const auto ports = receiver.control_ports();

    ReceiverConfig changed;
    changed.device_name = "  Den  ";
    changed.resolution = Resolution::R4k;
    changed.max_sessions = 2;
    // Setting a config while running takes effect in the stored config only: there is no event, no
    // rebinding and no new advertisement.
    ASSERT_TRUE(receiver.set_config(changed).has_value());
    EXPECT_EQ(receiver.config(), changed);  // the name is stored untrimmed

    ReceiverConfig bad = changed;
    // 51 bytes is one more than the limit, and the refused config leaves the stored one unchanged.
    bad.device_name = std::string(51, 'x');
    const auto refused = receiver.set_config(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ReceiverError::Kind::Config);
    EXPECT_EQ(receiver.config(), changed);

    EXPECT_TRUE(h.drain_events().empty());
    EXPECT_EQ(receiver.control_ports(), ports);
    EXPECT_EQ(h.responders->registered().size(), 2u);  // not advertised again
    h.run(receiver.stop());
}

TEST(Receiver, EventsBeforeTheFirstSubscriptionReachNobody) {
    ReceiverHarness h;
    Receiver receiver = h.create();
    ASSERT_TRUE(receiver.start().has_value());
    h.events = receiver.subscribe();
    EXPECT_TRUE(h.drain_events().empty());
    h.run(receiver.stop());
    EXPECT_EQ(h.drain_events(), (std::vector{status(ReceiverStatus::Stopping), status(ReceiverStatus::Stopped)}));
}

TEST(Receiver, OperationsOutliveTheHandleTheyWereCalledOn) {
    ReceiverHarness h;
    Receiver receiver = h.start();
    // A coroutine runs only when awaited; by then the copy it was called on is gone.
    std::optional<asio::awaitable<void>> stopping;
    {
        // The copy is destroyed before the awaitable runs, so stop must not depend on the handle
        // it was called on.
        const Receiver copy = receiver;
        stopping.emplace(copy.stop());
    }
    h.run(std::move(*stopping));
    EXPECT_EQ(receiver.status(), ReceiverStatus::Stopped);

    // With no receiver task running, the handle called on is the last one.
    std::optional<asio::awaitable<std::vector<SessionView>>> listing;
    {
        // Moving out leaves receiver empty, so last is the only handle, and it is destroyed before
        // sessions runs.
        const Receiver last = std::move(receiver);
        listing.emplace(last.sessions());
    }
    EXPECT_TRUE(h.run(std::move(*listing)).empty());
}

// The descriptors this process has open.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    // The entries include whichever descriptor the listing itself uses while it runs.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// Takes every descriptor the process may still open (under a limit lowered for the purpose) but
// the spare ones asked for, until it ends.
class DescriptorShortage {
public:
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const auto fds = open_descriptors();
        rlimit tight = saved_;
        // The limit is set 64 above the highest descriptor already open, which caps how many
        // descriptors the loop below can take.
        tight.rlim_cur = static_cast<rlim_t>(*std::ranges::max_element(fds)) + 64;
        ::setrlimit(RLIMIT_NOFILE, &tight);
        // /dev/null is opened until open fails, which leaves no free slot under the limit.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    }
    ~DescriptorShortage() { end(); }

    // Closing from the back frees the most recently taken descriptors, at most as many as were
    // taken.
    void spare(std::size_t count) {
        for (; count > 0 && !taken_.empty(); --count) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }

    // Closes every taken descriptor and restores the saved limit. Running it again, as the
    // destructor does, only sets the limit once more.
    void end() {
        spare(taken_.size());
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// The listening socket of the port in this process.
int listener_descriptor(std::uint16_t port) {
    for (const int fd : open_descriptors()) {
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in6 address{};
        socklen_t address_length = sizeof address;
        // Matches only a listening IPv6 socket bound to the port; -1 means no such socket exists.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening == 1 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) == 0 &&
            address.sin6_family == AF_INET6 && ntohs(address.sin6_port) == port) {
            return fd;
        }
    }
    return -1;
}

class Listener : public ::testing::Test {
protected:
    // Start-up events are drained so each test sees only the events it causes.
    void SetUp() override {
        receiver.emplace(h.start());
        ports = *receiver->control_ports();
        h.drain_events();
    }
    void TearDown() override { h.run(receiver->stop()); }

    ReceiverHarness h;
    std::optional<Receiver> receiver;
    ControlPorts ports{};
};

TEST_F(Listener, AcceptErrorsOfADescriptorShortageKeepTheListener) {
    DescriptorShortage shortage;
    // Leaving exactly one slot lets the client connect, while the receiver's accept for it then
    // fails with EMFILE.
    shortage.spare(1);  // the client's own socket: the receiver has none left to take it with
    RtspClient waiting = rtsp_connect(ports.airplay);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));  // several failing accepts
    // Once descriptors are free again, the pending connection must be accepted by the same
    // listener without a restart.
    shortage.end();

    EXPECT_EQ(rtsp_request(waiting, "OPTIONS", "*", 1).status, 200);
    RtspClient later = rtsp_connect(ports.airplay);
    EXPECT_EQ(rtsp_request(later, "OPTIONS", "*", 1).status, 200);
    EXPECT_EQ(receiver->status(), ReceiverStatus::Running);
    // Reported once for the whole run of failures.
    EXPECT_EQ(h.drain_events(), (std::vector<ReceiverEvent>{ErrorEvent{"Too many open files (os error 24)"}}));
    EXPECT_EQ(h.log.count({"ERROR", "RTSP listener failed", "error=\"Too many open files (os error 24)\""}), 1u);
}

TEST_F(Listener, AnyOtherAcceptErrorEndsThatListenerAlone) {
    const int fd = listener_descriptor(ports.airplay);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);  // the socket stops listening: accept fails with EINVAL

    const auto event = h.next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, ReceiverEvent(ErrorEvent{"Invalid argument (os error 22)"}));
    EXPECT_EQ(h.log.count({"ERROR", "RTSP listener failed", "error=\"Invalid argument (os error 22)\""}), 1u);
    // The AirPlay port no longer accepts connections, while the RAOP listener, the status and the
    // reported ports are unaffected.
    EXPECT_FALSE(test_sender::RtspClient::connect(*test_sender::Endpoint::parse("127.0.0.1", ports.airplay)));
    RtspClient raop = rtsp_connect(ports.raop);
    EXPECT_EQ(rtsp_request(raop, "OPTIONS", "*", 1).status, 200);
    EXPECT_EQ(receiver->status(), ReceiverStatus::Running);
    EXPECT_EQ(receiver->control_ports(), ports);  // still shown until the next stop
    EXPECT_TRUE(h.drain_events().empty());
}

}  // namespace
}  // namespace kestrovane::receiver
