/*
 * Turns links that reach the desktop into handle_app_url calls, whether they arrive as a second
 * instance's launch argument or as a JSON payload of URLs. A second launch's link is packed into
 * the same payload form and read back, so both routes share one path.
 */
#include "desktop/deep_links.hpp"

#include "desktop/app_links.hpp"
#include "desktop/url.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kestrovane::desktop {

std::optional<std::string> link_in_arguments(std::span<const std::string> arguments) {
    // Only a launch with exactly one argument after the program name counts; more or fewer
    // arguments mean no link.
    if (arguments.size() != 2) return std::nullopt;
    const auto url = Url::parse(arguments[1]);
    if (!url || std::ranges::find(deep_link_schemes, url->scheme()) == std::end(deep_link_schemes)) {
        return std::nullopt;
    }
    return url->href();
}

std::string deep_link_payload(std::span<const std::string> urls) {
    return nlohmann::json(std::vector<std::string>(urls.begin(), urls.end())).dump();
}

std::optional<std::vector<std::string>> read_deep_link_payload(std::string_view payload) {
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an array and
    // so is refused.
    const auto value = nlohmann::json::parse(payload, nullptr, false);
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& element : value) {
        // One element that is not a string or not a parseable URL rejects the whole payload. An
        // empty array yields no URLs.
        if (!element.is_string() || !Url::parse(element.get_ref<const std::string&>())) return std::nullopt;
        urls.push_back(element.get<std::string>());
    }
    return urls;
}

void on_deep_link_urls(const std::shared_ptr<AppHandle>& app, std::string_view payload) {
    const auto urls = read_deep_link_payload(payload);
    if (!urls) return;
    for (const auto& url : *urls) handle_app_url(app, url);
}

void handle_second_instance(const std::shared_ptr<AppHandle>& app, const LaunchRequest& launch) {
    if (const auto link = link_in_arguments(launch.arguments)) {
        on_deep_link_urls(app, deep_link_payload(std::span(&*link, 1)));
    }
    // The main window is shown whether or not a link was found.
    app->show_main_window();
}

}  // namespace kestrovane::desktop
