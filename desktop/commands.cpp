/*
 * Dispatches the page's commands by name through a fixed table. Each entry holds either a
 * synchronous runner, called at once with the handle and the arguments, or an asynchronous one,
 * whose coroutine is wrapped by reply_with and spawned on the runtime. A runner reads its
 * arguments with the command_args helpers and replies with any refusal. Otherwise it passes the
 * decoded values and the managed state to the command's own implementation.
 */
#include "desktop/commands.hpp"

#include "core/async/task.hpp"
#include "desktop/command_args.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/link_commands.hpp"
#include "desktop/receiver_commands.hpp"
#include "desktop/service_commands.hpp"
#include "desktop/settings_file.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <variant>

namespace kestrovane::desktop {
namespace {

// An asynchronous command decodes its arguments and runs inside its task. The application handle
// keeps the managed state alive for as long as the task uses it.
using AsyncCommand = asio::awaitable<CommandReply> (*)(std::shared_ptr<AppHandle> app, nlohmann::json args);
using SyncCommand = CommandReply (*)(AppHandle& app, const nlohmann::json& args);

// A table row: the exact name the page invokes and the runner that handles it.
struct Command {
    std::string_view name;
    std::variant<AsyncCommand, SyncCommand> run;
};

// Asynchronous runners take args by value, so the JSON lives in the coroutine frame after the
// invocation is gone. argument() hands back pointers into it.
asio::awaitable<CommandReply> run_get_app_state(std::shared_ptr<AppHandle> app, nlohmann::json) {
    co_return co_await get_app_state(app->state());
}

asio::awaitable<CommandReply> run_save_settings(std::shared_ptr<AppHandle> app, nlohmann::json args) {
    const auto value = argument(args, "save_settings", "config");
    if (!value) co_return std::unexpected(value.error());
    // A config that does not decode is refused under the "config" key, with the decoder's own text
    // as the reason.
    auto config = decode_receiver_config(**value);
    if (!config) co_return std::unexpected(invalid_argument_text("save_settings", "config", config.error()));
    co_return co_await save_settings(std::move(*config), app->state());
}

asio::awaitable<CommandReply> run_set_receiver_enabled(std::shared_ptr<AppHandle> app, nlohmann::json args) {
    const auto enabled = bool_argument(args, "set_receiver_enabled", "enabled");
    if (!enabled) co_return std::unexpected(enabled.error());
    co_return co_await set_receiver_enabled(*enabled, app->state());
}

asio::awaitable<CommandReply> run_disconnect_session(std::shared_ptr<AppHandle> app, nlohmann::json args) {
    auto session_id = string_argument(args, "disconnect_session", "sessionId");
    if (!session_id) co_return std::unexpected(session_id.error());
    co_return co_await disconnect_session(std::move(*session_id), app->state());
}

asio::awaitable<CommandReply> run_focus_session(std::shared_ptr<AppHandle> app, nlohmann::json args) {
    auto session_id = string_argument(args, "focus_session", "sessionId");
    if (!session_id) co_return std::unexpected(session_id.error());
    co_return co_await focus_session(std::move(*session_id), app->state());
}

asio::awaitable<CommandReply> run_get_announcements(std::shared_ptr<AppHandle> app, nlohmann::json args) {
    auto locale = string_argument(args, "get_announcements", "locale");
    if (!locale) co_return std::unexpected(locale.error());
    co_return co_await get_announcements(std::move(*locale), app->state());
}

asio::awaitable<CommandReply> run_check_for_update(std::shared_ptr<AppHandle> app, nlohmann::json) {
    co_return co_await check_for_update(app->state());
}

asio::awaitable<CommandReply> run_refresh_account(std::shared_ptr<AppHandle> app, nlohmann::json) {
    // The state reference is taken before app is moved into refresh_account, because app is empty
    // after the move.
    const DesktopState& state = app->state();
    co_return co_await refresh_account(std::move(app), state);
}

// Synchronous runners finish before invoke_handler returns, so they borrow the handle instead of
// sharing ownership of it.
CommandReply run_sign_out(AppHandle& app, const nlohmann::json&) { return sign_out(app.state()); }

CommandReply run_sign_in(AppHandle& app, const nlohmann::json&) { return sign_in(app); }

CommandReply run_open_update_download(AppHandle& app, const nlohmann::json& args) {
    const auto url = string_argument(args, "open_update_download", "url");
    if (!url) return std::unexpected(url.error());
    return open_update_download(app, *url);
}

CommandReply run_open_announcement_link(AppHandle& app, const nlohmann::json& args) {
    const auto url = string_argument(args, "open_announcement_link", "url");
    if (!url) return std::unexpected(url.error());
    return open_announcement_link(app, *url);
}

// Lookup takes the first entry whose name matches, so each name must appear once. The name strings
// inside each runner must equal its entry's name, or refusals would name another command.
constexpr std::array commands = {
    Command{"get_app_state", run_get_app_state},
    Command{"set_receiver_enabled", run_set_receiver_enabled},
    Command{"save_settings", run_save_settings},
    Command{"disconnect_session", run_disconnect_session},
    Command{"focus_session", run_focus_session},
    Command{"check_for_update", run_check_for_update},
    Command{"refresh_account", run_refresh_account},
    Command{"get_announcements", run_get_announcements},
    Command{"sign_in", run_sign_in},
    Command{"sign_out", run_sign_out},
    Command{"open_update_download", run_open_update_download},
    Command{"open_announcement_link", run_open_announcement_link},
};

// Replies once with the command's outcome; a command that throws replies with the exception's
// text rather than leaving the page waiting.
asio::awaitable<void> reply_with(asio::awaitable<CommandReply> command, std::function<void(CommandReply)> reply) {
    // The reply is called outside the try, so each path through the coroutine calls it exactly
    // once.
    CommandReply outcome;
    try {
        outcome = co_await std::move(command);
    } catch (const std::exception& error) {
        outcome = std::unexpected(std::string(error.what()));
    }
    reply(std::move(outcome));
}

}  // namespace

bool invoke_handler(std::shared_ptr<AppHandle> app, Invocation invocation) {
    // Linear search projected on Command::name; the comparison is exact and case-sensitive.
    const auto command = std::ranges::find(commands, std::string_view(invocation.command), &Command::name);
    if (command == commands.end()) return false;
    if (const auto* run = std::get_if<AsyncCommand>(&command->run)) {
        // The runtime is fetched before app is moved into the runner, because the order in which
        // the spawn call's arguments are evaluated is unspecified.
        auto& runtime = app->runtime();
        // Calling the runner only creates its coroutine. Argument decoding and the command itself
        // start when the spawned task first runs.
        async::spawn(runtime.executor(),
                     reply_with((*run)(std::move(app), std::move(invocation.args)), std::move(invocation.reply)));
    } else {
        // The synchronous runner reads invocation.args in place, and its reply goes out on this
        // thread before returning.
        invocation.reply(std::get<SyncCommand>(command->run)(*app, invocation.args));
    }
    return true;
}

}  // namespace kestrovane::desktop
