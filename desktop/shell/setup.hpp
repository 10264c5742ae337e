#pragma once
// The set-up hook: run once on the UI thread after the main window exists, it turns the bare
// shell into the application (configuration folder, settings, receiver, managed state, tray,
// links, background tasks).

#include "desktop/shell/application.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace kestrovane::desktop::shell {

// $XDG_CONFIG_HOME (or ~/.config) joined with the application's identifier.
std::filesystem::path configuration_directory(const ApplicationContext& context);

// Creates the folder and its missing parents; the folder itself with mode 0700. An existing
// folder is accepted. The error is the I/O error's text.
std::expected<void, std::string> create_configuration_directory(const std::filesystem::path& directory);

// Its first failure ends the program.
std::expected<void, std::string> setup_app(Application& app);

}  // namespace kestrovane::desktop::shell
