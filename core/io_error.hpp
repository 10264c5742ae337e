#pragma once
// The text of an I/O error as the program shows it: for an operating-system error the system's
// message followed by " (os error N)", for any other error its own message.

#include <optional>
#include <string>
#include <system_error>

namespace kestrovane {

std::string io_error_text(const std::error_code& error);

inline std::string os_error_text(int errno_value) {
    return io_error_text(std::error_code(errno_value, std::system_category()));
}

// The errno value of an operating-system error (from the standard library or from Asio, whose
// socket errors have a category of their own); nothing for any other error.
std::optional<int> os_error_number(const std::error_code& error);

}  // namespace kestrovane
