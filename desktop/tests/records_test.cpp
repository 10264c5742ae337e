/*
 * Checks the JSON records exchanged with the page and the service. to_json renders AppState,
 * receiver events and update records as compact text, with keys in declaration order and null for
 * absent optionals. The three readers accept an object or an array in declaration order and drop
 * unknown keys. They refuse wrong types, duplicates, missing required fields, wrong array lengths
 * and trailing data with a message ending in line and column. The outcome helper folds a read and
 * its rendering into one string, so successes and failures share a table.
 */
#include "desktop/records.hpp"

#include <gtest/gtest.h>

namespace kestrovane::desktop {
namespace {

using receiver::ReceiverStatus;
using receiver::SessionView;

// A default-constructed AppState gives the same text that get_app_state replies for a stopped
// receiver with nothing configured.
TEST(Records, WrittenCompactInKeyOrderWithNullForAbsentValues) {
    AppState stopped;
    EXPECT_EQ(to_json(stopped),
              R"({"status":"stopped","settings":{"deviceName":"Kestrovane","resolution":"r720p","maxSessions":null,)"
              R"("wallMode":false,"startOnLaunch":true},"sessions":[],"account":{"isLoggedIn":false,"email":null,)"
              R"("name":null,"avatarUrl":null},"version":"1.1.2","platform":"windows","lastError":null,"controlPorts":null})");

    AppState running;
    running.status = ReceiverStatus::Running;
    // The quote, tab and newline must be escaped, while the non-ASCII UTF-8 bytes are written
    // through unescaped.
    running.settings.device_name = "Wohnzimmer \"TV\"\t\xe5\xae\xa2\xe5\x8e\x85\n";
    running.settings.resolution = receiver::Resolution::R4k;
    // The largest 64-bit unsigned value must print as an exact integer, not in floating-point
    // form.
    running.settings.max_sessions = 18446744073709551615u;
    running.settings.wall_mode = true;
    running.sessions = {
        SessionView{"0f8f2c2e-6d2b-4c53-9a59-3c1d2f0e4b7a", "iPhone", "192.168.1.20", protocol::SessionPhase::Streaming, true},
        SessionView{"5b0e1f7c-1111-4a2b-8c3d-0123456789ab", "Mac", "fe80::1", protocol::SessionPhase::Negotiating, false},
    };
    // The empty avatar string is kept as "" and so stays distinct from the null written for the
    // absent name.
    running.account = Account{true, "a@example.com", std::nullopt, ""};
    running.last_error = "mDNS error: gone";  // a status change clears it; the writer shows what it is given
    // The first port is written as airplay and the second as raop.
    running.control_ports = receiver::ControlPorts{47000, 51234};
    EXPECT_EQ(to_json(running),
              R"({"status":"running","settings":{"deviceName":"Wohnzimmer \"TV\"\t)"
              "\xe5\xae\xa2\xe5\x8e\x85"
              R"(\n","resolution":"r4k","maxSessions":18446744073709551615,"wallMode":true,"startOnLaunch":true},)"
              R"("sessions":[{"sessionId":"0f8f2c2e-6d2b-4c53-9a59-3c1d2f0e4b7a","displayName":"iPhone",)"
              R"("clientAddress":"192.168.1.20","phase":"streaming","audioActive":true},)"
              R"({"sessionId":"5b0e1f7c-1111-4a2b-8c3d-0123456789ab","displayName":"Mac","clientAddress":"fe80::1",)"
              R"("phase":"negotiating","audioActive":false}],"account":{"isLoggedIn":true,"email":"a@example.com",)"
              R"("name":null,"avatarUrl":""},"version":"1.1.2","platform":"windows","lastError":"mDNS error: gone",)"
              R"("controlPorts":{"airplay":47000,"raop":51234}})");
}

