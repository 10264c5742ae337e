#pragma once
// The program's single instance, in this user's runtime folder.

#include "desktop/single_instance.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestrovane::desktop::shell {

// $XDG_RUNTIME_DIR (or GLib's stand-in for it) joined with the application's identifier; it also
// holds the tray's icon.
std::filesystem::path runtime_directory(const std::string& identifier);

// Claims the single instance for a launch with these arguments (the first is the program's
// path) from the current working directory. Gives the held instance, nullptr when the arguments
// went to the running one (this process then ends with 0), or the error that keeps the program
// from starting. `on_later_launch` runs on the instance's own thread.
std::expected<std::unique_ptr<SingleInstance>, std::string> claim_single_instance(
    const std::string& identifier, std::vector<std::string> arguments, SingleInstance::RequestHandler on_later_launch);

}  // namespace kestrovane::desktop::shell
