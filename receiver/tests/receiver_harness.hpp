#pragma once
// A receiver under test: its own runtime, identity directory, fake media backend and fake mDNS
// responder, control and media ports chosen by the system (so tests may run side by side), and
// the log lines and events it produced.

#include "core/async/runtime.hpp"
#include "receiver/mdns/fake_responder.hpp"
#include "receiver/receiver.hpp"
#include "receiver/tests/fake_media.hpp"
#include "receiver/tests/test_support.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane::receiver::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    // Lines holding every one of the given texts.
    std::size_t count(std::initializer_list<std::string_view> texts) const;

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

class ReceiverHarness {
public:
    ReceiverHarness();

    // Options with system-assigned control ports, no fixed media blocks and the fake responder.
    ReceiverOptions options() const;
    Receiver create(ReceiverConfig config = {}, std::optional<ReceiverOptions> custom = std::nullopt);
    // Creates, subscribes and starts; the subscription is `events`.
    Receiver start(ReceiverConfig config = {}, std::optional<ReceiverOptions> custom = std::nullopt);

    template <typename T>
    T run(asio::awaitable<T> task) {
        return runtime.block_on(std::move(task));
    }

    // The next event, waiting up to five seconds; nothing when none comes.
    std::optional<ReceiverEvent> next_event(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Every event available now, after a short settling wait.
    std::vector<ReceiverEvent> drain_events();

    async::Runtime runtime{4};
    TempDir dir;
    std::shared_ptr<FakeMediaJournal> media = std::make_shared<FakeMediaJournal>();
    std::shared_ptr<mdns::FakeResponderJournal> responders = std::make_shared<mdns::FakeResponderJournal>();
    LogCapture log;
    std::optional<EventSubscription> events;
};

}  // namespace kestrovane::receiver::testing
