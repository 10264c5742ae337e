#include "core/io_error.hpp"

#include <fmt/format.h>

namespace kestrovane {

std::string io_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return fmt::format("{} (os error {})", error.message(), error.value());
    }
    return error.message();
}

}  // namespace kestrovane
