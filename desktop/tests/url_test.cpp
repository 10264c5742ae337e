/*
 * Tests the URL reader and its helpers. One test runs Url::parse over every case of a JSON data
 * file and compares the serialised form and each read part. The others are tables for appending
 * form-encoded query pairs, for what validate_https_link accepts and how it normalises it, and for
 * how find_query_token picks and decodes a token. Each row is wrapped in SCOPED_TRACE so a failure
 * names its input.
 */
#include "desktop/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane::desktop {
namespace {

// Each case of url_cases.json holds an input and what Node's URL made of it (made by the script
// beside it), so that our parser is held to a browser's reading rather than to our own idea of it.
TEST(Url, ReadsEveryInputAsABrowserDoes) {
    // The data directory comes from a macro holding a string literal, joined to the file name at
    // compile time.
    std::ifstream file(KESTROVANE_DESKTOP_TEST_DATA "/url_cases.json");
    ASSERT_TRUE(file) << "url_cases.json is missing";
    // nlohmann::json::parse throws on malformed JSON, which fails the test as an uncaught
    // exception.
    const auto cases = nlohmann::json::parse(file);
    // An empty array would let the loop pass without checking anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& expected : cases) {
        const auto input = expected.at("input").get<std::string>();
        // The input is shown as a JSON string, so tabs, line breaks and other control bytes in it
        // are visible in the trace.
        SCOPED_TRACE(nlohmann::json(input).dump());
        const auto url = Url::parse(input);
        if (!expected.at("valid").get<bool>()) {
            // The message is built only when the check fails, that is when url holds a value, so
            // href() is never called on an error.
            EXPECT_FALSE(url) << "read as " << url->href();
            continue;
        }
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), expected.at("href").get<std::string>());
        EXPECT_EQ(url->scheme(), expected.at("scheme").get<std::string>());
        EXPECT_EQ(url->username(), expected.at("username").get<std::string>());
        EXPECT_EQ(url->password(), expected.at("password").get<std::string>());
        EXPECT_EQ(url->host(), expected.at("host").get<std::string>());
        const auto& query = expected.at("query");
        // A null query in the data means no question mark at all, which must stay distinct from an
        // empty query.
        EXPECT_EQ(url->query(), query.is_null() ? std::nullopt : std::optional(query.get<std::string>()));
    }
}

// Rows show the form encoding. A space becomes +, and letters, digits and *-._ stay as written.
// Everything else becomes %XX, including ~, + and each UTF-8 byte of a non-ASCII letter. An absent
// or empty query gets no leading &, an existing one is joined with &, and a fragment stays after
// the query.
TEST(Url, AppendsQueryPairsInTheFormEncoding) {
    struct Case {
        std::string base;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string href;
    };
    const std::vector<Case> cases = {
        {"https://api.kestrovane.app/app/latest", {{"platform", "windows"}, {"client", "webkitgtk"}},
         "https://api.kestrovane.app/app/latest?platform=windows&client=webkitgtk"},
        {"https://h/a", {{"locale", "zh CN&x=y/é*-._~+"}}, "https://h/a?locale=zh+CN%26x%3Dy%2F%C3%A9*-._%7E%2B"},
        {"https://h/a", {{"locale", ""}}, "https://h/a?locale="},
        {"https://h/?", {{"a", "b"}}, "https://h/?a=b"},
        {"https://h/?x", {{"a", "b"}}, "https://h/?x&a=b"},
        {"https://h/p#f", {{"a", "b"}}, "https://h/p?a=b#f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto url = Url::parse(c.base);
        ASSERT_TRUE(url) << url.error();
        for (const auto& [name, value] : c.pairs) url->append_query_pair(name, value);
        EXPECT_EQ(url->href(), c.href);
    }
}

// Accepted links come back normalised: scheme and host lower-cased, port 443 dropped, surrounding
// spaces removed and a non-ASCII host in its ASCII form. A user name and password written as :@
// are allowed because both read as empty. Any other scheme, any user information, relative text or
// a bad host is rejected.
TEST(Url, ValidatesHttpsLinks) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://example.com/download", "https://example.com/download"},
        {"HTTPS://EXAMPLE.COM", "https://example.com/"},
        {"HTTPS://Example.com:443", "https://example.com/"},
        {"https://example.com:8443/a?b#c", "https://example.com:8443/a?b#c"},
        {"  https://example.com/x  ", "https://example.com/x"},
        {"https://bücher.example/", "https://xn--bcher-kva.example/"},
        {"https://:@example.com/", "https://example.com/"},
        {"http://example.com/", std::nullopt},
        {"https://user@example.com/", std::nullopt},
        {"https://:secret@example.com/", std::nullopt},
        {"/download", std::nullopt},
        {"example.com/download", std::nullopt},
        {"", std::nullopt},
        {"https://", std::nullopt},
        {"https://exa mple.com/", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"kestrovane://auth?token=x", std::nullopt},
    };
    for (const auto& [input, href] : cases) {
        SCOPED_TRACE(input);
        const auto link = validate_https_link(input);
        EXPECT_EQ(link ? std::optional(link->href()) : std::nullopt, href);
    }
}

// The first pair whose decoded name is exactly token wins, even with an empty value, and a name
// without = gives an empty value. Names and values are form-decoded: + and %20 are spaces and
// tok%65n matches, while a % without two hex digits stays as written. Bytes that are not valid
// UTF-8 are replaced, and names that differ in case, length or by a trailing space do not match.
TEST(Url, FindsTheFirstTokenPair) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"token=abc", "abc"},
        {"a=1&token=x%20y+z", "x y z"},
        {"token=first&token=second", "first"},
        {"token=&token=second", ""},
        {"token", ""},
        {"&&token=a&", "a"},
        {"tok%65n=a", "a"},
        {"token=a=b", "a=b"},
        {"token=%E4%BD%A0%zz%", "你%zz%"},
        {"token=%FF", "\xEF\xBF\xBD"},
        {"token=%E4%BDx%BD", "\xEF\xBF\xBDx\xEF\xBF\xBD"},  // a cut-short sequence is one replacement
        {"tokens=a&Token=b&token%20=c", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [query, token] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(find_query_token(query), token);
    }
}

}  // namespace
}  // namespace kestrovane::desktop
