#include "desktop/background_tasks.hpp"

#include "core/async/task.hpp"
#include "core/log.hpp"
#include "desktop/desktop_state.hpp"

namespace kestrovane::desktop {
namespace {

constexpr std::string_view desktop_target = "kestrovane_desktop";

bool is_running(receiver::ReceiverStatus status) {
    return status == receiver::ReceiverStatus::Starting || status == receiver::ReceiverStatus::Running;
}

}  // namespace

asio::awaitable<void> toggle_receiver(std::shared_ptr<AppHandle> app) {
    const DesktopState& state = app->state();
    auto control = co_await state.control_lock->lock();
    if (is_running(state.receiver.status())) {
        co_await state.receiver.stop();
    } else {
        (void)state.receiver.start();  // a failure shows as the receiver's status and error event
    }
}

asio::awaitable<void> on_presentation_window_closed(receiver::Receiver receiver, std::string session_id) {
    const bool removed = co_await receiver.remove_session(session_id);
    if (removed) log::info(desktop_target, "native presentation window closed", {log::field("session_id", session_id)});
}

WindowClosedHandler presentation_window_closed_callback(receiver::Receiver receiver) {
    return [receiver = std::move(receiver)](std::string session_id) {
        async::spawn(receiver.shared().executor, on_presentation_window_closed(receiver, std::move(session_id)));
    };
}

}  // namespace kestrovane::desktop
