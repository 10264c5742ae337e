/*
 * Builds random version-4 UUID texts with libuuid in lower case. The simple form removes the
 * hyphens from the hyphenated one.
 */
#include "core/uuid.hpp"

#include <uuid/uuid.h>

namespace kestrovane::uuid {

std::string v4_hyphenated() {
    uuid_t raw;
    uuid_generate_random(raw);
    // The 36 characters plus the terminating null that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

std::string v4_simple() {
    std::string text = v4_hyphenated();
    std::erase(text, '-');
    return text;
}

}  // namespace kestrovane::uuid
