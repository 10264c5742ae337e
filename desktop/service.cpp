/*
 * Defines the service origin from the build-time definition of the same name.
 */
#include "desktop/service.hpp"

namespace kestrovane::desktop {

const std::string_view service_base_url = KESTROVANE_SERVICE_BASE_URL;

}  // namespace kestrovane::desktop
