#pragma once
// The commands that ask the account and update service, and the account fetch that the sign-in
// link and the start-up also run. All go through the one client of the managed state; nothing
// here logs, and the token never leaves the Authorization header.

#include "desktop/app_handle.hpp"
#include "desktop/command_reply.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/records.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace kestrovane::desktop {

class AccountStore;

// The newer release the service offers (its record), or null.
asio::awaitable<CommandReply> check_for_update(const DesktopState& state);
// The announcements as the service sent them, for the locale trimmed of white space.
asio::awaitable<CommandReply> get_announcements(std::string locale, const DesktopState& state);
asio::awaitable<CommandReply> refresh_account(std::shared_ptr<AppHandle> app, const DesktopState& state);

// Presents the stored token to the service and stores the account it answers (signed in, or
// signed out after a 401), then emits "account-updated" with it. Nothing is stored or emitted
// when the token file changed meanwhile.
asio::awaitable<std::expected<Account, std::string>> fetch_account(std::shared_ptr<AppHandle> app, DesktopState state);

// Emits "account-updated" with the stored account while its read lock is held, so that no
// writer can change it between the copy and the event.
void emit_account_updated(AppHandle& app, const AccountStore& store);

}  // namespace kestrovane::desktop
