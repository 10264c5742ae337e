/*
 * Reads and writes the receiver configuration as JSON. members renders each value once as JSON
 * text, and both the compact writer and the file layout print those same pairs, so the two forms
 * agree on keys and values. Reading runs a single field table through the strict reader, and a
 * value from the page is first dumped to text so it meets the same rules. load_settings falls back
 * to the defaults on any failure. write_file_atomic writes a temporary file, syncs it and renames
 * it over the settings file.
 */
#include "desktop/settings_file.hpp"

#include "core/file_io.hpp"
#include "core/io_error.hpp"
#include "core/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace kestrovane::desktop {

using receiver::ReceiverConfig;
using receiver::Resolution;

namespace {

// Names and values sit at matching positions: read_resolution uses the index of the matched name
// directly in resolutions, so both arrays must keep the same order.
constexpr std::array<std::string_view, 4> resolution_names{"r720p", "r1080p", "r2k", "r4k"};
constexpr std::array<Resolution, 4> resolutions{Resolution::R720p, Resolution::R1080p, Resolution::R2k,
                                                Resolution::R4k};

// The members in key order, each value as JSON text: both layouts are built from this.
std::array<std::pair<std::string_view, std::string>, 5> members(const ReceiverConfig& config) {
    // String values are escaped through append_string; numbers and booleans are written as bare
    // literals.
    std::string device_name;
    json::append_string(device_name, config.device_name);
    std::string resolution;
    json::append_string(resolution, receiver::resolution_name(config.resolution));
    return {{
        {"deviceName", std::move(device_name)},
        {"resolution", std::move(resolution)},
        {"maxSessions", config.max_sessions ? std::to_string(*config.max_sessions) : "null"},
        {"wallMode", config.wall_mode ? "true" : "false"},
        {"startOnLaunch", config.start_on_launch ? "true" : "false"},
    }};
}

json::Result<void> read_resolution(json::Reader& reader, ReceiverConfig& config) {
    // Only the four names are accepted; r2k, for example, yields index 2 and so Resolution::R2k.
    auto index = reader.read_unit_variant(resolution_names);
    if (!index) return std::unexpected(index.error());
    config.resolution = resolutions[*index];
    return {};
}

json::Result<void> read_max_sessions(json::Reader& reader, ReceiverConfig& config) {
    static constexpr std::string_view expected = "a nonzero u64";
    // An explicit null leaves the limit unset instead of being read as a number.
    auto null = reader.read_null_if_present();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        config.max_sessions.reset();
        return {};
    }
    auto limit = reader.read_u64(expected);
    if (!limit) return std::unexpected(limit.error());
    // Zero is refused at the reader's current position, so 0 fails with its place in the text
    // while 1 is stored.
    if (*limit == 0) return std::unexpected(reader.place(json::invalid_value("integer `0`", expected)));
    config.max_sessions = *limit;
    return {};
}

json::Result<ReceiverConfig> read_config(json::Reader& reader) {
    // Built once; the order of entries is the order an array form must follow, and no key is
    // required.
    static const std::array<json::Field<ReceiverConfig>, 5> fields{
        json::string_field("deviceName", &ReceiverConfig::device_name, false),
        json::Field<ReceiverConfig>{"resolution", read_resolution, false},
        json::Field<ReceiverConfig>{"maxSessions", read_max_sessions, false},
        json::bool_field("wallMode", &ReceiverConfig::wall_mode, false),
        json::bool_field("startOnLaunch", &ReceiverConfig::start_on_launch, false),
    };
    // Reading starts from the default configuration, so a missing key, or the tail of a short
    // array such as ["Hall"], keeps its default.
    return json::read_fields(reader, "struct ReceiverConfig", "struct ReceiverConfig with 5 elements", fields,
                             ReceiverConfig{}, json::ShortArray::TakesDefaults);
}

}  // namespace

std::expected<ReceiverConfig, std::string> decode_receiver_config(std::string_view text) {
    auto config = json::read_document<ReceiverConfig>(text, read_config);
    // text() includes the reader's line and column.
    if (!config) return std::unexpected(config.error().text());
    return std::move(*config);
}

std::expected<ReceiverConfig, std::string> decode_receiver_config(const nlohmann::json& value) {
    // The value is read through its own serialisation, so both roads apply one set of rules; a
    // position in that text would mean nothing to the page, so only the message is kept.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto config = json::read_document<ReceiverConfig>(text, read_config);
    if (!config) return std::unexpected(std::move(config.error().message));
    return std::move(*config);
}

ReceiverConfig load_settings(const std::filesystem::path& settings_path) {
    const auto text = file_io::read_whole_file(settings_path);
    // A missing or unreadable file yields the defaults rather than an error.
    if (!text) return ReceiverConfig{};
    auto config = decode_receiver_config(*text);
    // A configuration that decodes but fails validate is dropped whole, and the defaults take its
    // place.
    if (!config || !config->validate()) return ReceiverConfig{};
    return *config;
}

void write_config(json::Writer& writer, const ReceiverConfig& config) {
    writer.begin_object();
    // Each value is already JSON text, so raw writes it unescaped after its key.
    for (const auto& [key, value] : members(config)) writer.key(key).raw(value);
    writer.end_object();
}

std::string settings_file_text(const ReceiverConfig& config) {
    const auto all = members(config);
    std::string text = "{\n";
    for (std::size_t i = 0; i < all.size(); ++i) {
        text += "  ";
        json::append_string(text, all[i].first);
        text += ": ";
        text += all[i].second;
        // No comma after the last member and a line feed after each one, so the five members and
        // two braces make seven lines.
        text += i + 1 < all.size() ? ",\n" : "\n";
    }
    text += "}";
    return text;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& settings_path,
                                                   const ReceiverConfig& config) {
    const std::string text = settings_file_text(config);
    std::filesystem::path temporary = settings_path;
    // For settings.json this gives settings.json.tmp in the same directory, so the later rename
    // stays within one file system.
    temporary.replace_extension("json.tmp");

    // O_TRUNC discards anything an earlier failed save left behind; the 0666 mode is narrowed by
    // the process umask.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    // The data is synced before the rename, so the file that replaces the settings already holds
    // its full contents on disk.
    const int error = file_io::write_all_and_sync(fd, text);
    ::close(fd);
    // A failed write leaves the temporary file; the next save truncates it.
    if (error != 0) return std::unexpected(file_io::write_error_text(error));

    // rename replaces the old file in one step, so a reader sees either the old settings or the
    // new ones.
    if (::rename(temporary.c_str(), settings_path.c_str()) != 0) {
        // errno is saved first because the unlink below could overwrite it.
        std::string failure = os_error_text(errno);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(failure));
    }
    return {};
}

}  // namespace kestrovane::desktop
