// get_app_state through the dispatcher, as the page asks for it after every event: a running
// receiver with 16 sessions, the record written as JSON and handed back on a runtime worker. The
// anchor is a command-sized round trip that does nothing: a task spawned on the same runtime that
// replies a fixed text. The summary prints the time against the one-millisecond budget and the ratio to
// the anchor, which says what reading the receiver and writing the record add.

#include "bench/per_iteration_reporter.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/log.hpp"
#include "desktop/account_store.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands.hpp"
#include "desktop/desktop_state.hpp"
#include "receiver/mdns/fake_responder.hpp"
#include "receiver/receiver.hpp"
#include "receiver/receiver_shared.hpp"
#include "receiver/session.hpp"
#include "receiver/tests/fake_media.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>

namespace {

namespace async = kestrovane::async;
namespace desktop = kestrovane::desktop;
namespace receiver = kestrovane::receiver;

// Sessions created before timing starts, each from its own client address; the summary prints the
// same count.
constexpr int kSessions = 16;

// Stands in for the desktop window side: events are dropped and opening a link reports success at
// once, while the state and runtime it hands out are the benchmark's own.
class BenchApp final : public desktop::AppHandle {
public:
    BenchApp(async::Runtime& runtime, desktop::DesktopState state) : runtime_(runtime), state_(std::move(state)) {}
    void emit(std::string_view, std::string) override {}
    std::expected<void, std::string> open_url(const std::string&) override { return {}; }
    void show_main_window() override {}
    desktop::DesktopState& state() override { return state_; }
    async::Runtime& runtime() override { return runtime_; }

private:
    // Held by reference, so the runtime must outlive this object; Setup ensures that by declaring
    // its runtime before app.
    async::Runtime& runtime_;
    desktop::DesktopState state_;
};

// A running receiver with its sessions, in a configuration directory of its own.
struct Setup {
    // Built once per benchmark run, outside the timed loop, so the timing covers only the command.
    Setup() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrovane-bench-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
        // passed and only then copied into dir.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        auto created = receiver::Receiver::create(
            runtime, {}, dir / "identity",
            std::make_shared<receiver::testing::FakeMediaFactory>(std::make_shared<receiver::testing::FakeMediaJournal>()),
            receiver::ReceiverOptions{receiver::mdns::fake_responder_factory(
                                          std::make_shared<receiver::mdns::FakeResponderJournal>()),
                                      0, 0, {}});
        // Creation and start are both checked, so a receiver that did not come up stops the run
        // before any session is made.
        if (!created || !created->start()) throw std::runtime_error("the receiver did not start");
        for (int i = 1; i <= kSessions; ++i) {
            const receiver::ConnectionContext client{
                std::nullopt, asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2." + std::to_string(i)), 50000)};
            // block_on waits for the coroutine on the runtime; a result without a handle means no
            // session was made.
            if (!runtime.block_on(receiver::find_or_create_session(created->shared(), client, "iPhone", {})).handle) {
                throw std::runtime_error("no session");
            }
        }
        // The state holds the running receiver that get_app_state reads, and its settings and
        // credentials paths lie inside the temporary directory.
        app = std::make_shared<BenchApp>(runtime, desktop::DesktopState{dir / "settings.json", dir / ".auth", *created,
                                                                        std::make_shared<desktop::AccountStore>(),
                                                                        nullptr, std::make_shared<async::AsyncMutex>()});
    }
    // Stops the receiver through the state before the directory holding its identity is removed.
    ~Setup() {
        runtime.block_on(app->state().receiver.stop());
        std::filesystem::remove_all(dir);
    }

    // Declared first, so it is built before the receiver that uses it and destroyed only after app
    // is gone.
    async::Runtime runtime{4};
    std::filesystem::path dir;
    std::shared_ptr<BenchApp> app;
};

// Each iteration is one full command round trip: dispatch, the handler's work and the reply handed
// back through a promise, with the benchmark thread blocked until it arrives.
void BM_GetAppState16Sessions(benchmark::State& state) {
    // Log lines are dropped during the run so a terminal's speed does not enter the timing; the
    // default sink is restored at the end.
    kestrovane::log::set_sink([](std::string_view) {});
    Setup setup;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A promise can be fulfilled only once, so each iteration needs a new one.
        std::promise<desktop::CommandReply> reply;
        desktop::invoke_handler(setup.app, desktop::Invocation{"get_app_state", nlohmann::json::object(),
                                                               [&](desktop::CommandReply r) { reply.set_value(std::move(r)); }});
        const desktop::CommandReply answer = reply.get_future().get();
        // An error reply marks the run as failed in the report instead of timing a failing
        // command.
        if (!answer) state.SkipWithError(answer.error().c_str());
        bytes = answer ? answer->size() : 0;
    }
    // Only the last reply's size is kept; it shows how large the JSON record for 16 sessions is.
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    kestrovane::log::set_sink({});
}
BENCHMARK(BM_GetAppState16Sessions)->Unit(benchmark::kMicrosecond);

// The text null is the smallest reply a command can give, so the anchor costs only scheduling and
// the promise handoff.
asio::awaitable<void> reply_fixed(std::promise<desktop::CommandReply>& reply) {
    reply.set_value(std::string("null"));
    co_return;
}

// Same promise and future handoff as the measured benchmark, on a runtime built the same way, but
// with no dispatch and no work in the task.
void BM_Anchor_EmptyTaskRoundTrip(benchmark::State& state) {
    async::Runtime runtime{4};
    for (auto _ : state) {
        std::promise<desktop::CommandReply> reply;
        async::spawn(runtime.executor(), reply_fixed(reply));
        benchmark::DoNotOptimize(reply.get_future().get());
    }
}
BENCHMARK(BM_Anchor_EmptyTaskRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The callback runs once all benchmarks are done; each line is printed only when the times it
    // needs are present.
    return kestrovane::bench::run_benchmarks(argc, argv, [](const kestrovane::bench::PerIterationReporter& times) {
        const auto app_state = times.seconds("BM_GetAppState16Sessions");
        const auto anchor = times.seconds("BM_Anchor_EmptyTaskRoundTrip");
        // Seconds times 1e6 gives microseconds: 0.00025 s prints as 250.0 us, a quarter of the
        // budget.
        if (app_state) std::printf("get_app_state, %d sessions: %.1f us (budget 1000 us)\n", kSessions, *app_state * 1e6);
        // For example 250 us against 50 us prints 5.00x: reading the receiver and writing the
        // record cost four round trips on top of one.
        if (app_state && anchor) std::printf("get_app_state: %.2fx an empty task's round trip\n", *app_state / *anchor);
    });
}
