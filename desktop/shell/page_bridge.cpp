/*
 * Gives the page a secure path to desktop commands. The constructor injects the bridge script,
 * carrying a per-bridge secret, into the top frame at document start, and subscribes to script
 * messages and load changes. Each message goes through on_message and then handle. There the
 * secret and the view's current URI decide between Local and Remote origin, and the permission
 * table is checked. The call then goes either to run_builtin or to the CommandHandler. Replies are
 * always sent from the UI thread. Events go the other way through emit, which calls the page's
 * dispatch function once for each listener id that run_builtin recorded. That listener map is
 * emptied whenever a new document commits.
 */
#include "desktop/shell/page_bridge.hpp"

#include "core/uuid.hpp"
#include "desktop/command_args.hpp"
#include "desktop/shell/ui_thread.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace kestrovane::desktop::shell {
namespace {

// This name has to match the script's window.webkit.messageHandlers.kestrovane and the detail of
// the signal connected in the constructor.
constexpr const char* handler_name = "kestrovane";

// Injected at document start into the top frame. It keeps the message handler and the secret in
// its closure, so neither the page's later scripts nor another frame can reach them; a reply holds
// either `ok` (the result's JSON text) or `error` (the plain text the promise rejects with).
constexpr std::string_view script_template = R"JS((function (secret) {
  'use strict';
  const channel = window.webkit.messageHandlers.kestrovane;
  const parse = JSON.parse;
  const listeners = new Map();
  let nextListener = 1;

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      const message = { secret: secret, command: String(command), args: args === undefined ? {} : args };
      let sent;
      try {
        sent = channel.postMessage(message);
      } catch (error) {
        reject(String(error && error.message || error));
        return;
      }
      sent.then(function (reply) {
        if (reply && typeof reply.error === 'string') reject(reply.error);
        else resolve(parse(reply.ok));
      }, function (error) {
        reject(String(error && error.message || error));
      });
    });
  }

  function listen(event, handler) {
    const id = nextListener++;
    listeners.set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
      };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  function dispatch(id, event, payload) {
    const listener = listeners.get(id);
    if (listener) listener({ event: event, id: id, payload: parse(payload) });
  }

  Object.defineProperty(window, '__KESTROVANE__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: true
  });
  Object.defineProperty(window, '__KESTROVANE_DISPATCH__', { value: dispatch });

  // Pressing on an element marked data-window-drag moves the window; a double click on it
  // toggles maximisation.
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || !(event.target instanceof Element) || !event.target.hasAttribute('data-window-drag')) {
      return;
    }
    event.preventDefault();
    const command = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(command, {}).catch(function () {});
  });
})
)JS";

