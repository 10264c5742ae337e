/*
 * Turns the resolution and status enums into their names, gives each resolution its display size,
 * and checks the device name. Each switch has a fallback return that gives the 720p or "stopped"
 * value for anything outside the enumerators.
 */
#include "receiver/config.hpp"

#include "core/text.hpp"

namespace kestrovane::receiver {

std::string_view resolution_name(Resolution resolution) {
    switch (resolution) {
        case Resolution::R720p: return "r720p";
        case Resolution::R1080p: return "r1080p";
        case Resolution::R2k: return "r2k";
        case Resolution::R4k: return "r4k";
    }
    // This fallback is reached only by a value cast in from outside the listed enumerators.
    return "r720p";
}

DisplaySize display_size(Resolution resolution) {
    switch (resolution) {
        case Resolution::R720p: return {1280, 720};
        case Resolution::R1080p: return {1920, 1080};
        case Resolution::R2k: return {2560, 1440};
        case Resolution::R4k: return {3840, 2160};
    }
    return {1280, 720};
}

bool device_name_is_valid(std::string_view name) {
    const std::string_view trimmed = text::trim_white_space(name);
    // The limit counts bytes, not characters: 17 three-byte characters (51 bytes) already fail.
    if (trimmed.empty() || trimmed.size() > 50) return false;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        std::size_t length = 0;
        const auto code_point = text::decode_utf8_at(trimmed, pos, length);
        // Malformed UTF-8 rejects the name instead of being skipped.
        if (!code_point) return false;
        // Tab (U+0009) and U+0085 are refused, while U+00A0 inside the name passes.
        if (*code_point < 0x20 || (*code_point >= 0x7F && *code_point <= 0x9F)) return false;
        pos += length;
    }
    return true;
}

std::expected<void, std::string> ReceiverConfig::validate() const {
    // Only the device name is checked; every other field is accepted as it stands.
    if (device_name_is_valid(device_name)) return {};
    return std::unexpected(std::string(config_error_text));
}

std::string_view status_name(ReceiverStatus status) {
    switch (status) {
        case ReceiverStatus::Stopped: return "stopped";
        case ReceiverStatus::Starting: return "starting";
        case ReceiverStatus::Running: return "running";
        case ReceiverStatus::Stopping: return "stopping";
        case ReceiverStatus::Failed: return "failed";
    }
    return "stopped";
}

}  // namespace kestrovane::receiver
