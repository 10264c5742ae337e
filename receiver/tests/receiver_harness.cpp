/*
 * Implements the receiver test harness. LogCapture redirects the logger into a shared, locked list
 * of lines and puts the defaults back when it is destroyed. ReceiverHarness builds receivers from
 * its own runtime, temporary identity path, fake media journal and fake mDNS responders. It can
 * subscribe a receiver and start it, then poll that subscription for events.
 */
#include "receiver/tests/receiver_harness.hpp"

#include "core/log.hpp"

#include <stdexcept>
#include <thread>

namespace kestrovane::receiver::testing {

LogCapture::LogCapture() {
    log::set_min_level(log::Level::Debug);
    // The sink holds its own copy of the shared pointer, so the buffer outlives the capture if the
    // logger calls the sink late.
    log::set_sink([lines = lines_](std::string_view line) {
        std::lock_guard lock(lines->mutex);
        lines->lines.emplace_back(line);
    });
}

// Clearing the sink and returning to the Info level means captures made by later tests do not
// stack on this one.
LogCapture::~LogCapture() {
    log::set_sink({});
    log::set_min_level(log::Level::Info);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->lines;
}

// A line counts when it contains every text given; with an empty list, every line counts. The
// lines are copied under the lock first, so counting never holds it.
std::size_t LogCapture::count(std::initializer_list<std::string_view> texts) const {
    std::size_t n = 0;
    for (const auto& line : lines()) {
        bool all = true;
        for (const auto text : texts) all = all && line.find(text) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

ReceiverHarness::ReceiverHarness() = default;

ReceiverOptions ReceiverHarness::options() const {
    // Both zeros ask the system to choose the control ports.
    return ReceiverOptions{mdns::fake_responder_factory(responders), 0, 0, {}};
}

Receiver ReceiverHarness::create(ReceiverConfig config, std::optional<ReceiverOptions> custom) {
    auto receiver = Receiver::create(runtime, std::move(config), dir.path() / "identity",
                                     std::make_shared<FakeMediaFactory>(media), custom ? *custom : options());
    // A failed creation becomes an exception carrying the error message, so a test can treat
    // create as infallible.
    if (!receiver) throw std::runtime_error(receiver.error().message);
    return *receiver;
}

Receiver ReceiverHarness::start(ReceiverConfig config, std::optional<ReceiverOptions> custom) {
    Receiver receiver = create(std::move(config), std::move(custom));
    // The subscription is made before start, because events sent before any subscription reach
    // nobody.
    events = receiver.subscribe();
    auto started = receiver.start();
    if (!started) throw std::runtime_error(started.error().message);
    return receiver;
}

// Polls every millisecond until the deadline. Any receive error other than Empty (a closed
// channel, for example) ends the wait at once. The caller must have set events first.
std::optional<ReceiverEvent> ReceiverHarness::next_event(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto event = events->try_recv();
        if (event) return *event;
        if (event.error().kind != async::RecvError::Kind::Empty) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<ReceiverEvent> ReceiverHarness::drain_events() {
    std::vector<ReceiverEvent> all;
    while (auto event = next_event(std::chrono::milliseconds(50))) all.push_back(*event);
    return all;
}

}  // namespace kestrovane::receiver::testing
