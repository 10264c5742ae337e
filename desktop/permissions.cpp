/*
 * Builds the page's permission table and decides each call against it. page_permissions expands
 * the grant list into keys of the form prefix, facility, '|', command. Each key allows only local
 * calls from the window labelled "main". call_allowed checks denials first. It then lets the
 * application's own commands through from local content when the table declares no application
 * permissions. Otherwise it requires an allowed entry that matches both origin and window.
 */
#include "desktop/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kestrovane::desktop {
namespace {

struct Facility {
    std::string_view name;
    std::vector<std::string_view> granted;
};

// The default set of each core facility, then the one permission beyond them (dragging).
const std::vector<Facility>& granted_commands() {
    // Built once on first call and kept for the process; the string_view members point at
    // literals, so they stay valid.
    static const std::vector<Facility> facilities = {
        {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}},
        {"window",
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
          "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
          "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
          "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize", "start_dragging"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"app",
         {"version", "name", "tauri_version", "identifier", "bundle_type", "supports_multiple_windows",
          "register_listener", "remove_listener"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"resources", {"close"}},
        {"menu",
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
          "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
          "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
    };
    return facilities;
}

}  // namespace

bool is_builtin_command(std::string_view command) { return command.starts_with(builtin_command_prefix); }

PermissionTable page_permissions() {
    PermissionTable table;
    for (const Facility& facility : granted_commands()) {
        for (std::string_view command : facility.granted) {
            // Example: facility "event" with command "listen" gives the key "plugin:event|listen",
            // allowed for Local calls from window "main".
            table.allowed[fmt::format("{}{}|{}", builtin_command_prefix, facility.name, command)].push_back(
                AllowedCommand{CallOrigin::Local, "main"});
        }
    }
    return table;
}

bool call_allowed(const PermissionTable& table, std::string_view command, CallOrigin origin, std::string_view window) {
    // An entry matches only when origin and window both agree exactly, so a Remote call never
    // matches the Local entries that page_permissions creates.
    const auto matches = [&](const std::vector<AllowedCommand>& entries) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const AllowedCommand& entry) { return entry.origin == origin && entry.window == window; });
    };
    const auto lookup = [&](const auto& map) {
        const auto found = map.find(command);
        return found != map.end() && matches(found->second);
    };
    // A denial wins over everything below, including the pass for local application commands.
    if (lookup(table.denied)) return false;
    // Example: "save_settings" from the local page with has_application_permissions false returns
    // true without a lookup. "plugin:path|join" always goes on to the allowed map, whatever the
    // flag.
    if (!is_builtin_command(command) && origin == CallOrigin::Local && !table.has_application_permissions) return true;
    return lookup(table.allowed);
}

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

}  // namespace kestrovane::desktop
