#include "desktop/app_links.hpp"

#include "core/async/task.hpp"
#include "desktop/account_store.hpp"
#include "desktop/background_tasks.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/service_commands.hpp"
#include "desktop/url.hpp"

namespace kestrovane::desktop {

void handle_app_url(const std::shared_ptr<AppHandle>& app, std::string_view url) {
    const auto link = Url::parse(url);
    // The scheme arrives in lower case; the host of this scheme keeps the case it was written in.
    if (!link || link->scheme() != "kestrovane" || link->host() != "auth") return;
    const std::optional<std::string> token = find_query_token(link->query().value_or(""));
    if (!token) return;
    DesktopState state = app->state();
    if (!store_auth_token(*state.account, state.auth_path, *token)) return;
    emit_account_updated(*app, *state.account);
    async::spawn(app->runtime().executor(), refresh_account_task(app, std::move(state)));
}

}  // namespace kestrovane::desktop
