/*
 * Reads URL text into a Url whose parts are stored already normalised and joined into href_ by
 * serialise. Url::parse strips ignored characters and reads the scheme. For special web schemes,
 * or after a leading //, it reads an authority of user information, host and port. Hosts take the
 * IDNA, IPv4 or IPv6 route by scheme kind, while libcurl reads the port and resolves dot segments
 * of the path; query and fragment are percent-encoded with per-part byte sets. Form encoding
 * serves append_query_pair and find_query_token, and validate_https_link adds its https checks to
 * parse.
 */
#include "desktop/url.hpp"

#include "core/text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace kestrovane::desktop {
namespace {

// Error texts for Url::parse. Callers of parse see them, while validate_https_link only learns
// that parse failed.
constexpr std::string_view kRelativeUrl = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";

using Result = std::expected<std::string, std::string>;

// Returns std::unexpected so it converts into any expected whose error is a string, both Result
// and the port-and-path result.
std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// ASCII-only tests that do not depend on the locale and take bytes above 0x7F as plain chars.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Returns -1 for anything that is not a hexadecimal digit. IPv4 parsing also uses it and checks
// the digit against the radix.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The schemes whose URLs always have a host and whose empty path is "/".
struct SchemeRules {
    // special marks schemes that always read an authority and treat backslash as slash. An
    // explicitly written default_port is dropped from the href.
    bool special = false;
    std::optional<std::uint16_t> default_port;
};

// Expects the scheme already lower-cased; any other scheme is not special and has no default port.
SchemeRules scheme_rules(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return {true, 443};
    if (scheme == "http" || scheme == "ws") return {true, 80};
    if (scheme == "ftp") return {true, 21};
    return {};
}

// The percent-encode sets: which bytes of each part are written as %XX.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
// The apostrophe is encoded in queries of special schemes only.
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// Colon, @ and / are encoded so that a user name or password read back from the href ends where it
// did.
bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// Works byte by byte with upper-case hex, so each UTF-8 byte of a non-ASCII letter is encoded, é
// as %C3%A9. A % already present is in no set, so existing escapes are not encoded twice.
template <typename Set>
std::string percent_encode(std::string_view text, Set in_set) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) {
            out += fmt::format("%{:02X}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

// "%XX" becomes its byte; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For %zz% both percent signs stay as written. A decoded byte may be anything, including
        // invalid UTF-8.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Always returns at least one part. Empty text gives one empty part, and adjacent separators give
// empty parts between them: a..b gives a, empty, b.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// One part of a numeric host: decimal, octal with a leading 0 or hexadecimal after 0x. Values
// above 2^32 are all equally out of range, so they are capped there.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    // Empty text is no number, which also rejects the empty labels of 1..2.
    if (text.empty()) return std::nullopt;
    int radix = 10;
    // A bare 0x leaves no digits and reads as 0. A single 0 stays decimal, while 010 is octal 8.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    constexpr std::uint64_t cap = std::uint64_t{1} << 33;
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = hex_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        // Capping each step keeps value * radix + digit at most 2^33 * 16 + 15, far inside 64
        // bits.
        value = std::min(cap, value * radix + digit);
    }
    return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
    auto parts = split(host, '.');
    // One trailing dot is allowed, as in 1.2.3.4.; with two, the last part stays empty and is no
    // number.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// A host whose last label is a number must be an IPv4 address.
bool ends_in_a_number(std::string_view host) {
    const auto parts = ipv4_parts(host);
    const auto last = parts.back();
    // Besides all-digit labels, any label parse_ipv4_number takes counts. So a.0x10 is read as
    // IPv4 and then fails on a.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

Result parse_ipv4(std::string_view host) {
    const auto parts = ipv4_parts(host);
    if (parts.size() > 4) return failure(kInvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return failure(kInvalidIpv4);
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return failure(kInvalidIpv4);
    }
    // The last number fills the bytes the others leave. With n numbers it must be below 256^(5 -
    // n): below 2^32 alone, below 256 with four.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return failure(kInvalidIpv4);
    std::uint64_t address = numbers.back();
    // Earlier numbers take the top bytes: 127.1 gives 127 << 24 plus 1, written as 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// "[...]" in its shortest form: lower-case pieces without leading zeros, the first longest run of
// two or more zero pieces written as "::", an embedded IPv4 address as two pieces.
Result parse_ipv6(std::string_view bracketed) {
    if (bracketed.size() < 2 || bracketed.back() != ']') return failure(kInvalidIpv6);
    const std::string inner(bracketed.substr(1, bracketed.size() - 2));
    in6_addr address{};
    // inet_pton checks the syntax, including an embedded IPv4 tail; the bytes are then rewritten
    // in the short form.
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return failure(kInvalidIpv6);
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1];
    // A run_start of 8 means no run, since the writing loop never reaches index 8.
    std::size_t run_start = 8, run_length = 0;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // The strict > keeps the first of equally long runs, and a single zero piece is never
        // compressed.
        if (j - i > run_length && j - i >= 2) {
            run_start = i;
            run_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == run_start) {
            // After an earlier piece, that piece's trailing colon is already written, so one more
            // colon makes ::. A run reaching the end leaves 1:: or, for all zeros, ::.
            out += i == 0 ? "::" : ":";
            i += run_length - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Bytes no host may hold, whatever the scheme. % is absent so that opaque hosts keep their
// escapes.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    // A domain is checked after decoding, so an escaped forbidden byte such as %2F fails too, and
    // so does any % left over.
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool needs_idna(std::string_view domain) {
    // Any non-ASCII byte needs IDNA; otherwise only labels starting with xn-- in any letter case
    // do.
    if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return true;
    }
    // ASCII labels in the "xn--" form must still be valid punycode.
    for (const auto label : split(domain, '.')) {
        if (label.size() >= 4 && text::ascii_iequals(label.substr(0, 4), "xn--")) return true;
    }
    return false;
}

Result domain_to_ascii(const std::string& domain) {
    if (!needs_idna(domain)) return text::ascii_lower(domain);
    // libidn2 is given only valid UTF-8.
    if (!text::is_valid_utf8(domain)) return failure(kInvalidIdn);
    char* converted = nullptr;
    // The flags select non-transitional processing and NFC normalisation of the input.
    if (idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
        return failure(kInvalidIdn);
    }
    // The unique_ptr frees libidn2's buffer with idn2_free after the lower-cased copy is made.
    const std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
    return text::ascii_lower(converted);
}

// Hosts of the web schemes: percent escapes decoded, IDN in its ASCII form, numeric forms of IPv4.
Result parse_special_host(std::string_view text) {
    if (text.empty()) return failure(kEmptyHost);
    if (text.front() == '[') return parse_ipv6(text);
    // Escapes are decoded before IDNA, so %41 reads as A and is then lower-cased.
    auto ascii = domain_to_ascii(percent_decode(text));
    if (!ascii) return ascii;
    // Decoding and conversion can still leave an empty string.
    if (ascii->empty()) return failure(kEmptyHost);
    for (const char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return failure(kInvalidDomainCharacter);
    }
    // A numeric last label forces the IPv4 reading, which fails rather than falling back to a
    // domain.
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// Hosts of other schemes are kept as written (letter case included), control characters and
// non-ASCII bytes percent-encoded.
Result parse_opaque_host(std::string_view text) {
    if (!text.empty() && text.front() == '[') return parse_ipv6(text);
    for (const char c : text) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return failure(kInvalidDomainCharacter);
    }
    return percent_encode(text, c0_control_set);
}

// The percent-encoded forms of "." and ".." count as dot segments too; libcurl only knows the
// plain ones, so they are rewritten before it resolves the path.
std::string prepare_path(std::string_view path) {
    std::string out;
    bool first = true;
    // Empty segments are kept, so doubled slashes survive, and a slash is put back between
    // segments.
    for (const auto segment : split(path, '/')) {
        if (!first) out += '/';
        first = false;
        const auto lower = text::ascii_lower(segment);
        // The comparison uses a lower-cased copy so %2E matches; other segments keep their own
        // case.
        if (lower == "." || lower == "%2e") {
            out += '.';
        } else if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
            out += "..";
        } else {
            // % is not in path_set, so existing escapes pass through.
            out += percent_encode(segment, path_set);
        }
    }
    return out;
}

// Deleters that release libcurl's handle and strings through unique_ptr.
struct CurlUrlDelete {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};

struct PortAndPath {
    // Empty when the text had no port.
    std::optional<std::uint16_t> port;
    std::string path;
};

// libcurl reads the port (its digits and range) and resolves the dot segments of the path. It
// is shown a stand-in host: the host rules are the standard's, applied above, not libcurl's.
std::expected<PortAndPath, std::string> resolve_port_and_path(std::string_view scheme,
                                                              std::optional<std::string_view> port,
                                                              std::string_view path) {
    // Only ASCII digits may form a port; an empty port text passes this check.
    if (port && !std::all_of(port->begin(), port->end(), is_digit)) return failure(kInvalidPort);
    // Only the port and path are read back from libcurl; the fixed host h plays no part in the
    // result.
    std::string text = fmt::format("{}://h", scheme);
    if (port) text += fmt::format(":{}", *port);
    text += prepare_path(path);

    const std::unique_ptr<CURLU, CurlUrlDelete> url(curl_url());
    // curl_url returns null only when it cannot allocate.
    if (!url) throw std::bad_alloc();
    // CURLU_NON_SUPPORT_SCHEME lets libcurl accept schemes it does not itself handle, such as
    // mailto.
    const auto parsed = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    // A port above 65535 is rejected here and reported with the shared text; other libcurl errors
    // keep libcurl's wording.
    if (parsed == CURLUE_BAD_PORT_NUMBER) return failure(kInvalidPort);
    if (parsed != CURLUE_OK) return failure(curl_url_strerror(parsed));

    PortAndPath result;
    char* part = nullptr;
    // Without CURLU_DEFAULT_PORT, libcurl returns a port only when one was written, so a missing
    // port stays empty. Dropping a written default port is left to parse.
    if (curl_url_get(url.get(), CURLUPART_PORT, &part, 0) == CURLUE_OK) {
        const std::unique_ptr<char, CurlTextFree> owned(part);
        // libcurl has already range-checked the digits, so the value fits 16 bits.
        result.port = static_cast<std::uint16_t>(std::stoul(part));
    }
    if (curl_url_get(url.get(), CURLUPART_PATH, &part, 0) != CURLUE_OK) return failure(kRelativeUrl);
    const std::unique_ptr<char, CurlTextFree> owned(part);
    result.path = part;
    return result;
}

// Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
std::string strip_ignored(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // Inner spaces stay, so a space inside a host later fails as a forbidden character.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// ~ is not in this set, so form_encode writes it as %7E.
bool is_form_unreserved(char c) { return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }

// Each byte is handled alone: a space becomes + and other bytes outside the set become upper-case
// %XX, so zh CN&x=y gives zh+CN%26x%3Dy.
std::string form_encode(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (is_form_unreserved(c)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::string form_decode(std::string_view text) {
    // Plus signs become spaces before percent-decoding, so %2B still decodes to a literal +.
    std::string plus_as_space(text);
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    // Decoded bytes that are not valid UTF-8 are replaced rather than returned raw.
    return text::utf8_lossy(percent_decode(plus_as_space));
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view input) {
    // Stripping comes first, so white space around the scheme or tabs inside it do not stop it
    // being read.
    const std::string text = strip_ignored(input);

    std::size_t colon = 0;
    // A scheme starts with a letter, so /download fails at once.
    if (text.empty() || !is_alpha(text[0])) return failure(kRelativeUrl);
    while (colon < text.size() && (is_alnum(text[colon]) || text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
        ++colon;
    }
    // A first byte outside the scheme characters that is not a colon means no scheme:
    // host.name/path stops at / and is relative.
    if (colon == text.size() || text[colon] != ':') return failure(kRelativeUrl);

    Url url;
    url.scheme_ = text::ascii_lower(std::string_view(text).substr(0, colon));
    // file is refused before any more of the text is read.
    if (url.scheme_ == "file") return failure("file URLs are not supported");
    const auto rules = scheme_rules(url.scheme_);
    std::string rest = text.substr(colon + 1);

    // After a web scheme a backslash is a slash, and any number of slashes (none included) leads
    // to the host.
    bool has_authority = rules.special;
    if (rules.special) {
        const auto end = std::min(rest.find_first_of("?#"), rest.size());
        // Backslashes become slashes only before the first ? or #, leaving query and fragment as
        // written.
        std::replace(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
        rest.erase(0, std::min(rest.find_first_not_of('/'), rest.size()));
    } else if (rest.starts_with("//")) {
        has_authority = true;
        rest.erase(0, 2);
    }

    std::string_view remainder = rest;
    std::optional<std::string_view> port_text;
    if (has_authority) {
        // The authority ends at the first /, ? or #; for special schemes, backslashes are already
        // slashes here.
        const auto authority_end = std::min(remainder.find_first_of("/?#"), remainder.size());
        const auto authority = remainder.substr(0, authority_end);
        remainder.remove_prefix(authority_end);

        // The last "@" ends the user information: earlier ones belong to the user name or password.
        auto host_and_port = authority;
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const auto userinfo = authority.substr(0, at);
            const auto separator = userinfo.find(':');
            // The user name ends at the first colon, and the password keeps any later ones.
            url.username_ = percent_encode(userinfo.substr(0, separator), userinfo_set);
            if (separator != std::string_view::npos) {
                url.password_ = percent_encode(userinfo.substr(separator + 1), userinfo_set);
            }
            host_and_port = authority.substr(at + 1);
            // An @ with nothing after it leaves an empty host.
            if (host_and_port.empty()) return failure(kEmptyHost);
        }

        std::string_view host_text = host_and_port;
        if (host_and_port.starts_with('[')) {
            // The first ] closes the address, and only a colon and port may follow it.
            const auto close = host_and_port.find(']');
            if (close == std::string_view::npos) return failure(kInvalidIpv6);
            host_text = host_and_port.substr(0, close + 1);
            const auto after = host_and_port.substr(close + 1);
            if (!after.empty() && after.front() != ':') return failure(kInvalidIpv6);
            if (!after.empty()) port_text = after.substr(1);
        } else if (const auto separator = host_and_port.find(':'); separator != std::string_view::npos) {
            host_text = host_and_port.substr(0, separator);
            port_text = host_and_port.substr(separator + 1);
        }
        if (host_text.empty() && (port_text || at != std::string_view::npos)) return failure(kEmptyHost);

        auto host = rules.special ? parse_special_host(host_text) : parse_opaque_host(host_text);
        if (!host) return std::unexpected(std::move(host.error()));
        // Set even when an opaque host is empty, so serialise still writes //.
        url.has_host_ = true;
        url.host_ = std::move(*host);
    }

    // The fragment is cut off first, so a ? inside it stays in the fragment.
    const auto hash = remainder.find('#');
    if (hash != std::string_view::npos) {
        url.fragment_ = percent_encode(remainder.substr(hash + 1), fragment_set);
        remainder = remainder.substr(0, hash);
    }
    const auto question = remainder.find('?');
    if (question != std::string_view::npos) {
        const auto query = remainder.substr(question + 1);
        // An empty query after ? is kept as an empty string, distinct from no query.
        url.query_ = rules.special ? percent_encode(query, special_query_set) : percent_encode(query, query_set);
        remainder = remainder.substr(0, question);
    }

    // Port text is only read with an authority, so this branch never has one to check.
    if (!has_authority && !remainder.starts_with('/')) {
        // A path that is not a list of segments (mailto:someone@example.com).
        url.path_ = percent_encode(remainder, c0_control_set);
    } else if (remainder.empty() && !rules.special) {
        // Other schemes keep an empty path empty (kestrovane://auth?token=...), and a port then
        // still needs reading.
        auto resolved = resolve_port_and_path(url.scheme_, port_text, "/");
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        // The path stays empty: the / passed in only gives libcurl a path, and its path result is
        // not used.
        url.port_ = resolved->port;
    } else {
        // A special URL with nothing after its host gets /, and dot segments are resolved: /a/../b
        // becomes /b.
        auto resolved = resolve_port_and_path(url.scheme_, port_text, remainder.empty() ? "/" : remainder);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        url.port_ = resolved->port;
        url.path_ = std::move(resolved->path);
    }
    // Optionals compare equal when both are empty or hold the same value, so only a written
    // default port is dropped. Other schemes have no default and keep any port.
    if (url.port_ == rules.default_port) url.port_.reset();

    // href_ is built once here; every change to a part must serialise again, as append_query_pair
    // does.
    url.serialise();
    return url;
}

// Rebuilds the whole href from the stored parts, which are already encoded.
void Url::serialise() {
    href_ = scheme_ + ":";
    if (has_host_) {
        href_ += "//";
        // User information is written only when one of its parts is non-empty, so :@ disappears.
        if (!username_.empty() || !password_.empty()) {
            href_ += username_;
            if (!password_.empty()) href_ += ":" + password_;
            href_ += "@";
        }
        href_ += host_;
        if (port_) href_ += fmt::format(":{}", *port_);
    } else if (path_.starts_with("//")) {
        // Without a host, a path starting with "//" would read back as a host.
        href_ += "/.";
    }
    href_ += path_;
    if (query_) href_ += "?" + *query_;
    if (fragment_) href_ += "#" + *fragment_;
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
    // A missing query and an empty one are treated alike, so no leading & is added; ?x becomes
    // ?x&a=b.
    std::string query = query_.value_or("");
    if (!query.empty()) query += '&';
    // Name and value are form-encoded on their own, so an & or = inside them cannot split the
    // pair.
    query += form_encode(name) + "=" + form_encode(value);
    query_ = std::move(query);
    // The fragment stays after the new query because serialise writes it last.
    serialise();
}

std::optional<Url> validate_https_link(std::string_view text) {
    auto url = Url::parse(text);
    // Acceptance needs a successful parse, the https scheme after lower-casing, a host, and an
    // empty user name and password. The returned Url keeps parse's normalised href.
    if (!url || url->scheme() != "https" || url->host().empty() || !url->username().empty() ||
        !url->password().empty()) {
        return std::nullopt;
    }
    return std::move(*url);
}

std::optional<std::string> find_query_token(std::string_view query) {
    for (const auto pair : split(query, '&')) {
        // Empty pairs from && or a trailing & are skipped.
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        // The name is decoded before comparing, so tok%65n matches, while Token and token%20 do
        // not.
        if (form_decode(pair.substr(0, equals)) != "token") continue;
        // The first match returns, even with an empty value. A pair without = gives an empty
        // string, and a value keeps any later =.
        return equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
    }
    return std::nullopt;
}

}  // namespace kestrovane::desktop
