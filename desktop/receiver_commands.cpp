/*
 * Implements the page's receiver commands as coroutines over the shared DesktopState. Commands
 * that change the receiver's run state or configuration take the control lock first and keep it
 * until they return, so two of them never interleave. The session commands go straight to the
 * receiver. Blocking work, namely the settings write and the window focus, runs on the receiver's
 * blocking pool and is awaited.
 */
#include "desktop/receiver_commands.hpp"

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "desktop/account_store.hpp"
#include "desktop/records.hpp"
#include "desktop/settings_file.hpp"

namespace kestrovane::desktop {
namespace {

// Only what the advertisement or the media sessions carry needs a restart; the session limit
// applies at the next session and startOnLaunch at the next launch.
bool needs_restart(const receiver::ReceiverConfig& current, const receiver::ReceiverConfig& saved) {
    // Example: a change only to the session limit, or to any field other than these three, returns
    // false and leaves a running receiver alone.
    return current.device_name != saved.device_name || current.resolution != saved.resolution ||
           current.wall_mode != saved.wall_mode;
}

}  // namespace

asio::awaitable<CommandReply> get_app_state(const DesktopState& state) {
    AppState app_state;
    app_state.account = state.account->snapshot();
    app_state.settings = state.receiver.config();
    app_state.status = state.receiver.status();
    app_state.sessions = co_await state.receiver.sessions();
    app_state.last_error = state.receiver.last_error();
    app_state.control_ports = state.receiver.control_ports();
    co_return to_json(app_state);
}

asio::awaitable<CommandReply> set_receiver_enabled(bool enabled, const DesktopState& state) {
    auto control = co_await state.control_lock->lock();
    if (enabled) {
        if (auto started = state.receiver.start(); !started) co_return std::unexpected(started.error().message);
    } else {
        co_await state.receiver.stop();
    }
    co_return null_reply();
}

asio::awaitable<CommandReply> save_settings(receiver::ReceiverConfig config, const DesktopState& state) {
    auto control = co_await state.control_lock->lock();
    config.device_name = std::string(text::trim_white_space(config.device_name));
    // The trimmed name is what gets validated and saved, so a name of only spaces is checked as an
    // empty one.
    if (auto valid = config.validate(); !valid) co_return std::unexpected(valid.error());
    // Read before the new configuration is applied, because it is the base for deciding whether a
    // restart is needed.
    const receiver::ReceiverConfig current = state.receiver.config();
    // Flushing to disk may take long on a busy disk; it must not hold a worker meanwhile.
    auto write = async::run_blocking(state.receiver.shared().blocking,
                                     [&] { return write_file_atomic(state.settings_path, config); });
    const auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(written.error());

    // A receiver that is not running is never started here; it keeps the new configuration for its
    // next start.
    const bool restart = needs_restart(current, config) && counts_as_running(state.receiver.status());
    if (restart) co_await state.receiver.stop();
    if (auto applied = state.receiver.set_config(config); !applied) co_return std::unexpected(applied.error().message);
    if (restart) {
        if (auto started = state.receiver.start(); !started) co_return std::unexpected(started.error().message);
    }
    co_return null_reply();
}

asio::awaitable<CommandReply> disconnect_session(std::string session_id, const DesktopState& state) {
    co_return flag_reply(co_await state.receiver.remove_session(std::move(session_id)));
}

asio::awaitable<CommandReply> focus_session(std::string session_id, const DesktopState& state) {
    receiver::SessionHandle handle = co_await state.receiver.find_session(std::move(session_id));
    if (!handle) co_return flag_reply(false);
    // The session stays locked through the call, so its media session cannot be closed meanwhile.
    auto session = co_await handle->lock();
    // The media pointer is copied into the blocking task so the task keeps its own reference. The
    // session lock taken above stays held across the await.
    auto media = session->media;
    auto focus = async::run_blocking(state.receiver.shared().blocking, [media] { return media->focus_window(); });
    const receiver::MediaResult focused = co_await std::move(focus);
    co_return flag_reply(focused.has_value());
}

}  // namespace kestrovane::desktop
