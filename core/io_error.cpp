/*
 * Formats I/O errors: a code from the system, generic or Asio system category gets its errno
 * appended as " (os error N)", and any other shows its message alone.
 */
#include "core/io_error.hpp"

#include <asio/error.hpp>
#include <fmt/format.h>

namespace kestrovane {

std::optional<int> os_error_number(const std::error_code& error) {
    const auto& category = error.category();
    if (category == std::system_category() || category == std::generic_category() ||
        category == asio::error::get_system_category()) {
        return error.value();
    }
    return std::nullopt;
}

std::string io_error_text(const std::error_code& error) {
    if (const auto number = os_error_number(error)) return fmt::format("{} (os error {})", error.message(), *number);
    return error.message();
}

}  // namespace kestrovane
