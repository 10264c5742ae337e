/*
 * Turns the bare shell into the application. setup_app creates the configuration folder, loads
 * settings, creates the receiver and the HTTP client, and registers the managed state. It then
 * fits the main window, builds the tray and handles a start-up link. Finally it spawns the
 * event-forwarding and start-up tasks on the runtime's executor. Each step that can fail returns
 * its error at once, and later steps are skipped.
 */
#include "desktop/shell/setup.hpp"

#include "core/async/task.hpp"
#include "core/io_error.hpp"
#include "desktop/account_store.hpp"
#include "desktop/app_links.hpp"
#include "desktop/background_tasks.hpp"
#include "desktop/deep_links.hpp"
#include "desktop/http_client.hpp"
#include "desktop/media_bridge.hpp"
#include "desktop/settings_file.hpp"
#include "desktop/shell/tray_menu.hpp"
#include "desktop/shell/window_fitting.hpp"

#include <glib.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <sys/stat.h>

namespace kestrovane::desktop::shell {

std::filesystem::path configuration_directory(const ApplicationContext& context) {
    return std::filesystem::path(g_get_user_config_dir()) / context.config.identifier;
}

std::expected<void, std::string> create_configuration_directory(const std::filesystem::path& directory) {
    std::error_code error;
    // Parents are created with default modes. Only the final folder is made by mkdir with mode
    // 0700.
    if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), error);
    if (error) return std::unexpected(io_error_text(error));
    if (::mkdir(directory.c_str(), 0700) == 0) return {};
    // errno is saved before is_directory runs, since that call can overwrite it.
    const int mkdir_error = errno;
    // EEXIST is accepted only for a directory, and its existing mode is left as it is. A file of
    // that name reports mkdir's error.
    if (mkdir_error == EEXIST && std::filesystem::is_directory(directory, error)) return {};
    return std::unexpected(os_error_text(mkdir_error));
}

std::expected<void, std::string> setup_app(Application& app) {
    const std::filesystem::path directory = configuration_directory(app.context());
    if (auto created = create_configuration_directory(directory); !created) return created;
    std::filesystem::path settings_path = directory / "settings.json";
    std::filesystem::path auth_path = directory / ".auth";

    receiver::ReceiverConfig settings = load_settings(settings_path);
    const std::filesystem::path identity_path = directory / "identity";
    auto factory = std::make_shared<WindowsNativeMediaFactory>();
    auto receiver = receiver::Receiver::create(app.runtime(), settings, identity_path, factory);
    if (!receiver) return std::unexpected(receiver.error().message);
    // The closed-window handler is set before the state exists, so closing a presentation window
    // can reach the receiver.
    set_window_closed_handler(presentation_window_closed_callback(*receiver));

    auto control_lock = std::make_shared<async::AsyncMutex>();
    auto account = std::make_shared<AccountStore>();
    auto http = HttpClient::create(HttpClientOptions{});
    if (!http) return std::unexpected(http.error());
    DesktopState state{std::move(settings_path), std::move(auth_path), *receiver, std::move(account),
                       std::move(*http), std::move(control_lock)};
    // manage takes the state by value, so a copy is registered here. The original stays valid for
    // the start-up task it is moved into below.
    app.manage(state);

    if (GtkWindow* window = app.main_window()) fit_window_to_monitor(window);
    if (auto tray = build_tray(app); !tray) return tray;
    // The link the program was started with, if any, as handed over links are.
    if (const auto link = link_in_arguments(app.launch_options().arguments)) {
        // shared_from_this requires that the Application is owned by a shared_ptr, as create()
        // provides.
        handle_app_url(app.shared_from_this(), *link);
    }

    // Receiver events are taken from this subscription and forwarded by a task on the runtime's
    // executor, not on the UI thread.
    receiver::EventSubscription events = receiver->subscribe();
    const auto executor = app.runtime().executor();
    async::spawn(executor, forward_receiver_events(app.shared_from_this(), std::move(events)));
    async::spawn(executor, startup_task(app.shared_from_this(), std::move(state)));
    return {};
}

}  // namespace kestrovane::desktop::shell
