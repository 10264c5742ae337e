#pragma once
// What the tray menu's items do.

#include "desktop/shell/application.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrovane::desktop::shell {

// "toggle" starts the task that stops a starting or running receiver and starts it otherwise;
// "show" brings the main window forward; "quit" ends the event loop with exit code 0, leaving
// the receiver as it is. Any other identifier does nothing. On the UI thread; returns at once.
void on_tray_menu_event(const std::shared_ptr<Application>& app, std::string_view item_id);

// The tray icon (the application's default window icon) with the menu of the three items,
// kept by the application; the error says why it could not be made.
std::expected<void, std::string> build_tray(Application& app);

}  // namespace kestrovane::desktop::shell
