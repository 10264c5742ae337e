#pragma once
// Random (version 4) UUID texts from the operating system's random source.

#include <string>

namespace kestrovane::uuid {

// 36 characters, lower case, hyphenated: 8-4-4-4-12.
std::string v4_hyphenated();

// 32 lower-case hexadecimal digits, no hyphens.
std::string v4_simple();

}  // namespace kestrovane::uuid
