#include "desktop/background_tasks.hpp"

#include "core/async/task.hpp"
#include "core/log.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/receiver_commands.hpp"
#include "desktop/records.hpp"
#include "desktop/service_commands.hpp"

#include <filesystem>
#include <system_error>

namespace kestrovane::desktop {
namespace {

constexpr std::string_view desktop_target = "kestrovane_desktop";

}  // namespace

asio::awaitable<void> forward_receiver_events(std::shared_ptr<AppHandle> app, receiver::EventSubscription subscription) {
    for (;;) {
        auto next = co_await subscription.recv();
        if (next) {
            app->emit("receiver-event", to_json(*next));
        } else if (next.error().kind == async::RecvError::Kind::Closed) {
            co_return;
        }
        // Lagged: the oldest events are gone; the next receive yields the oldest one still held.
    }
}

asio::awaitable<void> startup_task(std::shared_ptr<AppHandle> app, DesktopState state) {
    {
        auto control = co_await state.control_lock->lock();
        if (state.receiver.config().start_on_launch) {
            (void)state.receiver.start();  // a failure shows as the receiver's status and error event
        }
    }
    // Any entry at the path counts (a directory too: the fetch then fails reading the token).
    std::error_code error;
    const auto token_file = std::filesystem::status(state.auth_path, error);
    if (error || !std::filesystem::exists(token_file)) co_return;
    (void)co_await fetch_account(std::move(app), std::move(state));  // the outcome reaches the page as events
}

asio::awaitable<void> toggle_receiver(std::shared_ptr<AppHandle> app) {
    const DesktopState& state = app->state();
    auto control = co_await state.control_lock->lock();
    if (counts_as_running(state.receiver.status())) {
        co_await state.receiver.stop();
    } else {
        (void)state.receiver.start();  // a failure shows as the receiver's status and error event
    }
}

asio::awaitable<void> refresh_account_task(std::shared_ptr<AppHandle> app, DesktopState state) {
    (void)co_await fetch_account(app, std::move(state));  // the outcome reaches the page as events
    app->show_main_window();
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
