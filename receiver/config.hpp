#pragma once
// The receiver's settings and the value types the user interface shows of it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane::receiver {

// The advertised display size.
enum class Resolution { R720p, R1080p, R2k, R4k };

// "r720p", "r1080p", "r2k", "r4k".
std::string_view resolution_name(Resolution resolution);

struct DisplaySize {
    std::int64_t width;
    std::int64_t height;
};
DisplaySize display_size(Resolution resolution);

inline constexpr std::string_view config_error_text =
    "device name must contain 1 to 50 UTF-8 bytes and no control characters";

// The device-name rule, on the name trimmed of Unicode white space: 1 to 50 bytes of UTF-8,
// no code point below U+0020 and none from U+007F to U+009F.
bool device_name_is_valid(std::string_view name);

struct ReceiverConfig {
    std::string device_name = "Kestrovane";  // stored as given, not trimmed
    Resolution resolution = Resolution::R720p;
    std::optional<std::uint64_t> max_sessions;  // none: no limit; never 0
    bool wall_mode = false;
    bool start_on_launch = true;

    // The device-name rule's verdict, with the Config error's text when the name breaks it.
    std::expected<void, std::string> validate() const;

    bool operator==(const ReceiverConfig&) const = default;
};

enum class ReceiverStatus { Stopped, Starting, Running, Stopping, Failed };

// "stopped", "starting", "running", "stopping", "failed".
std::string_view status_name(ReceiverStatus status);

}  // namespace kestrovane::receiver
