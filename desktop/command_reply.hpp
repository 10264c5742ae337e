#pragma once
// A command's reply: its result as JSON text, or one error text that the page shows unchanged.

#include <expected>
#include <string>

namespace kestrovane::desktop {

using CommandReply = std::expected<std::string /*JSON text*/, std::string /*error text*/>;

inline CommandReply null_reply() { return std::string("null"); }
inline CommandReply flag_reply(bool flag) { return std::string(flag ? "true" : "false"); }

}  // namespace kestrovane::desktop
