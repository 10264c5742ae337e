/*
 * Opens a link with the default handler that GIO picks for its scheme and turns a failure into
 * GLib's message.
 */
#include "desktop/shell/url_opener.hpp"

#include <gio/gio.h>

namespace kestrovane::desktop::shell {

std::expected<void, std::string> open_in_default_app(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    // The fallback text covers a failure that leaves error null.
    std::string text = error != nullptr ? error->message : "the link could not be opened";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
}

}  // namespace kestrovane::desktop::shell
