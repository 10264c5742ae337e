/*
 * Hosts the page in a GTK window with a WebKit view and runs the GTK main loop. create_window
 * builds a view and window for each configured definition and keeps navigation inside the page
 * origin. It also connects a PageBridge to the command dispatcher and to the drag and maximise
 * operations. run calls the setup hook once every window exists. emit, show_main_window and exit
 * post their work through run_on_ui_thread with a shared pointer to the application, which is why
 * instances come only from create; state aborts unless manage registered a DesktopState first.
 */
#include "desktop/shell/application.hpp"

#include "desktop/commands.hpp"
#include "desktop/shell/page_bridge.hpp"
#include "desktop/shell/page_scheme.hpp"
#include "desktop/shell/tray.hpp"
#include "desktop/shell/ui_thread.hpp"
#include "desktop/shell/window_fitting.hpp"
#include "desktop/shell/url_opener.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace kestrovane::desktop::shell {
namespace {

// The page stays in our own origin: every navigation elsewhere, and every new window, is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // A request for a new window is always refused; TRUE tells WebKit the decision was made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A null URI is refused as well; only addresses that is_page_uri accepts may load, and
        // that includes the page loaded at the end of create_window.
        if (uri != nullptr && is_page_uri(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    // FALSE leaves every other kind of decision, such as responses, to WebKit's default handling.
    return FALSE;
}

// Returning null from the create signal means no new view is made.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Each automation request for a new view is answered with the view passed in at connection time.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

// WebKitWebDriver drives the main window's own web view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Kestrovane");
    // The same numbers as app_version, 1.1.2.
    webkit_application_info_set_version(info, 1, 1, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), view);
}

GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
    // Wraps the icon's pixels without copying them: 8-bit RGBA with alpha, four bytes a pixel, so
    // a 32-pixel-wide icon has a row stride of 128.
    return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                    static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
}

}  // namespace

// The constructor is reached only through this function, so every instance lives in a shared
// pointer, which shared_from_this and weak_from_this below require.
std::shared_ptr<Application> Application::create(ApplicationContext context, LaunchOptions options) {
    return std::shared_ptr<Application>(new Application(std::move(context), std::move(options)));
}

Application::Application(ApplicationContext context, LaunchOptions options)
    : context_(std::move(context)), options_(std::move(options)), runtime_(std::make_unique<async::Runtime>()) {}

Application::~Application() = default;

void Application::emit(std::string_view event, std::string payload_json) {
    // The event name is copied because the string_view may not outlive the call; before any window
    // exists bridge_ is null and the event is dropped.
    run_on_ui_thread([self = shared_from_this(), event = std::string(event), payload = std::move(payload_json)] {
        if (self->bridge_) self->bridge_->emit(event, payload);
    });
}

std::expected<void, std::string> Application::open_url(const std::string& url) { return open_in_default_app(url); }

void Application::show_main_window() {
    run_on_ui_thread([self = shared_from_this()] {
        // Does nothing when no window has been created.
        if (self->window_ == nullptr) return;
        gtk_widget_show(GTK_WIDGET(self->window_));
        gtk_window_deiconify(self->window_);
        // The window is fitted before it is presented, so it appears within its monitor's work
        // area.
        fit_window_to_monitor(self->window_);
        gtk_window_present(self->window_);
    });
}

DesktopState& Application::state() {
    // Reading state before manage is a programming error, so the process reports it on stderr and
    // aborts instead of returning an empty state.
    if (!state_) {
        std::fputs("state not managed: the application's state was used before it was registered\n", stderr);
        std::abort();
    }
    return *state_;
}

async::Runtime& Application::runtime() { return *runtime_; }

void Application::manage(DesktopState state) {
    // Only the first registration counts; a later call is ignored and its state is discarded.
    if (!state_) state_.emplace(std::move(state));
}

void Application::exit(int code) {
    run_on_ui_thread([self = shared_from_this(), code] {
        // The code is stored before the loop is told to quit, and run returns it once gtk_main
        // comes back.
        self->exit_code_ = code;
        gtk_main_quit();
    });
}

// Holding the tray here keeps it alive for the whole loop and lets run flush it afterwards.
void Application::keep_tray(std::unique_ptr<Tray> tray) { tray_ = std::move(tray); }

