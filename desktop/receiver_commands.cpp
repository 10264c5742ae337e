#include "desktop/receiver_commands.hpp"

#include "core/async/runtime.hpp"

namespace kestrovane::desktop {

asio::awaitable<CommandReply> set_receiver_enabled(bool enabled, const DesktopState& state) {
    auto control = co_await state.control_lock->lock();
    if (enabled) {
        if (auto started = state.receiver.start(); !started) co_return std::unexpected(started.error().message);
    } else {
        co_await state.receiver.stop();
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
    auto media = session->media;
    auto focus = async::run_blocking(state.receiver.shared().blocking, [media] { return media->focus_window(); });
    const receiver::MediaResult focused = co_await std::move(focus);
    co_return flag_reply(focused.has_value());
}

}  // namespace kestrovane::desktop
