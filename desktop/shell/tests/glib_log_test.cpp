#include "desktop/shell/glib_log.hpp"

#include "core/log.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrovane::desktop::shell {
namespace {

// GLib's records (GTK's, WebKit's) land in the program's log at its level, with their domain as
// the target; below INFO nothing is written.
TEST(GLibLog, RecordsGoToTheProgramsLogAtItsLevel) {
    std::vector<std::string> lines;
    log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
    log::set_min_level(log::Level::Info);
    forward_glib_log();

    g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "a %s warning", "toolkit");
    g_log_structured("GLib-GIO", G_LOG_LEVEL_CRITICAL, "MESSAGE", "an assertion failed");
    g_log_structured("WebKit", G_LOG_LEVEL_MESSAGE, "MESSAGE", "a message");
    g_log_structured("WebKit", G_LOG_LEVEL_DEBUG, "MESSAGE", "a debug record");
    log::set_sink({});

    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(" WARN Gtk: a toolkit warning")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("ERROR GLib-GIO: an assertion failed")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" INFO WebKit: a message")) << lines[2];
}

}  // namespace
}  // namespace kestrovane::desktop::shell
