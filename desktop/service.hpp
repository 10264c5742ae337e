#pragma once
// The account and update service of the product's maker.

#include <string_view>

namespace kestrovane::desktop {

// The service's origin (https, no trailing slash), fixed at build time by the CMake cache
// variable KESTROVANE_SERVICE_BASE_URL. Only tests point a client at another address.
extern const std::string_view service_base_url;

// The `client` query value of the update and announcement requests: the kind of desktop shell
// this build runs in.
inline constexpr std::string_view service_client_word = "webkitgtk";

}  // namespace kestrovane::desktop