void Application::create_window(const WindowDefinition& definition) {
    WebKitWebContext* web_context = webkit_web_context_new();
    // The page scheme is registered on the context before any view uses it, so the first load can
    // be served.
    register_page_scheme(web_context, context_);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                             content, "is-controlled-by-automation", options_.automation, nullptr));
    // The view holds its own reference to the content manager, so this one is released at once.
    g_object_unref(content);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), web_view_);
    }
    // Released only after the automation signal is connected; the view keeps the context alive.
    g_object_unref(web_context);
    // Developer tools stay unavailable in the page.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(web_view_), FALSE);
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(web_view_, "create", G_CALLBACK(refuse_new_view), nullptr);

    // The drag strip's press: a window drag starts from it while the button is held.
    const auto on_button = +[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
        auto& app = *static_cast<Application*>(self);
        if (event->type == GDK_BUTTON_PRESS) {
            // The root coordinates and event time are kept because gtk_window_begin_move_drag
            // needs them later.
            app.press_ = Press{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                               event->time};
        } else if (event->type == GDK_BUTTON_RELEASE) {
            app.press_.reset();
        }
        // FALSE lets the press reach the page too, whose drag strip then asks for the drag through
        // the bridge.
        return FALSE;
    };
    // One handler serves both press and release and tells them apart by the event type.
    g_signal_connect(web_view_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(web_view_, "button-release-event", G_CALLBACK(on_button), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, definition.title.c_str());
    gtk_window_set_default_size(window_, definition.width, definition.height);
    GdkGeometry hints{};
    hints.min_width = definition.min_width;
    hints.min_height = definition.min_height;
    // Only a minimum size is hinted; no maximum is set.
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, definition.resizable);
    gtk_window_set_decorated(window_, definition.decorations);
    gtk_window_set_accept_focus(window_, definition.focus);
    if (definition.centre) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (context_.default_window_icon) {
        GdkPixbuf* icon = icon_pixbuf(*context_.default_window_icon);
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }
    // Closing the window only hides it; the tray brings it back.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer) -> gboolean {
                         gtk_widget_hide(window);
                         // TRUE stops the default handler, which would destroy the window.
                         return TRUE;
                     }),
                     nullptr);
    // The window is kept inside its monitor's work area whenever it gains the focus or its scale
    // changes.
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer) -> gboolean {
                         fit_window_to_monitor(GTK_WINDOW(window));
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(+[](GtkWidget* window, GParamSpec*, gpointer) {
                         fit_window_to_monitor(GTK_WINDOW(window));
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));

    std::weak_ptr<Application> weak = weak_from_this();
    PageBridge::CommandHandler commands = [weak](std::string command, nlohmann::json args,
                                                 std::function<void(CommandReply)> reply) {
        auto self = weak.lock();
        // A command that arrives after the application is gone is refused by returning false,
        // without touching the application.
        if (!self) return false;
        return invoke_handler(self, Invocation{std::move(command), std::move(args), std::move(reply)});
    };
    PageBridge::WindowOperations operations{
        [this] {
            // A drag starts only while button 1 is still held from a press on the view; otherwise
            // the request does nothing.
            if (press_ && press_->button == 1) {
                gtk_window_begin_move_drag(window_, static_cast<gint>(press_->button), press_->x_root, press_->y_root,
                                           press_->time);
            }
        },
        [this] {
            // A window that cannot be resized ignores the maximise toggle.
            if (!gtk_window_get_resizable(window_)) return;
            if (gtk_window_is_maximized(window_)) {
                gtk_window_unmaximize(window_);
            } else {
                gtk_window_maximize(window_);
            }
        },
    };
    // The bridge is created after the window is set up, so its operations have a window to act on;
    // it takes the definition's label and the context's permissions.
    bridge_ = std::make_unique<PageBridge>(web_view_, definition.label, context_.permissions, std::move(commands),
                                           std::move(operations));

    // Maximise and fullscreen are requested before the window is shown, so it first appears in
    // that state.
    if (definition.maximized) gtk_window_maximize(window_);
    if (definition.fullscreen) gtk_window_fullscreen(window_);
    // The address is the page origin followed by the definition's content path, which the
    // decide-policy handler must accept.
    webkit_web_view_load_uri(web_view_, fmt::format("{}/{}", page_origin, definition.content).c_str());
    // A window defined as not visible stays hidden until show_main_window is called.
    if (definition.visible) gtk_widget_show_all(GTK_WIDGET(window_));
}

std::expected<int, std::string> Application::run(const SetupHook& setup) {
    // Windows are made before setup runs, so the hook can already reach them; window_, web_view_
    // and bridge_ end up belonging to the last definition.
    for (const WindowDefinition& definition : context_.config.windows) create_window(definition);
    // A failing hook ends run with its error before the loop ever starts.
    if (auto result = setup(*this); !result) return std::unexpected(result.error());
    gtk_main();
    // The tray host waits for the answer to the click on "quit", which was sent just before the
    // loop ended: it leaves before the process ends.
    if (tray_) tray_->flush();
    // The code that exit stored, when exit is what ended the loop.
    return exit_code_;
}

}  // namespace kestrovane::desktop::shell
