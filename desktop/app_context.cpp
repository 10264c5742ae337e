/*
 * Builds the page's Content-Security-Policy, the origin it is derived from and the package
 * version, then assembles them into the application context. generated_context derives the policy
 * from the service URL's origin and refuses to build a context whose version text is not
 * MAJOR.MINOR.PATCH. Script digests are added to a policy separately, by
 * policy_with_script_digests.
 */
#include "desktop/app_context.hpp"

#include "desktop/service.hpp"

#include <charconv>
#include <stdexcept>

namespace kestrovane::desktop {

std::string page_security_policy(std::string_view service_origin) {
    // The page reaches the desktop through script message handlers, which no connect-src governs,
    // so the service's origin is the only one it may connect to.
    return "default-src 'self'; img-src 'self' asset: https: data:; style-src 'self' 'unsafe-inline'; "
           "script-src 'self'; connect-src " +
           std::string(service_origin);
}

std::string policy_with_script_digests(std::string_view policy, const std::vector<std::string>& digests) {
    std::string out(policy);
    // The digests go at the end of the first script-src directive, before its ';' or at the
    // policy's end: with {"'sha256-A'"}, "script-src 'self'; connect-src x" becomes "script-src
    // 'self' 'sha256-A'; connect-src x". A policy without script-src comes back unchanged.
    std::size_t at = out.find("script-src");
    if (at == std::string::npos) return out;
    at = out.find(';', at);
    if (at == std::string::npos) at = out.size();
    std::string sources;
    for (const std::string& digest : digests) sources += " " + digest;
    out.insert(at, sources);
    return out;
}

std::string url_origin(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::size_t path = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, path));
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at == end || *at != '.') return std::nullopt;
            ++at;
        }
        // A part may be "0" but not "01": a zero followed by anything but a dot or the end is
        // refused. from_chars then refuses a sign, and a part above 2^64-1 fails as out of range.
        if (at == end || (*at == '0' && at + 1 != end && at[1] != '.')) return std::nullopt;  // no leading zeros
        const auto [next, error] = std::from_chars(at, end, *parts[i]);
        if (error != std::errc{}) return std::nullopt;
        at = next;
    }
    // Trailing text, as in "1.2.3-beta", leaves the cursor short of the end and is refused.
    if (at != end) return std::nullopt;
    return version;
}

ApplicationContext generated_context(AssetSet assets, std::optional<WindowIcon> window_icon) {
    ApplicationContext context;
    context.config.security_policy = page_security_policy(url_origin(service_base_url));
    const auto version = parse_semantic_version(context.config.version);
    if (!version) throw std::runtime_error("the application version is not a semantic version");
    context.package.version = *version;
    context.default_window_icon = window_icon;
    context.permissions = page_permissions();
    context.assets = std::move(assets);
    return context;
}

}  // namespace kestrovane::desktop
