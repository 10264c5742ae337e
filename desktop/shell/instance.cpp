/*
 * Builds the per-user runtime path for an identifier and hands a launch request, with arguments
 * and working directory, to SingleInstance::claim.
 */
#include "desktop/shell/instance.hpp"

#include <glib.h>

#include <system_error>

namespace kestrovane::desktop::shell {

std::filesystem::path runtime_directory(const std::string& identifier) {
    return std::filesystem::path(g_get_user_runtime_dir()) / identifier;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> claim_single_instance(
    const std::string& identifier, std::vector<std::string> arguments, SingleInstance::RequestHandler on_later_launch) {
    std::error_code error;
    // If the working directory cannot be read, the launch still goes ahead and the request carries
    // an empty directory.
    std::filesystem::path working_directory = std::filesystem::current_path(error);  // unused by the running one
    return SingleInstance::claim(runtime_directory(identifier),
                                 LaunchRequest{std::move(arguments), error ? std::string() : working_directory.string()},
                                 std::move(on_later_launch));
}

}  // namespace kestrovane::desktop::shell
