/*
 * Checks the permission table built for the main window's page: which commands call_allowed lets
 * through for a given origin and window, how the grant is spread across facilities, and the
 * wording of a refusal. The cases show that listed plugin commands pass from local content in the
 * window "main" but are refused from remote content and from windows named "other" or "Main".
 * Commands without the plugin: prefix pass from local content whatever their name, and are refused
 * from remote content.
 */
#include "desktop/permissions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrovane::desktop {
namespace {

TEST(PagePermissions, TheMainWindowsPageMayCallExactlyItsGrant) {
    const PermissionTable table = page_permissions();
    EXPECT_EQ(table.allowed.size(), 93u);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_FALSE(table.has_application_permissions);

    struct Case {
        std::string command;
        CallOrigin origin;
        std::string window;
        bool allowed;
    };
    // Window names compare case-sensitively, and no_such_command passes, so call_allowed does not
    // check that an application command exists.
    const Case cases[] = {
        // What the page and the shell's injected scripts use.
        {"plugin:event|listen", CallOrigin::Local, "main", true},
        {"plugin:event|unlisten", CallOrigin::Local, "main", true},
        {"plugin:window|start_dragging", CallOrigin::Local, "main", true},
        {"plugin:window|internal_toggle_maximize", CallOrigin::Local, "main", true},
        {"plugin:window|is_maximized", CallOrigin::Local, "main", true},
        // Commands that change a window, the opener's and the deep-link support's.
        {"plugin:window|close", CallOrigin::Local, "main", false},
        {"plugin:window|hide", CallOrigin::Local, "main", false},
        {"plugin:window|minimize", CallOrigin::Local, "main", false},
        {"plugin:window|toggle_maximize", CallOrigin::Local, "main", false},
        {"plugin:window|set_position", CallOrigin::Local, "main", false},
        {"plugin:webview|create_webview_window", CallOrigin::Local, "main", false},
        {"plugin:app|default_window_icon", CallOrigin::Local, "main", false},
        {"plugin:opener|open_url", CallOrigin::Local, "main", false},
        {"plugin:deep-link|get_current", CallOrigin::Local, "main", false},
        {"plugin:nothing|at_all", CallOrigin::Local, "main", false},
        // The grant is for the main window's own content only.
        {"plugin:event|listen", CallOrigin::Remote, "main", false},
        {"plugin:event|listen", CallOrigin::Local, "other", false},
        {"plugin:event|listen", CallOrigin::Local, "Main", false},
        // The application's own commands pass from its own page, and from nowhere else.
        {"get_app_state", CallOrigin::Local, "main", true},
        {"no_such_command", CallOrigin::Local, "main", true},
        {"get_app_state", CallOrigin::Remote, "main", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call_allowed(table, c.command, c.origin, c.window), c.allowed)
            << c.command << " from " << (c.origin == CallOrigin::Local ? "local" : "remote") << " " << c.window;
    }
}

TEST(PagePermissions, TheGrantCoversTheDefaultSetOfEachFacility) {
    const PermissionTable table = page_permissions();
    std::map<std::string, int> per_facility;
    // Each allowed command carries one entry and the plugin: prefix; the facility is the text
    // between the 7-character prefix and '|', so plugin:window|close has '|' at 13 and counts
    // under substr(7, 6), "window".
    for (const auto& [command, entries] : table.allowed) {
        ASSERT_EQ(entries.size(), 1u) << command;
        ASSERT_TRUE(command.starts_with("plugin:")) << command;
        ++per_facility[command.substr(7, command.find('|') - 7)];
    }
    // These counts add up to 93, the size checked in the first test, so every allowed command
    // belongs to one of these facilities.
    EXPECT_EQ(per_facility, (std::map<std::string, int>{{"app", 8},
                                                         {"event", 4},
                                                         {"image", 5},
                                                         {"menu", 22},
                                                         {"path", 8},
                                                         {"resources", 1},
                                                         {"tray", 12},
                                                         {"webview", 4},
                                                         {"window", 29}}));
}

TEST(PagePermissions, TheRefusalNamesTheCommand) {
    // The refusal text quotes the whole command, prefix and facility included.
    EXPECT_EQ(not_allowed_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

}  // namespace
}  // namespace kestrovane::desktop
