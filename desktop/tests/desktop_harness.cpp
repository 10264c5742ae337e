/*
 * FakeApp stands in for the application shell. It records emitted events, opened URLs and
 * main-window requests under one mutex, and wakes waiters through a condition variable so tests
 * can wait for work done on runtime threads. DesktopHarness creates a receiver through the test
 * harness h and gives the FakeApp a state built from paths in h's temporary directory, that
 * receiver, a new account store and a new control lock. It runs commands through invoke_handler
 * with a reply backed by a promise, and use_service points the state's HTTP client at a fake
 * service.
 */
#include "desktop/tests/desktop_harness.hpp"

#include "desktop/account_store.hpp"
#include "desktop/http_client.hpp"

#include "receiver/receiver_shared.hpp"
#include "receiver/session.hpp"

#include <gtest/gtest.h>

namespace kestrovane::desktop::testing {

void FakeApp::emit(std::string_view event, std::string payload_json) {
    {
        // Recorded under the lock and notified after it, so woken waiters see the new entry.
        std::lock_guard lock(mutex_);
        emitted_.push_back({std::string(event), std::move(payload_json)});
    }
    changed_.notify_all();
}

std::expected<void, std::string> FakeApp::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    // Once a failure is set, every open fails and no URL is recorded.
    if (open_failure_) return std::unexpected(*open_failure_);
    opened_.push_back(url);
    return {};
}

void FakeApp::show_main_window() {
    {
        std::lock_guard lock(mutex_);
        ++main_window_requests_;
    }
    changed_.notify_all();
}

void FakeApp::fail_open(std::string text) {
    std::lock_guard lock(mutex_);
    open_failure_ = std::move(text);
}

std::vector<EmittedEvent> FakeApp::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::vector<std::string> FakeApp::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

int FakeApp::main_window_requests() const {
    std::lock_guard lock(mutex_);
    return main_window_requests_;
}

bool FakeApp::wait_for_main_window_requests(int count) const {
    std::unique_lock lock(mutex_);
    // Gives up after 10 s; the test is >=, so extra requests also count as done.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return main_window_requests_ >= count; });
}

bool FakeApp::wait_for_events(const std::function<bool(const std::vector<EmittedEvent>&)>& done,
                              std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    // done runs under the mutex on the live list, once at the start and again after each notify.
    return changed_.wait_for(lock, wait, [&] { return done(emitted_); });
}

DesktopHarness::DesktopHarness(receiver::ReceiverConfig config)
    : receiver(h.create(std::move(config))),
      app(std::make_shared<FakeApp>(h.runtime, DesktopState{h.dir.path() / "settings.json", h.dir.path() / ".auth",
                                                            receiver, std::make_shared<AccountStore>(), nullptr,
                                                            std::make_shared<async::AsyncMutex>()})) {
    // Subscribed after the receiver is created, so h.events sees every later event.
    h.events = receiver.subscribe();
}

std::future<CommandReply> DesktopHarness::start(const std::string& command, nlohmann::json args) {
    // The promise is shared because the callback may run on another thread after start has
    // returned.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto reply = promise->get_future();
    const bool handled = invoke_handler(app, Invocation{command, std::move(args), [promise](CommandReply outcome) {
                                                            promise->set_value(std::move(outcome));
                                                        }});
    // false means no handler is registered under that command name.
    if (!handled) throw std::runtime_error("command not found: " + command);
    return reply;
}

CommandReply DesktopHarness::invoke(const std::string& command, nlohmann::json args) {
    auto reply = start(command, std::move(args));
    // A command that never replies becomes an exception after 10 s instead of hanging the test.
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("no reply from " + command);
    }
    return reply.get();
}

FakeService& DesktopHarness::use_service() {
    // Replaces any earlier fake service and client; tests that reach the network call this first.
    service = std::make_unique<FakeService>();
    auto client = HttpClient::create({.base_url = service->base_url(), .extra_ca_file = service->ca_file()});
    if (!client) throw std::runtime_error(client.error());
    app->state().http = std::move(*client);
    return *service;
}

std::vector<std::string> DesktopHarness::add_sessions(const std::vector<std::string>& client_addresses) {
    std::vector<std::string> ids;
    for (const auto& address : client_addresses) {
        // Each address becomes a client endpoint on port 50000 with no value in the first field of
        // the context.
        const receiver::ConnectionContext context{std::nullopt,
                                                  asio::ip::tcp::endpoint(asio::ip::make_address(address), 50000)};
        receiver::SessionHandle session =
            h.run(receiver::find_or_create_session(receiver.shared(), context, std::nullopt, {})).handle;
        if (!session) throw std::runtime_error("no session for " + address);
        // The id is read while holding the session's lock.
        ids.push_back(h.run(session->lock())->id);
    }
    return ids;
}

}  // namespace kestrovane::desktop::testing
