#include "desktop/commands.hpp"

#include "core/async/task.hpp"
#include "desktop/command_args.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/receiver_commands.hpp"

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

struct Command {
    std::string_view name;
    std::variant<AsyncCommand, SyncCommand> run;
};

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

constexpr std::array commands = {
    Command{"set_receiver_enabled", run_set_receiver_enabled},
    Command{"disconnect_session", run_disconnect_session},
    Command{"focus_session", run_focus_session},
};

// Replies once with the command's outcome; a command that throws replies with the exception's
// text rather than leaving the page waiting.
asio::awaitable<void> reply_with(asio::awaitable<CommandReply> command, std::function<void(CommandReply)> reply) {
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
    const auto command = std::ranges::find(commands, std::string_view(invocation.command), &Command::name);
    if (command == commands.end()) return false;
    if (const auto* run = std::get_if<AsyncCommand>(&command->run)) {
        auto& runtime = app->runtime();
        async::spawn(runtime.executor(),
                     reply_with((*run)(std::move(app), std::move(invocation.args)), std::move(invocation.reply)));
    } else {
        invocation.reply(std::get<SyncCommand>(command->run)(*app, invocation.args));
    }
    return true;
}

}  // namespace kestrovane::desktop
