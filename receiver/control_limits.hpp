#pragma once
// What one control connection takes in, which also sizes the transit budget.

#include <cstddef>
#include <cstdint>

namespace kestrovane::receiver {

inline constexpr std::uint64_t control_max_header_bytes = 65536;
inline constexpr std::uint64_t control_max_body_bytes = 16777216;
inline constexpr std::size_t control_read_bytes = 65536;
// A request is held twice once it is whole: as received, and as the body handed on.
inline constexpr unsigned control_request_copies = 2;

}  // namespace kestrovane::receiver
