// The commands that ask the account and update service, against the fake service.

#include "desktop/records.hpp"
#include "desktop/tests/desktop_harness.hpp"

#include <gtest/gtest.h>

namespace kestrovane::desktop {
namespace {

using testing::DesktopHarness;
using testing::FakeReply;

CommandReply error(std::string text) { return std::unexpected(std::move(text)); }

constexpr std::size_t one_mib = 1'048'576;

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
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].path, "/app/announcements");
        EXPECT_EQ(requests[i].query, cases[i].query);
        EXPECT_EQ(requests[i].header("authorization"), std::nullopt);
    }
}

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
    EXPECT_EQ(d.invoke("get_announcements", {{"locale", nullptr}}),
              error("invalid args `locale` for command `get_announcements`: invalid type: null, expected a string"));
}

}  // namespace
}  // namespace kestrovane::desktop
