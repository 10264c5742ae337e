#pragma once
// Which of the shell's built-in commands the page may call. A built-in command is named
// "plugin:<facility>|<command>"; every other name is one of the application's own commands.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::desktop {

// Where a call comes from: the application's own page, or content of any other origin.
enum class CallOrigin { Local, Remote };

struct AllowedCommand {
    CallOrigin origin = CallOrigin::Local;
    std::string window;  // the label the calling window must carry, matched exactly
};

struct PermissionTable {
    std::map<std::string, std::vector<AllowedCommand>, std::less<>> allowed;
    std::map<std::string, std::vector<AllowedCommand>, std::less<>> denied;
    // Off: the application declares no permissions of its own, so its commands pass from its own
    // page without a look at the table.
    bool has_application_permissions = false;
};

inline constexpr std::string_view builtin_command_prefix = "plugin:";

bool is_builtin_command(std::string_view command);

// The page of the main window is granted the default sets of the shell's core facilities and
// window dragging.
PermissionTable page_permissions();

// Whether a call of `command` from content of `origin` in the window labelled `window` may run.
bool call_allowed(const PermissionTable& table, std::string_view command, CallOrigin origin, std::string_view window);

// "Command {} not allowed by ACL".
std::string not_allowed_text(std::string_view command);

}  // namespace kestrovane::desktop
