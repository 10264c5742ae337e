// kestrovane_test_sender: plays one mirroring and audio session against a running receiver and
// prints what it sent and what came back.
//   kestrovane_test_sender [--host ADDRESS] [--port PORT] [--name NAME] [--fixtures DIR] [--video 720p|1080p]

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/test_sender/sender.hpp"

int main(int argc, char** argv) {
    using namespace kestrovane::test_sender;
    SenderConfig config;
    SessionPlan plan;
    // The fixtures directory defaults to a path fixed when the program is built; --fixtures
    // overrides it.
    plan.fixtures = KESTROVANE_FIXTURES;
    // Every option but --help takes the next argument as its value; --help prints the usage and
    // exits 0 wherever it appears.
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help") {
            fmt::print("usage: kestrovane_test_sender [--host ADDRESS] [--port PORT] [--name NAME] [--fixtures DIR] "
                       "[--video 720p|1080p]\n");
            return 0;
        }
        if (i + 1 >= argc) {
            fmt::print(stderr, "missing value after {}\n", option);
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--host") {
            config.host = value;
        } else if (option == "--port") {
            // Rejects trailing characters and numbers too large for the port field, so "70x" exits
            // with status 2.
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), config.port);
            if (error != std::errc{} || end != value.data() + value.size()) {
                fmt::print(stderr, "not a port: {}\n", value);
                return 2;
            }
        } else if (option == "--name") {
            config.name = value;
        } else if (option == "--fixtures") {
            plan.fixtures = value;
        } else if (option == "--video" && (value == "720p" || value == "1080p")) {
            plan.video_stem = value == "720p" ? "h264-1280x720" : "h264-1920x1080";
        } else {
            fmt::print(stderr, "unknown option {} {}\n", option, value);
            return 2;
        }
    }
    // Each line is flushed at once, so progress shows even when output goes to a pipe.
    const auto result = run_session(random_keys(config), plan, [](const std::string& line) {
        fmt::print("{}\n", line);
        std::fflush(stdout);
    });
    // Exit status is 0 on success, 1 when the session fails and 2 for a bad command line.
    if (!result) {
        fmt::print(stderr, "failed: {}\n", result.error());
        return 1;
    }
    return 0;
}
