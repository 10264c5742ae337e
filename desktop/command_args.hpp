#pragma once
// Reading a command's arguments from the JSON object the page sends. A missing key or a value of
// the wrong type is refused with the shell's invalid-argument text, which names the key and the
// command; the command then does not run.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace kestrovane::desktop {

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason);

// The value under `key`, or the refusal of a missing key (also when `args` is not an object).
std::expected<const nlohmann::json*, std::string> argument(const nlohmann::json& args, std::string_view command,
                                                           std::string_view key);

std::expected<bool, std::string> bool_argument(const nlohmann::json& args, std::string_view command,
                                               std::string_view key);
std::expected<std::string, std::string> string_argument(const nlohmann::json& args, std::string_view command,
                                                        std::string_view key);

}  // namespace kestrovane::desktop
