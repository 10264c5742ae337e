#pragma once
// Absolute URLs as web browsers read and write them (the WHATWG URL rules): every URL the desktop
// opens, offers or requests goes through here, so that what the user sees, what the browser gets
// and what the service client sends agree. libcurl's URL API reads the port and resolves the dot
// segments of the path; this layer does what browsers do differently from it: the white space
// and control characters around and inside the text, backslashes and missing slashes after a
// web scheme, the user information, hosts (lower case, IDN to their ASCII form, the numeric IPv4
// forms, IPv6 in its short form) and the percent-encoding of each part.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane::desktop {

class Url {
public:
    // An absolute URL (there is no base to resolve a relative one against); the error text says
    // what is wrong with it.
    static std::expected<Url, std::string> parse(std::string_view text);

    // Lower case, without the colon.
    const std::string& scheme() const { return scheme_; }
    // The serialised host: a domain in its lower-case ASCII form, a dotted IPv4 address, an IPv6
    // address in brackets, or for other schemes the host as written; empty when there is none.
    const std::string& host() const { return host_; }
    // The port when it is not the scheme's default.
    const std::optional<std::uint16_t>& port() const { return port_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // The text after "?" (percent-encoded as serialised); nothing when the URL has no "?".
    const std::optional<std::string>& query() const { return query_; }
    // The whole normalised serialisation.
    const std::string& href() const { return href_; }

    // Appends name=value to the query in the application/x-www-form-urlencoded form (a space
    // becomes "+"), after an "&" when the query already holds something.
    void append_query_pair(std::string_view name, std::string_view value);

private:
    Url() = default;
    void serialise();

    std::string scheme_;
    std::string username_;
    std::string password_;
    bool has_host_ = false;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::string href_;
};

// A link the desktop agrees to open or offer: an absolute https URL with a host and without a
// user name or password. The caller uses the result's href().
std::optional<Url> validate_https_link(std::string_view text);

// The decoded value of the first "token" pair of an application/x-www-form-urlencoded query
// ("+" is a space, percent escapes are decoded, empty pairs are skipped, a pair without "=" has
// an empty value); nothing when no pair has that name.
std::optional<std::string> find_query_token(std::string_view query);

}  // namespace kestrovane::desktop
