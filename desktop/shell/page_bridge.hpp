#pragma once
// The page's way to the desktop: the global object window.__KESTROVANE__ that the shell injects
// before the page's own scripts, with invoke(command, args) and listen(event, handler), and the
// events the desktop pushes back into the page.
//
// Calls arrive through a WebKit script message handler with a reply. Only the application's own
// page may call: the bridge is injected into the top frame alone and carries a secret of this
// process, which no other frame can read, and the top frame must hold our own origin. Built-in
// commands ("plugin:…") pass the page permission table; the application's own go to the
// dispatcher.

#include "desktop/command_reply.hpp"
#include "desktop/permissions.hpp"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestrovane::desktop::shell {

// The scheme and origin the page is served from.
inline constexpr std::string_view page_scheme = "kestrovane-ui";
inline constexpr std::string_view page_origin = "kestrovane-ui://localhost";

// Whether `uri` lies inside the page's origin.
bool is_page_uri(std::string_view uri);

// The script injected into the page, with this process's secret.
std::string bridge_script(std::string_view secret);

class PageBridge {
public:
    // Runs one of the application's own commands; false when it has none of that name.
    using CommandHandler =
        std::function<bool(std::string command, nlohmann::json args, std::function<void(CommandReply)> reply)>;

    // The built-in window commands the page may reach (through its drag strip).
    struct WindowOperations {
        std::function<void()> start_dragging;
        std::function<void()> toggle_maximize;
    };

    // Registers the message handler and the injected script with the view's content manager.
    // `window_label` is the label of the window holding `view`.
    PageBridge(WebKitWebView* view, std::string window_label, const PermissionTable& permissions,
               CommandHandler commands, WindowOperations window);
    ~PageBridge();
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    // Delivers the event to every listener the page registered for it. On the UI thread.
    void emit(std::string_view event, const std::string& payload_json);

private:
    static void on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

    void handle(const nlohmann::json& message, std::function<void(CommandReply)> reply);
    CommandReply run_builtin(const std::string& command, const nlohmann::json& args);

    WebKitWebView* view_;
    WebKitUserContentManager* content_;
    std::string window_label_;
    const PermissionTable& permissions_;
    CommandHandler commands_;
    WindowOperations window_;
    std::string secret_;
    std::map<std::int64_t, std::string> listeners_;  // the page's listener id and its event name
    gulong message_signal_ = 0;
    gulong load_signal_ = 0;
};

}  // namespace kestrovane::desktop::shell
