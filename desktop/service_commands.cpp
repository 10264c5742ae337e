/*
 * Sends the requests that reach the account and update service through the state's HTTP client and
 * turns each reply into a command reply. The update and announcement commands share
 * release_address for their query, cap how much of the body they read and return the record as
 * JSON. The update check sends null when nothing newer is offered. fetch_account reads the stored
 * token, asks for the account, stores the answer through apply_account keyed on that token and
 * emits it. refresh_account only turns that result into JSON, and each failed step becomes the
 * reply's error string.
 */
#include "desktop/service_commands.hpp"

#include "core/text.hpp"
#include "desktop/account_store.hpp"
#include "desktop/http_client.hpp"
#include "desktop/service.hpp"
#include "desktop/update_check.hpp"
#include "desktop/url.hpp"

#include <chrono>

namespace kestrovane::desktop {
namespace {

using namespace std::chrono_literals;

// The most bytes read from each reply body: 64 KiB for the update record and 1 MiB for
// announcements.
constexpr std::size_t update_body_limit = 65'536;
constexpr std::size_t announcements_body_limit = 1'048'576;
// The text returned to the page after the account request gets a 401.
constexpr std::string_view session_expired_text = "登录已过期，请重新登录";

// The address of `path` on the service, with the platform and client pairs that the update and
// announcement requests carry.
std::expected<Url, std::string> release_address(const DesktopState& state, std::string_view path) {
    // Built on the client's base_url rather than service_base_url, so a client pointed elsewhere
    // gets matching addresses; a parse failure is passed on as it came.
    auto url = Url::parse(state.http->base_url() + std::string(path));
    if (!url) return url;
    // Both pairs follow the path, and get_announcements appends its locale pair after them.
    url->append_query_pair("platform", app_platform);
    url->append_query_pair("client", service_client_word);
    return url;
}

}  // namespace

void emit_account_updated(AppHandle& app, const AccountStore& store) {
    // to_json runs inside with_account, so the event carries the account exactly as stored at that
    // moment.
    store.with_account([&](const Account& account) { app.emit("account-updated", to_json(account)); });
}

asio::awaitable<CommandReply> check_for_update(const DesktopState& state) {
    auto url = release_address(state, "/app/latest");
    if (!url) co_return std::unexpected(url.error());
    // Named: g++ 12 destroys a request built inside the co_await expression twice.
    HttpRequest request{std::move(*url), std::nullopt, 10s};
    auto response = co_await state.http->get(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    // The status is judged after the body: a 404 with an overlong body still fails on its length.
    const std::uint16_t status = response->status();
    auto body = co_await read_body_limited(*response, update_body_limit, "update response exceeds 64 KiB");
    if (!body) co_return std::unexpected(body.error());
    // Compares the offered release against app_version and yields an error, no newer release, or
    // the record to show.
    const auto newer = check_update_result(status, *body, app_version);
    if (!newer) co_return std::unexpected(newer.error());
    // The double dereference unwraps the expected and then the optional; null is sent when nothing
    // newer than app_version is offered.
    co_return *newer ? to_json(**newer) : std::string("null");
}

asio::awaitable<CommandReply> get_announcements(std::string locale, const DesktopState& state) {
    auto url = release_address(state, "/app/announcements");
    if (!url) co_return std::unexpected(url.error());
    // Surrounding white space is trimmed, so " en " is sent as en.
    url->append_query_pair("locale", text::trim_white_space(locale));
    // Named: g++ 12 destroys a request built inside the co_await expression twice.
    HttpRequest request{std::move(*url), std::nullopt, 10s};
    auto response = co_await state.http->get(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    // Unlike the update check, a failing status is rejected here before any of the body is read.
    if (auto failure = status_error(*response)) co_return std::unexpected(std::move(*failure));
    auto body = co_await read_body_limited(*response, announcements_body_limit, "announcement response exceeds 1 MiB");
    if (!body) co_return std::unexpected(body.error());
    auto announcements = read_announcements_response(*body);
    if (!announcements) co_return std::unexpected(announcements.error());
    co_return to_json(*announcements);
}

asio::awaitable<CommandReply> refresh_account(std::shared_ptr<AppHandle> app, const DesktopState& state) {
    // fetch_account does the storing and emitting; this command only turns its account into JSON.
    const auto account = co_await fetch_account(std::move(app), state);
    if (!account) co_return std::unexpected(account.error());
    co_return to_json(*account);
}

// state is taken by value, so the coroutine frame owns its own copy across every suspension.
asio::awaitable<std::expected<Account, std::string>> fetch_account(std::shared_ptr<AppHandle> app, DesktopState state) {
    // Without a readable token no request is made, and the read error becomes the reply.
    auto token = read_auth_token(state.auth_path);
    if (!token) co_return std::unexpected(token.error());
    auto url = Url::parse(state.http->base_url() + "/user/me");
    if (!url) co_return std::unexpected(url.error());
    // The same token is kept so apply_account can compare it with the stored one when the answer
    // arrives.
    HttpRequest request{std::move(*url), *token};
    auto response = co_await state.http->get(std::move(request));
    if (!response) co_return std::unexpected(response.error());

    // A 401 is handled before the general status check, so it signs the user out instead of
    // reporting a plain status error.
    if (response->status() == 401) {
        // Signed out only while the refused token is still the stored one.
        auto signed_out = apply_account(*state.account, state.auth_path, *token, Account::signed_out());
        if (!signed_out) co_return std::unexpected(signed_out.error());
        // Emits whatever account the store holds after apply_account, read under its lock.
        emit_account_updated(*app, *state.account);
        // The caller still sees a failure, with the session-expired text.
        co_return std::unexpected(std::string(session_expired_text));
    }
    if (auto failure = status_error(*response)) co_return std::unexpected(std::move(*failure));
    const auto body = co_await read_body(*response);
    if (!body) co_return std::unexpected(body.error());
    const auto reply = read_account_response(*body);
    if (!reply) co_return std::unexpected(reply.error());

    // Any successful reply counts as signed in; members the service left out stay empty.
    const Account account{true, reply->email, reply->name, reply->avatar_url};
    // A late answer for a token that was replaced or removed meanwhile is not applied.
    auto applied = apply_account(*state.account, state.auth_path, *token, account);
    if (!applied) co_return std::unexpected(applied.error());
    // The event carries the account just built, not a fresh read of the store.
    app->emit("account-updated", to_json(account));
    co_return account;
}

}  // namespace kestrovane::desktop
