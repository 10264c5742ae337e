#pragma once
// The desktop shell: the GTK application that hosts the page in its main window, answers the
// page's commands and carries the desktop logic's requests (events, links, showing the window)
// to the UI thread. It is the logic's AppHandle.

#include "core/async/runtime.hpp"
#include "desktop/app_context.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/desktop_state.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane::desktop::shell {

class PageBridge;
class Tray;

// How the program was started.
struct LaunchOptions {
    // Started by WebKitWebDriver (the switch --automation): the page's web view accepts its
    // automation session. Off otherwise.
    bool automation = false;
    // The command line without the shell's own switches; the first is the program's path.
    std::vector<std::string> arguments;
};

class Application final : public AppHandle, public std::enable_shared_from_this<Application> {
public:
    using SetupHook = std::function<std::expected<void, std::string>(Application&)>;

    // After GTK is initialised, on the UI thread.
    static std::shared_ptr<Application> create(ApplicationContext context, LaunchOptions options);
    ~Application() override;

    void emit(std::string_view event, std::string payload_json) override;
    std::expected<void, std::string> open_url(const std::string& url) override;
    void show_main_window() override;
    DesktopState& state() override;
    async::Runtime& runtime() override;

    const ApplicationContext& context() const { return context_; }
    const LaunchOptions& launch_options() const { return options_; }

    // The window labelled "main" and its web view; null before the loop has created them.
    GtkWindow* main_window() const { return window_; }
    WebKitWebView* main_web_view() const { return web_view_; }

    // Registers the managed state; a second registration is ignored.
    void manage(DesktopState state);

    // Creates the configured windows, calls `setup` once and runs the event loop until exit();
    // gives the exit code, or the set-up hook's error.
    std::expected<int, std::string> run(const SetupHook& setup);

    // Ends the event loop with `code`; from any thread.
    void exit(int code);

    // Keeps the tray icon for the life of the application.
    void keep_tray(std::unique_ptr<Tray> tray);

private:
    Application(ApplicationContext context, LaunchOptions options);
    void create_window(const WindowDefinition& definition);

    ApplicationContext context_;
    LaunchOptions options_;
    std::unique_ptr<async::Runtime> runtime_;
    std::optional<DesktopState> state_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    std::unique_ptr<PageBridge> bridge_;
    std::unique_ptr<Tray> tray_;
    int exit_code_ = 0;
    // The press that a drag from the page's drag strip starts from, while the button is held.
    struct Press {
        guint button = 0;
        int x_root = 0;
        int y_root = 0;
        guint32 time = 0;
    };
    std::optional<Press> press_;
};

}  // namespace kestrovane::desktop::shell
