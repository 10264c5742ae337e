#pragma once
// The sender's timing port: answers every timing request of the receiver at once, from a thread
// of its own, and keeps what it received and what it answered.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/test_sender/net.hpp"

namespace kestrovane::test_sender {

struct TimingExchange {
    std::chrono::steady_clock::time_point arrived;
    Bytes request;                                 // as received
    std::array<std::uint8_t, 8> replied_transmit{}; // bytes 24-31 of our answer
};

class TimingAnswerer {
public:
    // Binds a UDP port on the loopback address of `family` and starts answering.
    static std::expected<std::unique_ptr<TimingAnswerer>, std::string> start(int family);
    ~TimingAnswerer();

    std::uint16_t port() const { return port_; }
    std::vector<TimingExchange> exchanges() const;
    // Waits until `count` requests have come, or the time-out has passed.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    TimingAnswerer(Socket socket, std::uint16_t port);
    void run();

    Socket socket_;
    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<TimingExchange> exchanges_;
    std::thread thread_;
};

}  // namespace kestrovane::test_sender
