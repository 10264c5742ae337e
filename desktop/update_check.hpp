#pragma once
// Whether the service's answer to an update check offers a newer release, and the form in which
// the page gets it.

#include "desktop/records.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane::desktop {

inline constexpr std::string_view invalid_download_link_text = "invalid update download link";

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// "1.2.3", optionally led by one lower-case "v", white space around it ignored; each part one or
// more ASCII digits within 64 bits. Anything else (two or four parts, a suffix, a sign) is none.
std::optional<Version> parse_version(std::string_view text);

// Status 404, a version that does not parse, or one not newer than `running_version`: nothing.
// Another status outside 200-299: "update check failed with HTTP {status}". A body that is not a
// LatestVersionResponse: the reader's text. A newer release: its record with the version
// trimmed, blank release notes as none and the download link in its normalised form, or
// invalid_download_link_text when the link is not an https link the desktop would open.
std::expected<std::optional<LatestVersionResponse>, std::string> check_update_result(std::uint16_t status,
                                                                                   std::string_view body,
                                                                                   std::string_view running_version);

}  // namespace kestrovane::desktop
