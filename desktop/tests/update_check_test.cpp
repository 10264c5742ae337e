/*
 * Tests version parsing and the whole update-check decision, each as a table of inputs and
 * expected results. The first table checks version texts against parse_version. In the second,
 * release_body builds the service's JSON answer and outcome runs check_update_result against
 * app_version, flattening its nested result into one string. release builds the JSON the page
 * should then receive, so each row reads as one status and body and one expected text. A last test
 * covers a running version that does not parse.
 */
#include "desktop/update_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrovane::desktop {
namespace {

// Rows cover trimming of white space (ASCII and beyond), the single lower-case v and leading
// zeros. They also cover the 64-bit limit (2^64 - 1 is accepted, 2^64 is not), part counts other
// than three, empty parts, signs, inner spaces, suffixes and non-ASCII digits.
TEST(UpdateCheck, VersionTexts) {
    struct Case {
        std::string text;
        std::optional<Version> version;
    };
    const Case cases[] = {
        {"1.1.3", Version{1, 1, 3}},
        {"v1.1.3", Version{1, 1, 3}},
        {" \t1.1.3\xe3\x80\x80", Version{1, 1, 3}},  // an ideographic space is white space too
        {"01.01.03", Version{1, 1, 3}},
        {"18446744073709551615.0.0", Version{18446744073709551615u, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
        {"1.1", std::nullopt},
        {"1.1.3.0", std::nullopt},
        {"1.1.3.", std::nullopt},
        {".1.1", std::nullopt},
        {"1..3", std::nullopt},
        {"V1.1.3", std::nullopt},
        {"vv1.1.3", std::nullopt},
        {"1.+1.3", std::nullopt},
        {"1.-1.3", std::nullopt},
        {"1. 1.3", std::nullopt},
        {"1.1.3-beta", std::nullopt},
        {"1.1.3+build", std::nullopt},
        {"1.1.\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
        {"", std::nullopt},
        {"v", std::nullopt},
    };
    // The text is streamed into the failure message so that a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

// Builds a body with the two fields every row needs. `more` is pasted inside the object as raw
// JSON, so it must start with a comma; the doubled braces are fmt's escape for literal braces.
std::string release_body(std::string_view version, std::string_view download_url = "https://example.com/get",
                         std::string_view more = "") {
    return fmt::format(R"({{"version":"{}","downloadUrl":"{}"{}}})", version, download_url, more);
}

// The page's view of the outcome: "null", the release's JSON, or the error.
std::string outcome(std::uint16_t status, const std::string& body) {
    // The rows below expect app_version to compare as 1.1.2: an offered 1.1.2 gives null and 1.1.3
    // gives a release.
    const auto result = check_update_result(status, body, app_version);
    // The result nests an optional in an expected: an error gets the prefix, an empty optional
    // becomes "null", and an offer is rendered by to_json.
    if (!result) return "error: " + result.error();
    return *result ? to_json(**result) : "null";
}

// The expected JSON of an offered release, with fields in the order to_json writes them. notes is
// raw JSON, so a string must come with its quotes; force prints as true or false.
std::string release(std::string_view version, std::string_view download_url = "https://example.com/get",
                    std::string_view notes = "null", bool force = false) {
    return fmt::format(R"({{"version":"{}","releaseNotes":{},"downloadUrl":"{}","forceUpdate":{},"publishedAt":null}})",
                       version, notes, download_url, force);
}

// Rows run in four groups: status handling, version comparison, release-note blanking and
// download-link checks. The status is looked at before the body, so a 404 is null even when the
// body is not JSON, and a 500 fails even when it offers 9.0.0. Versions that do not parse give
// null, not an error. An offered version loses surrounding white space but keeps its v and leading
// zeros, and a bad link only fails a release that is newer.
TEST(UpdateCheck, Outcomes) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string outcome;
    };
    const Case cases[] = {
        {404, "", "null"},
        {404, "not json at all", "null"},
        {204, "", "error: EOF while parsing a value at line 1 column 0"},
        {200, "null", "error: invalid type: null, expected struct LatestVersionResponse at line 1 column 4"},
        {500, release_body("9.0.0"), "error: update check failed with HTTP 500"},
        {304, "", "error: update check failed with HTTP 304"},
        {199, "", "error: update check failed with HTTP 199"},

        {200, release_body("1.1.2"), "null"},
        {200, release_body("1.1.1"), "null"},
        {200, release_body("1.0.9"), "null"},
        {200, release_body("1.1.3"), release("1.1.3")},
        {299, release_body("v1.1.3"), release("v1.1.3")},
        {200, release_body("  1.1.3 "), release("1.1.3")},
        {200, release_body("1.2.0"), release("1.2.0")},
        {200, release_body("2.0.0"), release("2.0.0")},
        {200, release_body("1.1.10"), release("1.1.10")},
        {200, release_body("01.01.03"), release("01.01.03")},
        {200, release_body("1.1"), "null"},
        {200, release_body("1.1.3.0"), "null"},
        {200, release_body("V1.1.3"), "null"},
        {200, release_body("1.1.18446744073709551616"), "null"},
        {200, release_body("1.1.2", "https://example.com/", R"(,"forceUpdate":true)"), "null"},
        {200, release_body("2.0.0", "https://example.com/", R"(,"forceUpdate":true,"publishedAt":"2024-05-01")"),
         R"({"version":"2.0.0","releaseNotes":null,"downloadUrl":"https://example.com/","forceUpdate":true,)"
         R"("publishedAt":"2024-05-01"})"},

        {200, release_body("2.0.0", "https://example.com/get", R"(,"releaseNotes":null)"), release("2.0.0")},
        {200, release_body("2.0.0", "https://example.com/get", R"(,"releaseNotes":"")"), release("2.0.0")},
        {200, release_body("2.0.0", "https://example.com/get", R"(,"releaseNotes":" \n\t")"), release("2.0.0")},
        {200, release_body("2.0.0", "https://example.com/get", R"(,"releaseNotes":"  Fixes\n")"),
         release("2.0.0", "https://example.com/get", R"("  Fixes\n")")},

        {200, release_body("2.0.0", "http://example.com/get"), "error: invalid update download link"},
        {200, release_body("2.0.0", "https://user@example.com/get"), "error: invalid update download link"},
        {200, release_body("2.0.0", "https://:secret@example.com/get"), "error: invalid update download link"},
        {200, release_body("2.0.0", "https://exa mple.com/get"), "error: invalid update download link"},
        {200, release_body("2.0.0", "/relative"), "error: invalid update download link"},
        {200, release_body("1.0.0", "http://example.com/get"), "null"},
        {200, release_body("2.0.0", "HTTPS://EXAMPLE.COM:443"), release("2.0.0", "https://example.com/")},
        {200, release_body("2.0.0", "https://example.com:8443/a"), release("2.0.0", "https://example.com:8443/a")},
        {200, release_body("2.0.0", "  https://example.com/get "), release("2.0.0")},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.status, c.body), c.outcome) << c.status << " " << c.body;
}

// A running version with a suffix makes even 9.9.9 no offer. That is a success holding nothing,
// not an error.
TEST(UpdateCheck, ARunningVersionThatDoesNotParseOffersNothing) {
    const auto result = check_update_result(200, release_body("9.9.9"), "1.1.2-dev");
    // The streamed message is only built when the assertion fails, so error() is read only when
    // the result holds one.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value());
}

}  // namespace
}  // namespace kestrovane::desktop
