/*
 * Decides whether an update-check answer offers a release the desktop should show.
 * check_update_result screens the HTTP status first, then reads the body and compares the offered
 * and running versions with parse_version. Only for a newer release does it validate the download
 * link and normalise the record. Failures come back as text in the expected, and no offer is an
 * empty optional.
 */
#include "desktop/update_check.hpp"

#include "core/text.hpp"
#include "desktop/url.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace kestrovane::desktop {

std::optional<Version> parse_version(std::string_view text) {
    // Only one lower-case v is removed after trimming, so vv1.1.3 and V1.1.3 fail on a part that
    // is not digits.
    text = text::trim_white_space(text);
    if (text.starts_with('v')) text.remove_prefix(1);
    std::array<std::uint64_t, 3> parts{};
    std::size_t count = 0;
    for (;;) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // A fourth part fails here before it is read. An empty part catches a leading, doubled or
        // trailing dot, and empty input.
        if (count == parts.size() || part.empty()) return std::nullopt;
        // Leading zeros are accepted (01 reads as 1), and a value past 2^64 - 1 sets an
        // out-of-range error.
        const auto parsed = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
        // from_chars takes no sign or white space, but stops at the first byte that is no digit.
        if (parsed.ec != std::errc() || parsed.ptr != part.data() + part.size()) return std::nullopt;
        ++count;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    // Fewer than three parts, as in 1.1, is no version.
    if (count != parts.size()) return std::nullopt;
    return Version{parts[0], parts[1], parts[2]};
}

std::expected<std::optional<LatestVersionResponse>, std::string> check_update_result(std::uint16_t status,
                                                                                   std::string_view body,
                                                                                   std::string_view running_version) {
    // A 404 means no offer whatever the body holds; it is tested before the range check.
    if (status == 404) return std::nullopt;
    // Any other status outside 200-299, such as 304 or 199, is an error.
    if (status < 200 || status > 299) return std::unexpected(fmt::format("update check failed with HTTP {}", status));
    auto offered = read_latest_version_response(body);
    // The reader's error text is passed on unchanged.
    if (!offered) return std::unexpected(std::move(offered.error()));

    const auto offered_version = parse_version(offered->version);
    const auto running = parse_version(running_version);
    // A version that does not parse, on either side, means no offer rather than an error. The
    // defaulted comparison of Version orders major, then minor, then patch as numbers, so 1.1.10
    // is newer than 1.1.3.
    if (!offered_version || !running || *offered_version <= *running) return std::nullopt;

    // The link is checked only once the release is known to be newer, so an older release with a
    // bad link still yields nothing.
    const auto link = validate_https_link(offered->download_url);
    if (!link) return std::unexpected(std::string(invalid_download_link_text));

    LatestVersionResponse release = std::move(*offered);
    // Surrounding white space goes, but a leading v and leading zeros stay as sent.
    release.version = std::string(text::trim_white_space(release.version));
    if (release.release_notes && text::trim_white_space(*release.release_notes).empty()) release.release_notes.reset();
    // The link is replaced by its serialised form. An upper-case scheme and host with port 443
    // come back lower-cased, without the port and with path /.
    release.download_url = link->href();
    return release;
}

}  // namespace kestrovane::desktop
