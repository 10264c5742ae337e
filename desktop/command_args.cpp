/*
 * Reads typed command arguments and words their refusals. argument finds a key, bool_argument and
 * string_argument check its JSON type, and every refusal is built by invalid_argument_text. A type
 * refusal names the value it met through unexpected_value, so sending 1 for a boolean reads
 * "invalid args `enabled` for command `set_receiver_enabled`: invalid type: integer `1`, expected
 * a boolean".
 */
#include "desktop/command_args.hpp"

#include <fmt/format.h>

namespace kestrovane::desktop {
namespace {

// The value as a type refusal names it: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"text\"", "sequence", "map".
std::string unexpected_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case nlohmann::json::value_t::string:
            // The string is shown as its quoted, escaped JSON form. Invalid UTF-8 is replaced
            // rather than making dump throw.
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array:
            return "sequence";
        // Objects, and any type not listed above, are named "map".
        default:
            return "map";
    }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected_value(value), expected);
}

}  // namespace

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<const nlohmann::json*, std::string> argument(const nlohmann::json& args, std::string_view command,
                                                           std::string_view key) {
    if (args.is_object()) {
        const auto found = args.find(key);
        // The pointer points into args, so it holds only while args lives unchanged.
        if (found != args.end()) return &*found;
    }
    // The reason repeats both names: for save_settings and config the whole text is "invalid args
    // `config` for command `save_settings`: command save_settings missing required key config".
    return std::unexpected(invalid_argument_text(
        command, key, fmt::format("command {} missing required key {}", command, key)));
}

std::expected<bool, std::string> bool_argument(const nlohmann::json& args, std::string_view command,
                                               std::string_view key) {
    auto value = argument(args, command, key);
    if (!value) return std::unexpected(value.error());
    // Nothing is converted: only JSON true or false pass, and a string "true" or the number 1 is
    // refused.
    if (!(*value)->is_boolean()) {
        return std::unexpected(invalid_argument_text(command, key, invalid_type(**value, "a boolean")));
    }
    return (*value)->get<bool>();
}

std::expected<std::string, std::string> string_argument(const nlohmann::json& args, std::string_view command,
                                                        std::string_view key) {
    auto value = argument(args, command, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) {
        return std::unexpected(invalid_argument_text(command, key, invalid_type(**value, "a string")));
    }
    return (*value)->get<std::string>();
}

}  // namespace kestrovane::desktop
