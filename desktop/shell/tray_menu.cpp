/*
 * Joins the tray to the application: build_tray turns the application's default window icon, when
 * there is one, into the tray's image and creates the tray in the runtime directory. Each chosen
 * menu item then reaches on_tray_menu_event, which acts on the item's identifier.
 */
#include "desktop/shell/tray_menu.hpp"

#include "core/async/task.hpp"
#include "desktop/background_tasks.hpp"
#include "desktop/shell/instance.hpp"
#include "desktop/shell/tray.hpp"

namespace kestrovane::desktop::shell {

void on_tray_menu_event(const std::shared_ptr<Application>& app, std::string_view item_id) {
    if (item_id == "toggle") {
        async::spawn(app->runtime().executor(), toggle_receiver(app));
    } else if (item_id == "show") {
        app->show_main_window();
    } else if (item_id == "quit") {
        app->exit(0);
    }
}

std::expected<void, std::string> build_tray(Application& app) {
    std::optional<TrayIconImage> image;
    if (const auto& icon = app.context().default_window_icon) {
        // The icon's width and height are converted to the int sizes that TrayIconImage holds.
        image = TrayIconImage{icon->rgba, static_cast<int>(icon->width), static_cast<int>(icon->height)};
    }
    // The tray keeps only a weak reference, so its menu callback never keeps the application
    // alive; once the application is gone, a click does nothing.
    std::weak_ptr<Application> weak = app.weak_from_this();
    auto tray = Tray::create(image, runtime_directory(app.context().config.identifier),
                             [weak](std::string_view item_id) {
                                 if (auto running = weak.lock()) on_tray_menu_event(running, item_id);
                             });
    // A tray that cannot be made leaves the application without one and passes the reason on.
    if (!tray) return std::unexpected(tray.error());
    app.keep_tray(std::move(*tray));
    return {};
}

}  // namespace kestrovane::desktop::shell
