/*
 * Turns a log event into one text line and sends it out. format_line builds the line from the
 * timestamp, the right-aligned level, the target, the message with its line breaks escaped, and
 * then name=value fields, quoting text values that need it; colour codes are added only on
 * request. write drops events below the atomic minimum level. Under g_sink_mutex it then hands the
 * uncoloured line to the sink if one is set, or else writes the line to standard output, coloured
 * as NO_COLOR allows, with a newline, and flushes it.
 */
#include "core/log.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <unistd.h>

namespace kestrovane::log {
namespace {

// Relaxed ordering suffices because the level is read on its own and orders no other data.
std::atomic<Level> g_min_level{Level::Info};
std::mutex g_sink_mutex;
// Guarded by g_sink_mutex and called with it held, so a sink that logs through write would lock
// the non-recursive mutex twice.
std::function<void(std::string_view)> g_sink;

bool colour_wanted() {
    // NO_COLOR is read once, on the first line written to standard output; later changes to it are
    // ignored.
    static const bool wanted = colours_wanted(std::getenv("NO_COLOR"));
    return wanted;
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

bool needs_quotes(std::string_view text) {
    if (text.empty()) return true;
    for (unsigned char c : text) {
        // The test c <= 0x20 catches the space and every control, while bytes from 0x80 up pass
        // unquoted. So "abc" stays bare, but "a b" and an empty value are quoted.
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '=' || c == '\\') return true;
    }
    return false;
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // Remaining controls such as ESC become \x1b, so no terminal escape sequence
                    // passes through.
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// The message is fixed by the program, but a field value is not: neither may break the line.
void append_escaped_message(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        // Only CR and LF are escaped here; all other bytes are copied as they are.
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out.push_back(static_cast<char>(c));
    }
}

// Appends the time of now. The date and time of day change once a second, so each thread keeps
// them formatted for the second it last wrote in: a busy receiver writes two lines a request.
void append_timestamp(std::string& line) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto secs = time_point_cast<seconds>(now);
    const auto micros = duration_cast<microseconds>(now - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    // Each thread starts at -1, so its first call always formats.
    thread_local std::time_t formatted_second = -1;
    thread_local char formatted[32];
    if (t != formatted_second) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(formatted, sizeof formatted, "%Y-%m-%dT%H:%M:%S", &tm);
        formatted_second = t;
    }
    line += formatted;
    // gmtime_r gives UTC, hence the Z; {:06} zero-pads the fraction, so 5034 microseconds becomes
    // .005034Z.
    fmt::format_to(std::back_inserter(line), ".{:06}Z", micros);
}

}  // namespace

bool colours_wanted(const char* no_color) {
    if (no_color == nullptr) return true;
    const std::string_view value(no_color);
    return value.empty() || !text::is_valid_utf8(value);
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
    std::string line;
    line.reserve(160);
    append_timestamp(line);
    line += ' ';
    if (colour) line += level_colour(level);
    const std::string_view name = level_name(level);
    // Right-aligns the name in five columns: INFO gets one leading space, ERROR none.
    line.append(5 - std::min<std::size_t>(5, name.size()), ' ').append(name);
    if (colour) line += "\x1b[0m\x1b[2m";
    line += ' ';
    line += target;
    line += ':';
    if (colour) line += "\x1b[0m";
    line += ' ';
    append_escaped_message(line, message);
    for (const Field& f : fields) {
        line += ' ';
        if (colour) line += "\x1b[3m";
        line += f.name;
        if (colour) line += "\x1b[0m";
        line += '=';
        if (f.is_text && needs_quotes(f.value)) {
            append_quoted(line, f.value);
        } else {
            line += f.value;
        }
    }
    return line;
}

void set_min_level(Level level) { g_min_level.store(level, std::memory_order_relaxed); }

bool enabled(Level level) {
    return static_cast<int>(level) >= static_cast<int>(g_min_level.load(std::memory_order_relaxed));
}

void set_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // Filtered events return before taking the lock.
    if (!enabled(level)) return;
    std::lock_guard lock(g_sink_mutex);
    if (g_sink) {
        g_sink(format_line(level, target, message, fields, false));
        return;
    }
    std::string line = format_line(level, target, message, fields, colour_wanted());
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushing each line makes it visible at once, even when standard output is a pipe and fully
    // buffered.
    std::fflush(stdout);
}

}  // namespace kestrovane::log
