#pragma once
// The desktop logic under test: a real receiver (fake media backend and mDNS responder, ports
// chosen by the system), the managed state around it in a temporary configuration directory, and
// a fake shell that records the events, opened URLs and window requests the logic makes.

#include "desktop/app_handle.hpp"
#include "desktop/commands.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/tests/fake_service.hpp"
#include "receiver/tests/receiver_harness.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane::desktop::testing {

struct EmittedEvent {
    std::string event;
    std::string payload;
    bool operator==(const EmittedEvent&) const = default;
};

class FakeApp final : public AppHandle {
public:
    FakeApp(async::Runtime& runtime, DesktopState state) : runtime_(runtime), state_(std::move(state)) {}

    void emit(std::string_view event, std::string payload_json) override;
    std::expected<void, std::string> open_url(const std::string& url) override;
    void show_main_window() override;
    DesktopState& state() override { return state_; }
    async::Runtime& runtime() override { return runtime_; }

    // Make every later open_url fail with this text.
    void fail_open(std::string text);

    std::vector<EmittedEvent> emitted() const;
    std::vector<std::string> opened_urls() const;
    int main_window_requests() const;
    // Waits up to ten seconds until the main window was asked for `count` times; whether it was.
    bool wait_for_main_window_requests(int count) const;
    // Waits up to `wait` until `done` holds over the emitted events; whether it did.
    bool wait_for_events(const std::function<bool(const std::vector<EmittedEvent>&)>& done,
                         std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

private:
    async::Runtime& runtime_;
    DesktopState state_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<EmittedEvent> emitted_;
    std::vector<std::string> opened_;
    std::optional<std::string> open_failure_;
    int main_window_requests_ = 0;
};

class DesktopHarness {
public:
    // The receiver is created stopped, and h.events receives its events from then on.
    explicit DesktopHarness(receiver::ReceiverConfig config = {});

    // Runs the command through the dispatcher and waits for its reply (failing the test when the
    // name is unknown or no reply comes within ten seconds).
    CommandReply invoke(const std::string& command, nlohmann::json args = nlohmann::json::object());
    // Runs the command through the dispatcher without waiting for its reply (failing the test when
    // the name is unknown).
    std::future<CommandReply> start(const std::string& command, nlohmann::json args = nlohmann::json::object());

    // Sessions created as a sender at each address would create them, within no limit.
    std::vector<std::string> add_sessions(const std::vector<std::string>& client_addresses);

    // Starts the fake account and update service and points the state's client at it.
    FakeService& use_service();

    receiver::testing::ReceiverHarness h;
    receiver::Receiver receiver;
    std::shared_ptr<FakeApp> app;
    std::unique_ptr<FakeService> service;
    const DesktopState& state() const { return app->state(); }
};

}  // namespace kestrovane::desktop::testing
