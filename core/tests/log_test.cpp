/*
 * Tests the log line formatter, the NO_COLOR check and the global sink. Most tests call
 * format_line directly with a level, target, message, fields and a colour flag, so no sink is
 * needed. Only the last test goes through set_sink and the level functions.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace klog = kestrovane::log;

// The time, one space, the level in five characters, one space, the target.
TEST(Log, LineHasTimestampLevelTargetMessageAndFields) {
    const struct {
        klog::Level level;
        std::string_view shown;
    } cases[] = {
        {klog::Level::Trace, "TRACE"}, {klog::Level::Debug, "DEBUG"}, {klog::Level::Info, " INFO"},
        {klog::Level::Warn, " WARN"},  {klog::Level::Error, "ERROR"},
    };
    for (const auto& c : cases) {
        const std::string line = klog::format_line(
            c.level, "kestrovane_receiver::rtsp", "RTSP request",
            {klog::field("method", "OPTIONS"), klog::field("body_bytes", 12), klog::field("is_idr", true)}, false);
        // The timestamp is UTC with microseconds. Levels are right-aligned to five characters.
        // Fields follow the message as key=value pairs separated by single spaces, with numbers
        // and booleans unquoted.
        const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )" + std::string(c.shown) +
                               " kestrovane_receiver::rtsp: RTSP request method=OPTIONS body_bytes=12 is_idr=true$");
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
}

TEST(Log, TextsFromOutsideCannotBreakTheLine) {
    // A value holding a space, CR or LF is quoted and its controls are escaped, so it cannot start
    // a forged second line. An empty value is quoted as well, so it still shows.
    const std::string line = klog::format_line(klog::Level::Warn, "t", "m",
                                               {klog::field("name", "a b\r\nINFO forged=1"), klog::field("e", "")},
                                               false);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(R"(name="a b\r\nINFO forged=1")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(e="")"), std::string::npos) << line;
}

TEST(Log, ColoursOnlyWhenAsked) {
    const std::string plain = klog::format_line(klog::Level::Error, "t", "m", {}, false);
    const std::string coloured = klog::format_line(klog::Level::Error, "t", "m", {}, true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // The colour code comes directly before the level text, and error uses ANSI red.
    EXPECT_NE(coloured.find("\x1b[31mERROR"), std::string::npos);
}

TEST(Log, NoColorTurnsColoursOffOnlyWhenItHoldsNonEmptyUnicode) {
    const struct {
        const char* no_color;
        bool colours;
    } cases[] = {
        {nullptr, true},   {"", true},          {"1", false},       {"\xc3\xa9", false},
        {"\xff", true},    {"1\xc3", true},     {"\xed\xa0\x80", true},  // a cut sequence; a surrogate
    };
    // colours_wanted gets null when the variable is unset. Only a non-empty value that is valid
    // UTF-8 turns colours off; an empty value or invalid bytes leave them on.
    for (const auto& c : cases) {
        EXPECT_EQ(klog::colours_wanted(c.no_color), c.colours) << (c.no_color ? c.no_color : "(not set)");
    }
}

TEST(Log, SinkReceivesEventsAtOrAboveTheLevel) {
    std::vector<std::string> lines;
    // The sink is global. It is cleared again before the checks, so later logging never reaches
    // this local vector.
    klog::set_sink([&](std::string_view line) { lines.emplace_back(line); });
    // At the level in force, debug is dropped and info passes, so exactly one line arrives.
    klog::debug("t", "hidden");
    klog::info("t", "shown");
    klog::set_sink({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("t: shown"), std::string::npos);
}
