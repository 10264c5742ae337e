/*
 * Answers timing requests on a UDP port of its own in a background thread. start binds the socket
 * and hands back a heap object, because the thread keeps using `this` and the object must not
 * move. run answers each datagram with a 32-byte reply and records the arrival time, request bytes
 * and the transmit time it sent, under mutex_. exchanges and wait_for_requests read that record
 * from other threads, and the destructor stops and joins the thread.
 */
#include "tools/test_sender/timing_answerer.hpp"

#include <algorithm>

namespace kestrovane::test_sender {

std::expected<std::unique_ptr<TimingAnswerer>, std::string> TimingAnswerer::start(int family) {
    auto socket = Socket::bind_udp(family);
    if (!socket) return std::unexpected(socket.error());
    auto local = socket->local_endpoint();
    if (!local) return std::unexpected(local.error());
    return std::unique_ptr<TimingAnswerer>(new TimingAnswerer(std::move(*socket), local->port()));
}

TimingAnswerer::TimingAnswerer(Socket socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {
    thread_ = std::thread([this] { run(); });
}

TimingAnswerer::~TimingAnswerer() {
    // run checks stop_ between receives that time out after 50 ms, so the join returns within
    // about one time-out.
    stop_ = true;
    thread_.join();
}

void TimingAnswerer::run() {
    std::array<std::uint8_t, 2048> buffer{};
    std::uint64_t answered = 0;
    while (!stop_) {
        auto datagram = socket_.receive_from(buffer, std::chrono::milliseconds(50));
        // Receive errors and time-outs just loop again, leaving the stop check as the only way
        // out.
        if (!datagram || !*datagram) continue;
        const auto& [length, from] = **datagram;
        TimingExchange exchange{std::chrono::steady_clock::now(), Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)), {}};
        // A recognisable transmit time per answer, so the echo in the next request can be matched.
        const std::uint64_t transmit = 0xE8A1'0000'0000'0000ULL + (++answered << 16) + 0x5a5a;
        // Written most significant byte first.
        for (std::size_t i = 0; i < 8; ++i) exchange.replied_transmit[i] = static_cast<std::uint8_t>(transmit >> (56 - 8 * i));
        Bytes reply(32, 0);
        reply[0] = 0x80;
        reply[1] = 0xD3;
        reply[3] = 0x07;
        // Bytes 8..15 echo the request's bytes 24..31; shorter requests leave them zero.
        if (length >= 32) std::copy_n(buffer.begin() + 24, 8, reply.begin() + 8); // their transmit time
        std::copy(exchange.replied_transmit.begin(), exchange.replied_transmit.end(), reply.begin() + 16);
        std::copy(exchange.replied_transmit.begin(), exchange.replied_transmit.end(), reply.begin() + 24);
        (void)socket_.send_to(reply, from);
        std::lock_guard lock(mutex_);
        exchanges_.push_back(std::move(exchange));
    }
}

std::vector<TimingExchange> TimingAnswerer::exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

// Polls every 10 ms until the deadline; the last check after the loop still counts a total reached
// right at the deadline, and a zero time-out checks once.
bool TimingAnswerer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            if (exchanges_.size() >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return exchanges_.size() >= count;
}

}  // namespace kestrovane::test_sender
