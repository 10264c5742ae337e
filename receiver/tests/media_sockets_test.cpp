/*
 * Checks that reserve_media_sockets with empty options binds system-assigned ports that IPv4
 * clients can reach. TCP connections to the three listeners show up as IPv4-mapped IPv6 peers, so
 * the listeners are dual-stack. A one-byte datagram sent over IPv4 loopback reaches each of the
 * two UDP sockets.
 */
#include "receiver/media_sockets.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace kestrovane::receiver {
namespace {

TEST(MediaSockets, Ipv4PeersReachEverySocketOfASystemAssignedBlock) {
    asio::io_context io;
    auto sockets = reserve_media_sockets(io.get_executor(), {});
    ASSERT_TRUE(sockets.has_value());
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    for (auto* listener : {&sockets->mirroring, &sockets->event, &sockets->timing}) {
        asio::ip::tcp::socket client(io);
        client.connect(asio::ip::tcp::endpoint(loopback, listener->local_endpoint().port()));
        asio::ip::tcp::endpoint peer;
        auto accepted = listener->accept(peer);
        EXPECT_TRUE(peer.address().to_v6().is_v4_mapped());
    }
    for (auto* udp : {&sockets->audio_data, &sockets->audio_control}) {
        asio::ip::udp::socket client(io, asio::ip::udp::v4());
        const char datagram[] = "x";
        client.send_to(asio::buffer(datagram, 1), asio::ip::udp::endpoint(loopback, udp->local_endpoint().port()));
        // Switching to blocking mode makes receive_from wait for the datagram instead of failing
        // when it has not arrived yet.
        udp->non_blocking(false);
        char received[8];
        asio::ip::udp::endpoint from;
        EXPECT_EQ(udp->receive_from(asio::buffer(received), from), 1u);
    }
}

}  // namespace
}  // namespace kestrovane::receiver
