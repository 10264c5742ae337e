#pragma once
// The receiver's settings in JSON: settings.json (two-space layout, no final line feed), the
// compact form inside the application state, and strict reading from the file's text or from the
// page's already parsed value. A configuration is an object (keys deviceName, resolution,
// maxSessions, wallMode, startOnLaunch; each missing key takes its default) or an array of those
// values in that order (a short array takes the remaining defaults).

#include "core/json_writer.hpp"
#include "receiver/config.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovane::desktop {

// Refusals carry the reader's text with line and column.
std::expected<receiver::ReceiverConfig, std::string> decode_receiver_config(std::string_view text);
// The same rules on a value that was never text: refusals carry no position.
std::expected<receiver::ReceiverConfig, std::string> decode_receiver_config(const nlohmann::json& value);
// Text given as a string would otherwise convert to a JSON value as readily as to a view.
inline std::expected<receiver::ReceiverConfig, std::string> decode_receiver_config(const std::string& text) {
    return decode_receiver_config(std::string_view(text));
}
inline std::expected<receiver::ReceiverConfig, std::string> decode_receiver_config(const char* text) {
    return decode_receiver_config(std::string_view(text));
}

// The configuration as held in settings.json, or the defaults when the file cannot be read or
// decoded or its device name breaks the rule. Never writes.
receiver::ReceiverConfig load_settings(const std::filesystem::path& settings_path);

// The compact form.
void write_config(json::Writer& writer, const receiver::ReceiverConfig& config);
// The file's layout: one member a line, indented by two spaces, no line feed after the brace.
std::string settings_file_text(const receiver::ReceiverConfig& config);

// Writes the file's layout to settings.json.tmp beside the settings file, flushes it to disk and
// moves it over the settings file. Whatever fails, the old settings file stays as it was; the
// error is the failing step's I/O error text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& settings_path,
                                                   const receiver::ReceiverConfig& config);

}  // namespace kestrovane::desktop