// Answers the page on the UI thread, whatever thread the command finished on.
std::function<void(CommandReply)> ui_thread_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    // The reply and the JS context are referenced here because the command may finish later, on
    // another thread. The queued lambda drops both references once it has returned the value to
    // the page.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    return [reply, context](CommandReply outcome) {
        run_on_ui_thread([reply, context, outcome = std::move(outcome)] {
            // The page receives an object. Its `ok` holds the result as JSON text, which the
            // script parses, and its `error` holds plain text. For example, listen with handler 3
            // gives {"ok":"3"}, which resolves to 3.
            const nlohmann::json body = outcome ? nlohmann::json{{"ok", *outcome}} : nlohmann::json{{"error", outcome.error()}};
            // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing while the
            // reply is built.
            const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            JSCValue* value = jsc_value_new_from_json(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
}

}  // namespace

bool is_page_uri(std::string_view uri) {
    if (!uri.starts_with(page_origin)) return false;
    const std::string_view rest = uri.substr(page_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string bridge_script(std::string_view secret) {
    // The secret is 32 hexadecimal digits, safe inside a string literal.
    return fmt::format("{}(\"{}\");\n", script_template, secret);
}

PageBridge::PageBridge(WebKitWebView* view, std::string window_label, const PermissionTable& permissions,
                       CommandHandler commands, WindowOperations window)
    : view_(view),
      content_(webkit_web_view_get_user_content_manager(view)),
      window_label_(std::move(window_label)),
      permissions_(permissions),
      commands_(std::move(commands)),
      window_(std::move(window)),
      secret_(uuid::v4_simple()) {
    // Registered in the default script world (null world name), which is the world the injected
    // script also runs in.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler_name, nullptr);
    // The signal detail limits delivery to messages sent to this handler name.
    message_signal_ = g_signal_connect(content_, "script-message-with-reply-received::kestrovane",
                                       G_CALLBACK(&PageBridge::on_message), this);
    load_signal_ = g_signal_connect(view_, "load-changed", G_CALLBACK(&PageBridge::on_load_changed), this);
    const std::string source = bridge_script(secret_);
    // Injection into the top frame only, before the page's own scripts, is what keeps the secret
    // out of child frames and page code.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    // The content manager has the script now, so the reference from webkit_user_script_new is
    // dropped.
    webkit_user_script_unref(script);
}

PageBridge::~PageBridge() {
    // Both handlers receive `this` as user data, so they are disconnected before the bridge goes
    // away.
    g_signal_handler_disconnect(content_, message_signal_);
    g_signal_handler_disconnect(view_, load_signal_);
}

void PageBridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
    // The responder is built first so that every path through handle answers the page, including a
    // message that cannot be parsed.
    auto respond = ui_thread_reply(reply, jsc_value_get_context(message));
    char* text = jsc_value_to_json(message, 0);
    // Parsing does not throw here. Bad text yields a discarded value, which is not an object, so
    // the command stays empty and the call is refused.
    nlohmann::json parsed = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    static_cast<PageBridge*>(self)->handle(parsed, std::move(respond));
}

void PageBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document has none of the old one's listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageBridge*>(self)->listeners_.clear();
}

// Runs the checks and routes one page call, with exactly one call of `reply` on each path.
void PageBridge::handle(const nlohmann::json& message, std::function<void(CommandReply)> reply) {
    std::string command;
    if (message.is_object() && message.contains("command") && message["command"].is_string()) {
        command = message["command"].get<std::string>();
    }
    const char* uri = webkit_web_view_get_uri(view_);
    // A call counts as Local only if it carries this bridge's secret and the view is currently
    // showing a URI in the page origin. Anything else is judged as Remote against the same
    // permission table.
    const bool own_page = message.is_object() && message.contains("secret") && message["secret"] == secret_ &&
                          uri != nullptr && is_page_uri(uri);
    const CallOrigin origin = own_page ? CallOrigin::Local : CallOrigin::Remote;
    // Permission is checked before the split into built-in and application commands, so both kinds
    // pass call_allowed.
    if (command.empty() || !call_allowed(permissions_, command, origin, window_label_)) {
        reply(std::unexpected(not_allowed_text(command)));
        return;
    }
    // When `args` is absent, the command gets an empty object.
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (is_builtin_command(command)) {
        reply(run_builtin(command, args));
        return;
    }
    // The reply is shared because the copy given to the handler and the fallback below must reach
    // the same function. Moving it into the lambda would leave nothing for the "not found" answer.
    auto shared_reply = std::make_shared<std::function<void(CommandReply)>>(std::move(reply));
    if (!commands_(command, std::move(args), [shared_reply](CommandReply outcome) { (*shared_reply)(std::move(outcome)); })) {
        (*shared_reply)(std::unexpected(fmt::format("Command {} not found", command)));
    }
}

CommandReply PageBridge::run_builtin(const std::string& command, const nlohmann::json& args) {
    // Records the page's listener id against the event name, replacing any earlier name for that
    // id, and answers with the id as JSON text.
    if (command == "plugin:event|listen") {
        auto event = string_argument(args, command, "event");
        if (!event) return std::unexpected(event.error());
        auto handler = argument(args, command, "handler");
        if (!handler) return std::unexpected(handler.error());
        if (!(*handler)->is_number_integer()) {
            return std::unexpected(invalid_argument_text(command, "handler", "expected an integer"));
        }
        const auto id = (*handler)->get<std::int64_t>();
        listeners_[id] = std::move(*event);
        return std::to_string(id);
    }
    if (command == "plugin:event|unlisten") {
        auto id = argument(args, command, "eventId");
        if (!id) return std::unexpected(id.error());
        if (!(*id)->is_number_integer()) {
            return std::unexpected(invalid_argument_text(command, "eventId", "expected an integer"));
        }
        // Removing an id that is not registered is not an error.
        listeners_.erase((*id)->get<std::int64_t>());
        return null_reply();
    }
    // The window commands take no arguments and just call the functions the owner passed in
    // WindowOperations.
    if (command == "plugin:window|start_dragging") {
        window_.start_dragging();
        return null_reply();
    }
    if (command == "plugin:window|internal_toggle_maximize") {
        window_.toggle_maximize();
        return null_reply();
    }
    // Granted, but not one this shell offers.
    return std::unexpected(fmt::format("Command {} not found", command));
}

void PageBridge::emit(std::string_view event, const std::string& payload_json) {
    constexpr auto replace = nlohmann::json::error_handler_t::replace;
    // The event and the payload text are both encoded as JSON string literals so they can be
    // placed inside the script. The page's dispatch then parses the payload. For example, id 3,
    // event "x" and payload {"a":1} evaluate window.__KESTROVANE_DISPATCH__(3, "x", "{\"a\":1}").
    const std::string event_literal = nlohmann::json(event).dump(-1, ' ', false, replace);
    const std::string payload_literal = nlohmann::json(payload_json).dump(-1, ' ', false, replace);
    // Each matching listener gets its own evaluation, and the result is ignored. With no listener
    // for the event, nothing runs.
    for (const auto& [id, listened] : listeners_) {
        if (listened != event) continue;
        const std::string script =
            fmt::format("window.__KESTROVANE_DISPATCH__({}, {}, {});", id, event_literal, payload_literal);
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

}  // namespace kestrovane::desktop::shell
