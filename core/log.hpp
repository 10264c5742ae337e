#pragma once
// Structured log events written as one plain-text line each on standard output:
//   TIMESTAMP LEVEL target: message field=value ...
// where LEVEL takes five characters (" INFO", " WARN", "ERROR"). Coloured unless NO_COLOR holds
// a value that is non-empty and valid UTF-8 (see colours_wanted).

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrovane::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

// Whether lines are coloured, given the value of NO_COLOR (null when it is not set): a value
// that is empty or not valid UTF-8 leaves colours on, as when it is not set.
bool colours_wanted(const char* no_color);

// A named field. Texts are quoted when they would otherwise be ambiguous (empty, spaces, quotes,
// '=' or control characters), so that a value taken from the network cannot forge a line.
struct Field {
    std::string_view name;
    std::string value;
    bool is_text = false;
};

template <typename T>
Field field(std::string_view name, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Field{name, std::string(std::string_view(value)), true};
    } else if constexpr (std::is_same_v<T, bool>) {
        return Field{name, value ? "true" : "false", false};
    } else {
        return Field{name, fmt::format("{}", value), false};
    }
}

// Formats one line without the trailing newline; colour codes only when `colour` is set.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Events below this level are dropped (INFO by default).
void set_min_level(Level level);
bool enabled(Level level);

// Replaces standard output as the destination of whole lines (without newline); tests use it.
// An empty function restores standard output.
void set_sink(std::function<void(std::string_view line)> sink);

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Error, target, message, fields);
}

}  // namespace kestrovane::log
