#pragma once
// Links of the program's own URL scheme that reach it from outside the page: as the only
// argument of a launch (the first one's, or a later one's handed over by the single instance),
// and as the payload of the new-URL event, a JSON array of URL texts.

#include "desktop/app_handle.hpp"
#include "desktop/single_instance.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::desktop {

// The schemes whose links the program takes.
inline constexpr std::string_view deep_link_schemes[] = {"kestrovane"};

// The link an argument list carries: its one argument after the program's path, when that
// parses as a URL of one of the schemes, in its normalised form. Any other list carries none.
std::optional<std::string> link_in_arguments(std::span<const std::string> arguments);

// The new-URL event's payload for these links.
std::string deep_link_payload(std::span<const std::string> urls);

// The URLs of a new-URL event's payload, in order; nothing when the payload is not a JSON array
// of texts that all parse as URLs.
std::optional<std::vector<std::string>> read_deep_link_payload(std::string_view payload);

// The new-URL event's listener: each URL of a readable payload goes to handle_app_url, in order;
// any other payload is ignored whole.
void on_deep_link_urls(const std::shared_ptr<AppHandle>& app, std::string_view payload);

// A later launch, handed over by the single instance, on the UI thread: the link it carries goes
// the way of every new link, then the main window comes forward. Its working directory is not
// used.
void handle_second_instance(const std::shared_ptr<AppHandle>& app, const LaunchRequest& launch);

}  // namespace kestrovane::desktop
