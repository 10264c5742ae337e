// What the program keeps of the memory its mirroring sessions used: 40 sessions, 720p with every
// third one 1080p, each played by the test sender through the receiver into the native media
// backend (a presentation window on the X display, the pictures decoded and painted, the audio
// played into ALSA's null device) and torn down before the next starts. The process's anonymous
// memory (/proc/self/smaps_rollup) is printed before the first session, at its peak and after the
// last session has been removed, for the allocator set up as the program sets it up and, as the
// anchor, for the allocator left at its defaults. Each run is a process of its own, as the setting
// must precede every thread: without arguments the benchmark runs itself once per allocator.
// Needs an X display (run it under xvfb-run).
//   bench_session_memory [--allocator=defaults|program]

#include "core/async/runtime.hpp"
#include "core/log.hpp"
#include "desktop/allocator.hpp"
#include "desktop/media_bridge.hpp"
#include "receiver/mdns/fake_responder.hpp"
#include "receiver/receiver.hpp"
#include "tools/test_sender/sender.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

namespace rx = kestrovane::receiver;
namespace ts = kestrovane::test_sender;
using namespace std::chrono_literals;

constexpr int kSessions = 40;
constexpr double kGoalMiB = 64;

// The process's anonymous memory in KiB (the "Anonymous:" line of smaps_rollup).
std::size_t anonymous_kib() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string key;
    std::size_t kib = 0;
    while (rollup >> key) {
        if (key == "Anonymous:") {
            rollup >> kib;
            return kib;
        }
        rollup.ignore(4096, '\n');
    }
    return 0;
}

struct Figures {
    std::size_t before = 0;
    std::size_t peak = 0;
    std::size_t after = 0;
};

// Waits until the receiver has removed a session (its native session closed, its window gone).
bool wait_removed(rx::EventSubscription& events) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto event = events.try_recv();
        if (!event) {
            if (event.error().kind != kestrovane::async::RecvError::Kind::Empty) return false;
            std::this_thread::sleep_for(5ms);
            continue;
        }
        if (std::holds_alternative<rx::SessionRemoved>(*event)) return true;
    }
    return false;
}

// One run of the 40 sessions in this process; nullopt (said on standard error) when a session failed.
std::optional<Figures> run_sessions() {
    kestrovane::log::set_min_level(kestrovane::log::Level::Warn);
    setenv("KESTROVANE_AUDIO_DEVICE", "null", 0);
    const auto dir = std::filesystem::temp_directory_path() / ("kestrovane-bench-memory-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    kestrovane::async::Runtime runtime;  // the program's: a worker per core, 16 blocking threads
    rx::ReceiverOptions options{rx::mdns::fake_responder_factory(std::make_shared<rx::mdns::FakeResponderJournal>()),
                                0, 0};
    auto receiver = rx::Receiver::create(runtime, {}, dir / "identity",
                                         std::make_shared<kestrovane::desktop::WindowsNativeMediaFactory>(), options);
    if (!receiver || !receiver->start()) {
        std::fprintf(stderr, "the receiver did not start\n");
        return std::nullopt;
    }
    auto events = receiver->subscribe();
    ts::SenderConfig config;
    config.port = receiver->control_ports()->airplay;

    Figures figures;
    figures.before = figures.peak = anonymous_kib();
    const auto sample = [&] { figures.peak = std::max(figures.peak, anonymous_kib()); };
    bool played_all = true;
    for (int i = 0; i < kSessions; ++i) {
        ts::SessionPlan plan;
        plan.fixtures = KESTROVANE_FIXTURES;
        plan.video_stem = i % 3 == 2 ? "h264-1920x1080" : "h264-1280x720";
        const auto played = ts::run_session(ts::random_keys(config), plan, [&](const std::string&) { sample(); });
        if (!played || !wait_removed(events)) {
            std::fprintf(stderr, "session %d: %s\n", i + 1, played ? "not removed" : played.error().c_str());
            played_all = false;
            break;
        }
        sample();
    }
    // What is still ending (sockets, detached tasks) has a moment to go.
    std::this_thread::sleep_for(500ms);
    figures.after = anonymous_kib();
    runtime.block_on(receiver->stop());
    std::filesystem::remove_all(dir);
    if (!played_all) return std::nullopt;
    return figures;
}

double mib(std::size_t kib) { return static_cast<double>(kib) / 1024.0; }

// Runs this benchmark again as a child process for one allocator and reads its figures.
std::optional<Figures> run_child(const char* allocator) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string option = std::string("--allocator=") + allocator;
    char* const argv[] = {const_cast<char*>("bench_session_memory"), const_cast<char*>(option.c_str()), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    Figures figures;
    if (std::sscanf(text.c_str(), "%zu %zu %zu", &figures.before, &figures.peak, &figures.after) != 3) {
        return std::nullopt;
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--allocator=program") kestrovane::desktop::set_up_allocator();
    if (mode == "--allocator=program" || mode == "--allocator=defaults") {
        if (std::getenv("DISPLAY") == nullptr) {
            std::fprintf(stderr, "DISPLAY is not set (run under xvfb-run)\n");
            return 1;
        }
        const auto figures = run_sessions();
        if (!figures) return 1;
        std::printf("%zu %zu %zu\n", figures->before, figures->peak, figures->after);
        return 0;
    }
    if (!mode.empty()) {
        std::fprintf(stderr, "usage: bench_session_memory [--allocator=defaults|program]\n");
        return 2;
    }

    std::printf("anonymous memory over %d mirroring sessions (720p, every third 1080p), MiB\n", kSessions);
    std::printf("%-22s %9s %9s %9s %14s\n", "allocator", "before", "peak", "after", "after-before");
    bool ok = true;
    for (const auto& [allocator, label] : {std::pair{"defaults", "defaults (anchor)"}, {"program", "as the program sets it"}}) {
        const auto figures = run_child(allocator);
        if (!figures) {
            std::printf("%-22s failed\n", label);
            ok = false;
            continue;
        }
        const double kept = mib(figures->after) - mib(figures->before);
        std::printf("%-22s %9.1f %9.1f %9.1f %14.1f%s\n", label, mib(figures->before), mib(figures->peak),
                    mib(figures->after), kept, kept <= kGoalMiB ? "" : "  (over the 64 MiB goal)");
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
