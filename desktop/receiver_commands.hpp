#pragma once
// The commands through which the page reads and drives the receiver. Those that start, stop or
// reconfigure it hold the control lock while they do; the others take no desktop lock.

#include "desktop/command_reply.hpp"
#include "desktop/desktop_state.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kestrovane::desktop {

asio::awaitable<CommandReply> set_receiver_enabled(bool enabled, const DesktopState& state);
// true when a session was removed, false when none had the identifier.
asio::awaitable<CommandReply> disconnect_session(std::string session_id, const DesktopState& state);
// true when the session exists and its media session brought its window forward.
asio::awaitable<CommandReply> focus_session(std::string session_id, const DesktopState& state);

}  // namespace kestrovane::desktop
