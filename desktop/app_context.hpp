#pragma once
// Everything the desktop shell is given about the application before it starts: the
// configuration with its one window and the page's security policy, the package description, the
// default window icon, the page permissions and the embedded page files. Built once at start-up
// and only read afterwards.

#include "desktop/assets.hpp"
#include "desktop/permissions.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrovane::desktop {

// The window the shell creates at start-up; sizes in logical pixels.
struct WindowDefinition {
    std::string label = "main";
    std::string content = "index.html";  // the page loaded into it, a key of the asset set without "/"
    std::string title = "Kestrovane";
    bool centre = true;
    int width = 840;
    int height = 660;
    int min_width = 520;
    int min_height = 420;
    bool resizable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
};

struct ApplicationConfig {
    std::string product_name = "Kestrovane";
    std::string version = "1.1.2";
    std::string identifier = "app.kestrovane.desktop";  // also the configuration folder's name
    std::vector<WindowDefinition> windows = {WindowDefinition{}};
    std::string security_policy;                            // the page's Content-Security-Policy
    std::vector<std::string> deep_link_schemes = {"kestrovane"};
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    bool operator==(const SemanticVersion&) const = default;
};

struct PackageDescription {
    std::string name = "Kestrovane";
    SemanticVersion version;
    std::string authors = "Kestrovane";
    std::string description = "Cross-platform Kestrovane AirPlay receiver";
    std::string package_name = "kestrovane-desktop";
};

// Straight-alpha RGBA pixels, rows from the top (width * height * 4 bytes).
struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;
};

struct ApplicationContext {
    ApplicationConfig config;
    PackageDescription package;
    std::optional<WindowIcon> default_window_icon;
    PermissionTable permissions;
    AssetSet assets;
};

// The page's Content-Security-Policy, with `service_origin` (https, host, no path) as the one
// origin the page may connect to besides its own.
std::string page_security_policy(std::string_view service_origin);

// The policy with its script-src directive extended by `digests`.
std::string policy_with_script_digests(std::string_view policy, const std::vector<std::string>& digests);

// The origin (scheme, host and port) of an absolute URL; the text itself when it has no path.
std::string url_origin(std::string_view url);

// Reads "MAJOR.MINOR.PATCH"; nothing for any other form.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Assembles the context around the page files and the default window icon; throws when the
// version does not parse.
ApplicationContext generated_context(AssetSet assets, std::optional<WindowIcon> window_icon);

}  // namespace kestrovane::desktop
