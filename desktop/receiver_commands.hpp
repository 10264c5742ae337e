#pragma once
// The commands through which the page reads and drives the receiver. Those that start, stop or
// reconfigure it hold the control lock while they do; the others take no desktop lock.

#include "desktop/command_reply.hpp"
#include "desktop/desktop_state.hpp"
#include "receiver/config.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kestrovane::desktop {

// Starting or running: what a stop, a toggle or a restart acts on.
inline bool counts_as_running(receiver::ReceiverStatus status) {
    return status == receiver::ReceiverStatus::Starting || status == receiver::ReceiverStatus::Running;
}

// The application state, each value read under its own owner's lock (not one consistent
// snapshot: a start or stop may land between two of them). Never fails.
asio::awaitable<CommandReply> get_app_state(const DesktopState& state);
asio::awaitable<CommandReply> set_receiver_enabled(bool enabled, const DesktopState& state);
// Trims the device name, checks it, writes settings.json and applies the configuration,
// restarting a running receiver when the name, the resolution or the wall mode changed.
asio::awaitable<CommandReply> save_settings(receiver::ReceiverConfig config, const DesktopState& state);
// true when a session was removed, false when none had the identifier.
asio::awaitable<CommandReply> disconnect_session(std::string session_id, const DesktopState& state);
// true when the session exists and its media session brought its window forward.
asio::awaitable<CommandReply> focus_session(std::string session_id, const DesktopState& state);

}  // namespace kestrovane::desktop
