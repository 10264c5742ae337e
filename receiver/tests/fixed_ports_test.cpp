// Tests that bind the receiver's fixed ports; ctest runs them one at a time (FixedPorts prefix).

#include "receiver/media_sockets.hpp"
#include "receiver/tests/receiver_harness.hpp"
#include "receiver/tests/test_support.hpp"

#include <asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

namespace kestrovane::receiver {
namespace {

using testing::ReceiverHarness;
using test_sender::RtspClient;
using testing::rtsp_connect;
using testing::rtsp_request;
using testing::rtsp_send;

// Pins the control ports to 47000 and 47001 and the default media port blocks, so the receiver
// takes its fixed-port paths instead of system-chosen ports.
ReceiverOptions fixed_port_options(const ReceiverHarness& h) {
    ReceiverOptions options = h.options();
    options.airplay_port = 47000;
    options.raop_port = 47001;
    options.media_port_blocks = default_media_port_blocks;
    return options;
}

// Another program's listener, dual-stack like ours.
asio::ip::tcp::acceptor hold_tcp(asio::io_context& io, std::uint16_t port) {
    // Set up like bind_dual_stack's listener, so it holds the port for both IPv4 and IPv6 just as
    // the receiver would.
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(asio::ip::tcp::v6());
    acceptor.set_option(asio::ip::v6_only(false));
    // Earlier tests may have left connections in TIME_WAIT on these ports; a listener still
    // keeps every other socket off its port.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    // bind throws when the port is in use, which the EXPECT_NO_THROW checks below rely on.
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), port));
    acceptor.listen();
    return acceptor;
}

TEST(FixedPortsReceiver, StartStopStartKeepsTheFixedPorts) {
    ReceiverHarness h;
    Receiver receiver = h.create({}, fixed_port_options(h));
    // Two rounds: the second start must bind the same ports although the first round's connections
    // still sit in TIME_WAIT, which SO_REUSEADDR permits.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(receiver.start().has_value()) << receiver.last_error().value_or("");
        EXPECT_EQ(receiver.control_ports(), (ControlPorts{47000, 47001}));
        for (const std::uint16_t port : {47000, 47001}) {
            // The server closes first, which leaves its side of the connection in TIME_WAIT.
            RtspClient client = rtsp_connect(port);
            rtsp_send(client, "NOT RTSP\r\n\r\n");
            // Waits up to five seconds for the receiver to drop a connection that did not send
            // RTSP.
            EXPECT_TRUE(client.closed_by_peer(std::chrono::seconds(5)));
        }
        h.run(receiver.stop());
    }
    // No fallback warning in either round, so both starts kept the fixed ports.
    EXPECT_EQ(h.log.count({"control port unavailable"}), 0u);
}

TEST(FixedPortsReceiver, EachListenerFallsBackWhenItsPortIsTaken) {
    for (const std::uint16_t taken : {47000, 47001}) {
        ReceiverHarness h;
        asio::io_context io;
        auto holder = hold_tcp(io, taken);
        Receiver receiver = h.create({}, fixed_port_options(h));
        ASSERT_TRUE(receiver.start().has_value()) << receiver.last_error().value_or("");
        const auto ports = *receiver.control_ports();
        // Whichever listener lost its port gets a system-chosen one; the other listener keeps its
        // fixed port.
        const std::uint16_t moved = taken == 47000 ? ports.airplay : ports.raop;
        const std::uint16_t kept = taken == 47000 ? ports.raop : ports.airplay;
        EXPECT_NE(moved, taken);
        EXPECT_EQ(kept, taken == 47000 ? 47001 : 47000);
        // Exactly one warning, naming the port asked for and the system's error text.
        EXPECT_EQ(h.log.count({"WARN", "control port unavailable; using an OS-assigned port",
                               fmt::format("requested_port={}", taken),
                               "error=\"Address already in use (os error 98)\""}),
                  1u);
        // The advertisement carries the port really bound, and the receiver answers there.
        const auto records = h.responders->registered();
        ASSERT_EQ(records.size(), 2u);
        // The raop record is registered first, so records[0] is raop and records[1] is airplay.
        EXPECT_EQ(records[0].port, ports.raop);
        EXPECT_EQ(records[1].port, ports.airplay);
        RtspClient client = rtsp_connect(moved);
        EXPECT_EQ(rtsp_request(client, "OPTIONS", "*", 1).status, 200);
        h.run(receiver.stop());
    }
}