TEST(Records, EventPayloads) {
    struct Case {
        receiver::ReceiverEvent event;
        std::string json;
    };
    const Case cases[] = {
        {receiver::StatusChanged{ReceiverStatus::Failed}, R"({"type":"statusChanged","payload":"failed"})"},
        {receiver::SessionUpdated{SessionView{"id-1", "iPad", "10.0.0.2", protocol::SessionPhase::Waiting, false}},
         R"({"type":"sessionUpdated","payload":{"sessionId":"id-1","displayName":"iPad","clientAddress":"10.0.0.2",)"
         R"("phase":"waiting","audioActive":false}})"},
        {receiver::SessionRemoved{"id-1"}, R"({"type":"sessionRemoved","payload":{"session_id":"id-1"}})"},
        {receiver::ErrorEvent{"media backend error: \x01"}, R"({"type":"error","payload":{"message":"media backend error: \u0001"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.event), c.json);
}

TEST(Records, LatestVersionWritten) {
    // A nullopt releaseNotes is written as null; the other fields keep their declaration order.
    EXPECT_EQ(to_json(LatestVersionResponse{"v1.2.0", std::nullopt, "https://example.com/", true, "2024-05-01"}),
              R"({"version":"v1.2.0","releaseNotes":null,"downloadUrl":"https://example.com/","forceUpdate":true,)"
              R"("publishedAt":"2024-05-01"})");
}

// Reads the body and gives the record as the page would receive it, or the reader's error.
template <typename Read>
std::string outcome(Read read, const std::string& body) {
    // read returns an expected-like value: either the record or the reader's error text.
    const auto record = read(body);
    // On success the record is written again with to_json, so the string is what the page would
    // get. On failure it is "error: " plus the reader's message.
    return record ? to_json(*record) : "error: " + record.error();
}

// One announcement with all eight fields in declaration order, used as the well-formed member in
// larger bodies.
const std::string full_announcement =
    R"({"id":1,"revision":2,"title":"T","body":"B","actionLabel":"L","actionUrl":"u","publishedAt":"P","expiresAt":"E"})";

// Strings are kept untrimmed (" now "). Input key order does not matter, since output follows
// declaration order. Absent optional fields become null. Unknown keys are dropped whatever they
// hold, and keys are case-sensitive, so "Title" neither fills title nor counts as a duplicate.
TEST(Records, AnnouncementsReadStrictly) {
    struct Case {
        std::string body;
        std::string outcome;
    };
    // Ids are u64. The maximum is accepted, but -1 is an invalid value. 1.5 and 1e2 are refused as
    // floating point even when integral, and 2^64 overflows into floating point. The array form
    // needs exactly eight members, and a ninth is reported as trailing characters. Surrounding
    // whitespace is allowed, but a leading byte-order mark is not. Empty input reports column 0.
    const Case cases[] = {
        {R"({"announcements":[],"serverTime":" now "})", R"({"announcements":[],"serverTime":" now "})"},
        {"{\"serverTime\":\"s\",\"announcements\":[" + full_announcement + "]}",
         "{\"announcements\":[" + full_announcement + "],\"serverTime\":\"s\"}"},
        {R"({"announcements":[{"id":1,"revision":2,"title":"T","body":"B","publishedAt":"P"}],"serverTime":"s"})",
         R"({"announcements":[{"id":1,"revision":2,"title":"T","body":"B","actionLabel":null,"actionUrl":null,)"
         R"("publishedAt":"P","expiresAt":null}],"serverTime":"s"})"},
        // Members with other keys, whatever they hold, are dropped.
        {R"({"v":2,"announcements":[{"id":1,"extra":{"a":[1,{"b":null}],"c":-2.5e9},"revision":2,"title":"T","body":"B",)"
         R"("actionLabel":null,"publishedAt":"P","Id":"x"}],"serverTime":"s","more":[]})",
         R"({"announcements":[{"id":1,"revision":2,"title":"T","body":"B","actionLabel":null,"actionUrl":null,)"
         R"("publishedAt":"P","expiresAt":null}],"serverTime":"s"})"},
        {R"({"announcements":[{"id":18446744073709551615,"revision":0,"title":"","body":"","publishedAt":""}],"serverTime":""})",
         R"({"announcements":[{"id":18446744073709551615,"revision":0,"title":"","body":"","actionLabel":null,)"
         R"("actionUrl":null,"publishedAt":"","expiresAt":null}],"serverTime":""})"},
        // The array form, in declaration order.
        {R"({"announcements":[[1,2,"T","B",null,null,"P",null]],"serverTime":"s"})",
         R"({"announcements":[{"id":1,"revision":2,"title":"T","body":"B","actionLabel":null,"actionUrl":null,)"
         R"("publishedAt":"P","expiresAt":null}],"serverTime":"s"})"},
        {R"([[],"s"])", R"({"announcements":[],"serverTime":"s"})"},
        {"\n {\"announcements\":[],\"serverTime\":\"s\"} \r\n\t", R"({"announcements":[],"serverTime":"s"})"},

        {R"({"announcements":[{"id":-1,"revision":2,"title":"T","body":"B","publishedAt":"P"}],"serverTime":"s"})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 26"},
        {R"({"announcements":[{"id":1.5,"revision":2,"title":"T","body":"B","publishedAt":"P"}],"serverTime":"s"})",
         "error: invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
        {R"({"announcements":[{"id":1e2,"revision":2,"title":"T","body":"B","publishedAt":"P"}],"serverTime":"s"})",
         "error: invalid type: floating point `100.0`, expected u64 at line 1 column 27"},
        {R"({"announcements":[{"id":18446744073709551616,"revision":2}],"serverTime":"s"})",
         "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 44"},
        {R"({"announcements":[{"id":"1","revision":2,"title":"T","body":"B","publishedAt":"P"}],"serverTime":"s"})",
         "error: invalid type: string \"1\", expected u64 at line 1 column 27"},
        {R"({"announcements":[{"id":1,"revision":2,"title":null,"body":"B","publishedAt":"P"}],"serverTime":"s"})",
         "error: invalid type: null, expected a string at line 1 column 51"},
        {R"({"announcements":[{"id":1,"id":1,"revision":2,"title":"T","body":"B","publishedAt":"P"}],"serverTime":"s"})",
         "error: duplicate field `id` at line 1 column 30"},
        {R"({"announcements":[{"id":1,"revision":2,"publishedAt":"P"}],"serverTime":"s"})",
         "error: missing field `title` at line 1 column 57"},
        {R"({"announcements":[{"id":1,"revision":2,"Title":"T","body":"B","publishedAt":"P"}],"serverTime":"s"})",
         "error: missing field `title` at line 1 column 80"},
        {R"({"announcements":[{"id":1,"revision":2,"title":"T","body":"B","publishedAt":"P","actionUrl":7}],"serverTime":"s"})",
         "error: invalid type: integer `7`, expected a string at line 1 column 93"},
        {R"({"announcements":[[1,2,"T","B",null,null,"P"]],"serverTime":"s"})",
         "error: invalid length 7, expected struct Announcement with 8 elements at line 1 column 45"},
        {R"({"announcements":[[1,2,"T","B",null,null,"P",null,null]],"serverTime":"s"})",
         "error: trailing characters at line 1 column 51"},
        {R"({"announcements":{},"serverTime":"s"})", "error: invalid type: map, expected a sequence at line 1 column 17"},
        {R"({"announcements":[null],"serverTime":"s"})",
         "error: invalid type: null, expected struct Announcement at line 1 column 22"},
        {R"({"announcements":[]})", "error: missing field `serverTime` at line 1 column 20"},
        {R"({"announcements":[],"serverTime":null})", "error: invalid type: null, expected a string at line 1 column 37"},
        {"[]", "error: invalid length 0, expected struct AnnouncementsResponse with 2 elements at line 1 column 2"},
        {"null", "error: invalid type: null, expected struct AnnouncementsResponse at line 1 column 4"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{\"announcements\":[],\"serverTime\":\"s\"}", "error: expected value at line 1 column 1"},
        {R"({"announcements":[],"serverTime":"s"} {})", "error: trailing characters at line 1 column 39"},
    };
    // Each case prints its body on failure, so a mismatch can be traced to the input.
    for (const auto& c : cases) EXPECT_EQ(outcome(read_announcements_response, c.body), c.outcome) << c.body;
}

// One bad member among 100 makes the whole read fail, with no partial list. Only the message
// prefix is checked because the column depends on where member 57 sits in the body.
TEST(Records, OneMalformedAnnouncementFailsTheWholeBody) {
    std::string body = R"({"announcements":[)";
    for (int i = 0; i < 100; ++i) {
        if (i > 0) body += ",";
        // Member 57 lacks publishedAt, the first required field the reader misses in it.
        body += i == 57 ? R"({"id":57,"revision":1,"title":"T","body":"B"})" : full_announcement;
    }
    body += R"(],"serverTime":"s"})";
    const auto read = read_announcements_response(body);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with("missing field `publishedAt` at line 1 column ")) << read.error();
}

// version is kept untrimmed. forceUpdate defaults to false when absent, but null or the string
// "true" is refused. releaseNotes and publishedAt may be missing, while version and downloadUrl
// are required. The array form needs all five elements, even the optional ones.
TEST(Records, LatestVersionReadStrictly) {
    struct Case {
        std::string body;
        std::string outcome;
    };
    const Case cases[] = {
        {R"({"version":" 1.2.0 ","downloadUrl":"x"})",
         R"({"version":" 1.2.0 ","releaseNotes":null,"downloadUrl":"x","forceUpdate":false,"publishedAt":null})"},
        {R"({"publishedAt":"p","forceUpdate":true,"downloadUrl":"x","releaseNotes":" n ","version":"1"})",
         R"({"version":"1","releaseNotes":" n ","downloadUrl":"x","forceUpdate":true,"publishedAt":"p"})"},
        {R"(["1",null,"x",false,null])",
         R"({"version":"1","releaseNotes":null,"downloadUrl":"x","forceUpdate":false,"publishedAt":null})"},
        {R"({"version":"1","downloadUrl":"x","forceUpdate":null})",
         "error: invalid type: null, expected a boolean at line 1 column 51"},
        {R"({"version":"1","downloadUrl":"x","forceUpdate":"true"})",
         "error: invalid type: string \"true\", expected a boolean at line 1 column 53"},
        {R"({"downloadUrl":"x"})", "error: missing field `version` at line 1 column 19"},
        {R"({"version":"1"})", "error: missing field `downloadUrl` at line 1 column 15"},
        {R"(["1",null,"x"])", "error: invalid length 3, expected struct LatestVersionResponse with 5 elements at line 1 column 14"},
        {R"(["1",null,"x",true])",
         "error: invalid length 4, expected struct LatestVersionResponse with 5 elements at line 1 column 19"},
        {"null", "error: invalid type: null, expected struct LatestVersionResponse at line 1 column 4"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_latest_version_response, c.body), c.outcome) << c.body;
}

// All three account fields are optional, so "{}" gives a default AccountResponse. An unknown
// "plan" is dropped, a repeated key is refused, and the array form needs three elements. The 0xff
// byte inside a string is refused as an invalid code point.
TEST(Records, AccountResponseReadStrictly) {
    struct Case {
        std::string body;
        // Each case expects either a record compared by value or the exact error text, never both.
        std::optional<AccountResponse> response;
        std::string error;
    };
    const Case cases[] = {
        {R"({"email":"a@example.com","name":"A","avatarUrl":null,"plan":{"tier":1}})",
         AccountResponse{"a@example.com", "A", std::nullopt}, ""},
        {R"({"email":"a@example.com"})", AccountResponse{"a@example.com", std::nullopt, std::nullopt}, ""},
        {"{}", AccountResponse{}, ""},
        {R"(["e",null,"u"])", AccountResponse{"e", std::nullopt, "u"}, ""},
        {R"({"email":5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"name":"a","name":"b"})", std::nullopt, "duplicate field `name` at line 1 column 18"},
        {R"(["e"])", std::nullopt, "invalid length 1, expected struct AccountResponse with 3 elements at line 1 column 5"},
        {"{\"email\":\"\xff\"}", std::nullopt, "invalid unicode code point at line 1 column 12"},
    };
    for (const auto& c : cases) {
        const auto read = read_account_response(c.body);
        // A case with a record must read successfully. The error is streamed as context so an
        // unexpected refusal shows its reason.
        if (c.response) {
            ASSERT_TRUE(read.has_value()) << c.body << ": " << read.error();
            EXPECT_EQ(*read, *c.response) << c.body;
        } else {
            ASSERT_FALSE(read.has_value()) << c.body;
            EXPECT_EQ(read.error(), c.error) << c.body;
        }
    }
}

}  // namespace
}  // namespace kestrovane::desktop
