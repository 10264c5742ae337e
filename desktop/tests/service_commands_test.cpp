// The commands that ask the account and update service, against the fake service.

#include "desktop/account_store.hpp"
#include "desktop/records.hpp"
#include "desktop/tests/desktop_harness.hpp"
#include "desktop/update_check.hpp"
#include "receiver/tests/test_support.hpp"

#include <gtest/gtest.h>

namespace kestrovane::desktop {
namespace {

using receiver::testing::read_file;
using receiver::testing::write_file;
using testing::DesktopHarness;
using testing::EmittedEvent;
using testing::FakeReply;

// Wraps text as the error side of CommandReply, so one EXPECT_EQ compares the whole reply.
CommandReply error(std::string text) { return std::unexpected(std::move(text)); }

// Response size limits in bytes: 1 MiB for announcements and 64 KiB for the update check.
constexpr std::size_t one_mib = 1'048'576;
constexpr std::size_t sixty_four_kib = 65'536;

// The signed-out account as emitted: not logged in, with every optional field null.
const std::string signed_out_json = R"({"isLoggedIn":false,"email":null,"name":null,"avatarUrl":null})";

TEST(CheckForUpdate, AsksWithoutATokenAndRepliesTheNewerReleaseOrNull) {
    DesktopHarness d;
    auto& service = d.use_service();
    const std::string older = R"({"version":"1.1.2","downloadUrl":"https://example.com/get"})";
    // Pads the valid body with spaces to exactly 65,536 bytes; the trailing whitespace keeps it
    // valid JSON.
    const std::string exactly_the_limit = older + std::string(sixty_four_kib - older.size(), ' ');
    const struct {
        FakeReply reply;
        CommandReply outcome;
    } cases[] = {
        {FakeReply{.body = R"({"version":" v1.2.0 ","releaseNotes":"Faster","downloadUrl":"HTTPS://Example.COM:443/a/../get",)"
                           R"("forceUpdate":true,"publishedAt":"2024-05-01","extra":{}})"},
         R"({"version":"v1.2.0","releaseNotes":"Faster","downloadUrl":"https://example.com/get","forceUpdate":true,)"
         R"("publishedAt":"2024-05-01"})"},
        {FakeReply{.body = older}, "null"},
        {FakeReply{.status = 404}, "null"},
        {FakeReply{.body = exactly_the_limit}, "null"},
        {FakeReply{.body = exactly_the_limit, .framing = FakeReply::Framing::Chunked}, "null"},
        {FakeReply{.body = exactly_the_limit + " "}, error("update response exceeds 64 KiB")},
        {FakeReply{.body = exactly_the_limit + " ", .framing = FakeReply::Framing::Chunked},
         error("update response exceeds 64 KiB")},
        // The length is checked before the status: a long 404 fails too.
        {FakeReply{.status = 404, .body = std::string(sixty_four_kib + 1, ' ')}, error("update response exceeds 64 KiB")},
        {FakeReply{.body = older, .declared_length = sixty_four_kib + 1}, error("update response exceeds 64 KiB")},
        {FakeReply{.status = 500, .body = older}, error("update check failed with HTTP 500")},
        {FakeReply{.body = R"({"version":"9.0.0","downloadUrl":"http://example.com/get"})"},
         error("invalid update download link")},
        {FakeReply{.body = "null"}, error(check_update_result(200, "null", app_version).error())},
    };
    for (const auto& c : cases) {
        service.reply("/app/latest", c.reply);
        EXPECT_EQ(d.invoke("check_for_update"), c.outcome) << c.reply.status << " " << c.reply.body.substr(0, 80);
    }
    // Every request, failed ones included, used the same path and query and carried no
    // authorization header.
    for (const auto& request : service.requests()) {
        EXPECT_EQ(request.path, "/app/latest");
        EXPECT_EQ(request.query, "platform=windows&client=webkitgtk");
        EXPECT_EQ(request.header("authorization"), std::nullopt);
    }
    // One request per case shows that failures are not retried.
    EXPECT_EQ(service.requests().size(), std::size(cases));
}

// A harness signed in as the service knows `token`.
struct SignedIn {
    // The token is written with a trailing newline, which the refresh must trim. The service is
    // primed to answer /user/me as a signed-in user.
    SignedIn() : service(d.use_service()) {
        write_file(d.state().auth_path, "secret-token\n");
        service.reply("/user/me", FakeReply{.body = R"({"email":"a@example.com","name":null,"avatarUrl":"https://example.com/a.png"})"});
    }
    // d must be declared before service, because the constructor initialises service from
    // d.use_service().
    DesktopHarness d;
    testing::FakeService& service;
};

// The account reply expected after the primed /user/me answer; the absent name is null.
const std::string signed_in_json =
    R"({"isLoggedIn":true,"email":"a@example.com","name":null,"avatarUrl":"https://example.com/a.png"})";

// "secret-token\n" is sent as "Bearer secret-token" with no query. The account is stored, emitted
// once as account-updated with the same JSON the command replies, and then shown by get_app_state.
TEST(RefreshAccount, PresentsTheTrimmedTokenStoresTheAccountAndEmitsIt) {
    SignedIn s;
    EXPECT_EQ(s.d.invoke("refresh_account"), signed_in_json);
    EXPECT_EQ(s.d.app->emitted(), (std::vector<EmittedEvent>{{"account-updated", signed_in_json}}));
    EXPECT_EQ(s.d.state().account->snapshot(), (Account{true, "a@example.com", std::nullopt, "https://example.com/a.png"}));
    const auto requests = s.service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/user/me");
    EXPECT_EQ(requests[0].query, std::nullopt);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(nlohmann::json::parse(*s.d.invoke("get_app_state"))["account"], nlohmann::json::parse(signed_in_json));
}

// A 401 deletes the token file, stores the signed-out account, emits it as account-updated and
// replies a fixed sign-in-expired message.
TEST(RefreshAccount, ARefusedTokenSignsOutEmitsTheSignedOutAccountAndSaysTheSignInExpired) {
    SignedIn s;
    ASSERT_EQ(s.d.invoke("refresh_account"), signed_in_json);
    s.service.reply("/user/me", FakeReply{.status = 401});
    EXPECT_EQ(s.d.invoke("refresh_account"), error("登录已过期，请重新登录"));
    EXPECT_FALSE(std::filesystem::exists(s.d.state().auth_path));
    EXPECT_EQ(s.d.state().account->snapshot(), Account::signed_out());
    EXPECT_EQ(s.d.app->emitted(), (std::vector<EmittedEvent>{{"account-updated", signed_in_json},
                                                             {"account-updated", signed_out_json}}));
}

// An answer that arrives after the token it was asked with has gone (a sign-out) or been replaced
// (a new sign-in) is not applied, whether it signs in or out: the fetch fails with the store's
// text, the account and the token file stay as the later action left them, and nothing is emitted.
TEST(RefreshAccount, ALateAnswerForATokenNoLongerStoredChangesNothing) {
    // Stalled replies hold the answer until release(), so the test can change the token between
    // request and answer.
    const FakeReply signed_in_reply{.body = R"({"email":"a@example.com","name":null,"avatarUrl":null})",
                                    .stall = FakeReply::Stall::UntilReleased};
    const FakeReply refused_reply{.status = 401, .stall = FakeReply::Stall::UntilReleased};
    const auto sign_out = [](DesktopHarness& d) { ASSERT_EQ(d.invoke("sign_out"), "null"); };
    const auto sign_in_again = [](DesktopHarness& d) {
        ASSERT_TRUE(store_auth_token(*d.state().account, d.state().auth_path, "other-token"));
    };
    const struct {
        std::string name;
        FakeReply answer;
        std::function<void(DesktopHarness&)> meanwhile;
        std::optional<std::string> token_file;
        std::string text;
    } cases[] = {
        {"signed in after a sign-out", signed_in_reply, sign_out, std::nullopt, "请先登录 Kestrovane"},
        {"refused after a sign-out", refused_reply, sign_out, std::nullopt, "请先登录 Kestrovane"},
        {"signed in after another sign-in", signed_in_reply, sign_in_again, "other-token", "登录账户已更改"},
        {"refused after another sign-in", refused_reply, sign_in_again, "other-token", "登录账户已更改"},
    };
    // Each case starts signed in with a fresh harness. Waiting for two requests (the first refresh
    // and the stalled one) ensures the second request went out with the old token before the
    // meanwhile action runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedIn s;
        ASSERT_EQ(s.d.invoke("refresh_account"), signed_in_json);
        const auto events_before = s.d.app->emitted();
        s.service.reply("/user/me", c.answer);

        auto reply = s.d.start("refresh_account");
        ASSERT_TRUE(s.service.wait_for_requests(2));
        c.meanwhile(s.d);
        s.service.release();
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // After a sign-out the store replies the same text as having no token; after a replaced
        // token it replies a distinct text.
        EXPECT_EQ(reply.get(), error(c.text));

        // Both meanwhile actions leave the account signed out, and the late answer does not
        // overwrite it.
        EXPECT_EQ(s.d.state().account->snapshot(), Account::signed_out());
        const auto& path = s.d.state().auth_path;
        // After sign-out the token file is gone; after the new sign-in it holds exactly
        // "other-token".
        EXPECT_EQ(std::filesystem::exists(path) ? std::optional(read_file(path)) : std::nullopt, c.token_file);
        EXPECT_EQ(s.d.app->emitted(), events_before);
    }
}

// A 503 or a 403 replies the HTTP status text with the full URL; unlike a 401, a 403 does not sign
// out. Malformed bodies reply the reader's text. The account and token file stay, and only the
// first refresh's event exists.
TEST(RefreshAccount, OtherFailuresLeaveTheAccountAndEmitNothing) {
    SignedIn s;
    ASSERT_EQ(s.d.invoke("refresh_account"), signed_in_json);
    const std::string base = s.service.base_url();
    const struct {
        FakeReply reply;
        std::string text;
    } cases[] = {
        {FakeReply{.status = 503}, "HTTP status server error (503 Service Unavailable) for url (" + base + "/user/me)"},
        {FakeReply{.status = 403}, "HTTP status client error (403 Forbidden) for url (" + base + "/user/me)"},
        {FakeReply{.body = R"({"email":5})"}, read_account_response(R"({"email":5})").error()},
        {FakeReply{.body = R"({"email":"a@example.com","email":"b@example.com"})"},
         read_account_response(R"({"email":"a@example.com","email":"b@example.com"})").error()},
    };
    for (const auto& c : cases) {
        s.service.reply("/user/me", c.reply);
        EXPECT_EQ(s.d.invoke("refresh_account"), error(c.text)) << c.reply.status << " " << c.reply.body;
    }
    EXPECT_EQ(s.d.state().account->snapshot().email, "a@example.com");
    EXPECT_TRUE(std::filesystem::exists(s.d.state().auth_path));
    EXPECT_EQ(s.d.app->emitted().size(), 1u);
}

// A missing token file, or a directory where it should be, both reply the sign-in-first text and
// send no request.
TEST(RefreshAccount, WithoutAReadableTokenAsksToSignInAndSendsNothing) {
    DesktopHarness d;
    auto& service = d.use_service();
    EXPECT_EQ(d.invoke("refresh_account"), error("请先登录 Kestrovane"));
    std::filesystem::create_directory(d.state().auth_path);
    EXPECT_EQ(d.invoke("refresh_account"), error("请先登录 Kestrovane"));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(d.app->emitted().empty());
}

// A token path that cannot be deleted replies the OS error and keeps the account signed in. A real
// file is deleted and the account is stored as signed out. sign_out never emits an event.
TEST(SignOut, DeletesTheTokenFileAndStoresTheSignedOutAccountWithoutAnEvent) {
    SignedIn s;
    ASSERT_EQ(s.d.invoke("refresh_account"), signed_in_json);
    // A token file that cannot be deleted: the I/O error, and the account as it was.
    std::filesystem::remove(s.d.state().auth_path);
    std::filesystem::create_directory(s.d.state().auth_path);
    EXPECT_EQ(s.d.invoke("sign_out"), error("Is a directory (os error 21)"));
    EXPECT_TRUE(s.d.state().account->snapshot().is_logged_in);

    std::filesystem::remove(s.d.state().auth_path);
    write_file(s.d.state().auth_path, "secret-token");
    EXPECT_EQ(s.d.invoke("sign_out"), "null");
    EXPECT_FALSE(std::filesystem::exists(s.d.state().auth_path));
    EXPECT_EQ(s.d.state().account->snapshot(), Account::signed_out());
    // Signed out already, with no token file: the same.
    EXPECT_EQ(s.d.invoke("sign_out"), "null");
    EXPECT_EQ(s.d.app->emitted().size(), 1u);  // only the refresh's
}

// The locale is trimmed and then form-encoded: the space becomes "+", "&" becomes %26 and "="
// becomes %3D. An empty locale still sends "locale=". The reply is written again compactly, with
// unknown keys dropped, missing optionals as null and members in the order received (9 before 3).
TEST(GetAnnouncements, SendsTheTrimmedLocaleWithoutATokenAndRepliesTheRecordsAsSent) {
    DesktopHarness d;
    auto& service = d.use_service();
    service.reply("/app/announcements",
                  FakeReply{.body = R"({ "serverTime": "2024-05-01T00:00:00Z", "extra": [1, {"a": null}],)"
                                    R"( "announcements": [{"id": 9, "revision": 2, "title": "New", "body": "Text",)"
                                    R"( "publishedAt": "2024-04-30", "Title": "other"},)"
                                    R"( {"id": 3, "revision": 0, "title": "Old", "body": "", "actionLabel": "Go",)"
                                    R"( "actionUrl": "https://example.com/", "publishedAt": "p", "expiresAt": "e"}]})"});
    const struct {
        std::string locale;
        std::string query;
    } cases[] = {
        {" zh-CN\t", "platform=windows&client=webkitgtk&locale=zh-CN"},
        {"", "platform=windows&client=webkitgtk&locale="},
        {"en GB&x=1", "platform=windows&client=webkitgtk&locale=en+GB%26x%3D1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.invoke("get_announcements", {{"locale", c.locale}}),
                  R"({"announcements":[{"id":9,"revision":2,"title":"New","body":"Text","actionLabel":null,)"
                  R"("actionUrl":null,"publishedAt":"2024-04-30","expiresAt":null},{"id":3,"revision":0,"title":"Old",)"
                  R"("body":"","actionLabel":"Go","actionUrl":"https://example.com/","publishedAt":"p","expiresAt":"e"}],)"
                  R"("serverTime":"2024-05-01T00:00:00Z"})");
    }
    // One GET per invoke, recorded in call order, so request i matches case i.
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].path, "/app/announcements");
        EXPECT_EQ(requests[i].query, cases[i].query);
        EXPECT_EQ(requests[i].header("authorization"), std::nullopt);
    }
}

// The 1 MiB limit behaves like the update limit, for both framings and for declared lengths.
// Unlike check_for_update, a 404 here is an error; status errors name the full URL with its query.
// An incomplete body replies the reader's text.
TEST(GetAnnouncements, RefusesAFailedStatusAnOverlongBodyAndABodyThatIsNotTheRecord) {
    DesktopHarness d;
    auto& service = d.use_service();
    const std::string valid = R"({"announcements":[],"serverTime":"t"})";
    const std::string exactly_the_limit = valid + std::string(one_mib - valid.size(), ' ');
    const std::string incomplete = R"({"announcements":[]})";
    const struct {
        FakeReply reply;
        CommandReply outcome;
    } cases[] = {
        {FakeReply{.body = exactly_the_limit}, valid},
        {FakeReply{.body = exactly_the_limit, .framing = FakeReply::Framing::Chunked}, valid},
        {FakeReply{.body = exactly_the_limit + " "}, error("announcement response exceeds 1 MiB")},
        {FakeReply{.body = exactly_the_limit + " ", .framing = FakeReply::Framing::Chunked},
         error("announcement response exceeds 1 MiB")},
        {FakeReply{.body = valid, .declared_length = one_mib + 1}, error("announcement response exceeds 1 MiB")},
        {FakeReply{.body = incomplete}, error(read_announcements_response(incomplete).error())},
        {FakeReply{.status = 503, .body = valid},
         error("HTTP status server error (503 Service Unavailable) for url (" + service.base_url() +
               "/app/announcements?platform=windows&client=webkitgtk&locale=en)")},
        {FakeReply{.status = 404}, error("HTTP status client error (404 Not Found) for url (" + service.base_url() +
                                         "/app/announcements?platform=windows&client=webkitgtk&locale=en)")},
    };
    for (const auto& c : cases) {
        service.reply("/app/announcements", c.reply);
        EXPECT_EQ(d.invoke("get_announcements", {{"locale", "en"}}), c.outcome)
            << c.reply.status << " " << c.reply.body.size() << " bytes";
    }
    // A null locale is refused as an argument error rather than sent as an empty value.
    EXPECT_EQ(d.invoke("get_announcements", {{"locale", nullptr}}),
              error("invalid args `locale` for command `get_announcements`: invalid type: null, expected a string"));
}

}  // namespace
}  // namespace kestrovane::desktop
