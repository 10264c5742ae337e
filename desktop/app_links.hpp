#pragma once
// The application's own links (scheme "kestrovane"), as the browser hands them back after a
// sign-in: kestrovane://auth?token=...

#include "desktop/app_handle.hpp"

#include <memory>
#include <string_view>

namespace kestrovane::desktop {

// Stores the token of a sign-in link, emits "account-updated" with the (now signed-out) account
// and starts the account refresh. Every other URL, and a token that cannot be stored, is ignored
// without a trace: the link holds a secret, so nothing here logs.
void handle_app_url(const std::shared_ptr<AppHandle>& app, std::string_view url);

}  // namespace kestrovane::desktop