PortList block_list(std::uint16_t base) {
    // Entries of a block's port list are offsets from its base; entry 7 is 0 and some ports
    // repeat, so base 47010 gives 47015, 47016, 47018, 47019, 47014, 47015, 47016, 0, 47018,
    // 47019.
    const auto p = [base](int entry) { return static_cast<std::uint16_t>(base + entry); };
    return {p(5), p(6), p(8), p(9), p(4), p(5), p(6), 0, p(8), p(9)};
}

TEST(FixedPortsMediaSockets, BlocksAreTakenInTurnThenTheSystemChooses) {
    asio::io_context io;
    auto reserved = reserve_media_sockets(io.get_executor(), default_media_port_blocks);
    ASSERT_TRUE(reserved.has_value());
    std::optional<MediaSockets> first = std::move(*reserved);
    // The first reservation takes the block based at 47010.
    EXPECT_EQ(first->ports, (PortList{47015, 47016, 47018, 47019, 47014, 47015, 47016, 0, 47018, 47019}));
    EXPECT_EQ(first->mirroring.local_endpoint().port(), 47014);
    EXPECT_EQ(first->audio_control.local_endpoint().port(), 47019);

    std::vector<MediaSockets> held;
    // Each further reservation takes the next block, 20 ports on.
    for (const std::uint16_t base : {47030, 47050, 47070}) {
        auto next = reserve_media_sockets(io.get_executor(), default_media_port_blocks);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->ports, block_list(base));
        held.push_back(std::move(*next));
    }
    // With every block used here held, the system chooses the ports, but the list keeps the same
    // shape.
    auto fifth = reserve_media_sockets(io.get_executor(), default_media_port_blocks);
    ASSERT_TRUE(fifth.has_value());
    const PortList& p = fifth->ports;
    EXPECT_EQ(p[7], 0);
    EXPECT_EQ((PortList{p[5], p[6], p[8], p[9], p[4], p[5], p[6], 0, p[8], p[9]}), p);
    EXPECT_EQ(fifth->event.local_endpoint().port(), p[5]);
    EXPECT_EQ(fifth->timing.local_endpoint().port(), p[6]);
    EXPECT_EQ(fifth->audio_data.local_endpoint().port(), p[8]);
    // A port the system chooses is never below 1024.
    EXPECT_GE(p[4], 1024);

    // A block whose sockets have all closed is used again.
    first.reset();
    auto again = reserve_media_sockets(io.get_executor(), default_media_port_blocks);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->ports, block_list(47010));
}

TEST(FixedPortsMediaSockets, APortTakenByAnotherProgramMovesTheSessionToTheNextBlock) {
    asio::io_context io;
    // 47019 is entry 9 of the block at 47010, so that block cannot be completed.
    asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::udp::v6(), 47019));
    auto sockets = reserve_media_sockets(io.get_executor(), default_media_port_blocks);
    ASSERT_TRUE(sockets.has_value());
    // The block at 47010 is skipped as a whole and the next block, at 47030, is used.
    EXPECT_EQ(sockets->ports, block_list(47030));
    // The sockets of the failed attempt were closed again.
    for (const std::uint16_t port : {47014, 47015, 47016}) EXPECT_NO_THROW(hold_tcp(io, port)) << port;
    EXPECT_NO_THROW(asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::udp::v6(), 47018)));
}

}  // namespace
}  // namespace kestrovane::receiver
