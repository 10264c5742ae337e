#pragma once
// The desktop's background tasks. Each is spawned detached on the runtime by the event that
// starts it (async::spawn(app->runtime().executor(), task(...))), runs to its end without anybody
// waiting for it, and drops its failures: they show through the receiver's events and state.

#include "desktop/app_handle.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/media_bridge.hpp"
#include "receiver/receiver.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace kestrovane::desktop {

// Emits every receiver event to the page as "receiver-event", in publication order, until the
// event channel closes. A subscription that fell behind skips what it missed and goes on.
asio::awaitable<void> forward_receiver_events(std::shared_ptr<AppHandle> app, receiver::EventSubscription subscription);

// Once at start-up: under the control lock, starts the receiver when the settings say so; then,
// with the lock released, fetches the account when a token file exists.
asio::awaitable<void> startup_task(std::shared_ptr<AppHandle> app, DesktopState state);

// The tray's toggle: under the control lock, stops the receiver when it is starting or running
// and starts it otherwise.
asio::awaitable<void> toggle_receiver(std::shared_ptr<AppHandle> app);

// After a sign-in link stored its token: fetches the account, then brings the main window forward
// whatever the fetch's outcome.
asio::awaitable<void> refresh_account_task(std::shared_ptr<AppHandle> app, DesktopState state);

// Removes the session whose presentation window the user closed; logs the close when a session
// was removed.
asio::awaitable<void> on_presentation_window_closed(receiver::Receiver receiver, std::string session_id);

// The window-closed handler the desktop installs: spawns on_presentation_window_closed on the
// receiver's runtime and returns at once, on whatever window thread calls it.
WindowClosedHandler presentation_window_closed_callback(receiver::Receiver receiver);

}  // namespace kestrovane::desktop
