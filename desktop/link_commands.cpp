/*
 * Carries out the page's synchronous commands. Sign-in opens the service's sign-in path in the
 * browser, and sign-out hands apply_account the signed-out account with no token. The two link
 * commands open a link only after an https check. Each command reports a failure as its error text
 * and success as the null reply.
 */
#include "desktop/link_commands.hpp"

#include "desktop/account_store.hpp"
#include "desktop/service.hpp"
#include "desktop/update_check.hpp"
#include "desktop/url.hpp"

#include <string_view>

namespace kestrovane::desktop {
namespace {

CommandReply open(AppHandle& app, const std::string& url) {
    if (auto opened = app.open_url(url); !opened) return std::unexpected(opened.error());
    return null_reply();
}

// The normalised href is opened, not the text as given; a rejected link yields only `refusal`,
// never the reason it failed.
CommandReply open_https_link(AppHandle& app, const std::string& url, std::string_view refusal) {
    const std::optional<Url> link = validate_https_link(url);
    if (!link) return std::unexpected(std::string(refusal));
    return open(app, link->href());
}

}  // namespace

CommandReply sign_in(AppHandle& app) { return open(app, std::string(service_base_url) + "/auth/google"); }

CommandReply sign_out(const DesktopState& state) {
    auto signed_out = apply_account(*state.account, state.auth_path, std::nullopt, Account::signed_out());
    if (!signed_out) return std::unexpected(signed_out.error());
    return null_reply();
}

CommandReply open_update_download(AppHandle& app, const std::string& url) {
    return open_https_link(app, url, invalid_download_link_text);
}

CommandReply open_announcement_link(AppHandle& app, const std::string& url) {
    return open_https_link(app, url, "invalid announcement link");
}

}  // namespace kestrovane::desktop
