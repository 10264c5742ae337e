// The sign-in link that the browser hands back, and the account refresh it starts.

#include "desktop/account_store.hpp"
#include "desktop/app_links.hpp"
#include "desktop/tests/desktop_harness.hpp"
#include "receiver/tests/test_support.hpp"

#include <gtest/gtest.h>

namespace kestrovane::desktop {
namespace {

using receiver::testing::read_file;
using testing::DesktopHarness;
using testing::EmittedEvent;
using testing::FakeReply;

// The signed-out form is what storing a new token emits before the refresh answers.
const std::string signed_out_json = R"({"isLoggedIn":false,"email":null,"name":null,"avatarUrl":null})";
// The signed-in form the fake /user/me reply below produces.
const std::string signed_in_json = R"({"isLoggedIn":true,"email":"a@example.com","name":"A","avatarUrl":null})";

// Only the first token parameter counts, percent-decoded with + read as a space. The scheme
// matches in any case, any path is allowed, and an empty token is stored as an empty file.
TEST(AppLinks, ASignInLinkStoresTheFirstTokenDecodedThenRefreshesAndShowsTheWindow) {
    const struct {
        std::string link;
        std::string stored;
    } cases[] = {
        {"kestrovane://auth?token=a%2Bb+c&token=second", "a+b c"},
        {"KESTROVANE://auth?x=1&&token=%E4%BD%A0", "\xe4\xbd\xa0"},
        {"kestrovane://auth/any/path?token=", ""},
    };
    for (const auto& c : cases) {
        // A fresh harness for each case, so the token file, the emitted events and the request log
        // start empty.
        DesktopHarness d;
        auto& service = d.use_service();
        service.reply("/user/me", FakeReply{.body = R"({"email":"a@example.com","name":"A"})"});
        handle_app_url(d.app, c.link);
        // The refresh runs asynchronously and shows the window when it ends, so the test waits for
        // that before it checks the results.
        ASSERT_TRUE(d.app->wait_for_main_window_requests(1)) << c.link;
        EXPECT_EQ(read_file(d.state().auth_path), c.stored) << c.link;
        EXPECT_EQ(std::filesystem::status(d.state().auth_path).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // The stored token signs the account out until the refresh answers.
        EXPECT_EQ(d.app->emitted(), (std::vector<EmittedEvent>{{"account-updated", signed_out_json},
                                                               {"account-updated", signed_in_json}}))
            << c.link;
        ASSERT_EQ(service.requests().size(), 1u);
        // A header value arrives without its trailing white space.
        EXPECT_EQ(service.requests()[0].header("authorization"), c.stored.empty() ? "Bearer" : "Bearer " + c.stored);
    }
}

TEST(AppLinks, AFailedRefreshStillShowsTheWindow) {
    DesktopHarness d;
    auto& service = d.use_service();
    // A 401 signs the account out and deletes the token the link had just stored, but the window
    // is still shown.
    service.reply("/user/me", FakeReply{.status = 401});
    handle_app_url(d.app, "kestrovane://auth?token=refused");
    ASSERT_TRUE(d.app->wait_for_main_window_requests(1));
    EXPECT_FALSE(std::filesystem::exists(d.state().auth_path));
    EXPECT_EQ(d.app->emitted(), (std::vector<EmittedEvent>{{"account-updated", signed_out_json},
                                                           {"account-updated", signed_out_json}}));
}

TEST(AppLinks, EveryOtherLinkAndAnUnstorableTokenChangeNothing) {
    DesktopHarness d;
    auto& service = d.use_service();
    for (const std::string link : {
             "kestrovane://AUTH?token=x",       // the host of this scheme keeps its case
             "kestrovane://auth?tokens=x&Token=y",
             "kestrovane://auth",
             "kestrovane://other?token=x",
             "kestrovane:auth?token=x",          // no host at all
             "https://auth/?token=x",
             "kestrovane-other://auth?token=x",
             "not a link",
             "",
             "kestrovane://auth?token=a%0Ab",  // a token with a control character is refused
             "kestrovane://auth?token=a%7Fb",
         }) {
        // handle_app_url returns before any refresh it starts could finish, hence the pause below.
        handle_app_url(d.app, link);
    }
    // Give a wrongly started refresh the time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // No link may store a file, emit an event, show the window or reach the service.
    EXPECT_FALSE(std::filesystem::exists(d.state().auth_path));
    EXPECT_TRUE(d.app->emitted().empty());
    EXPECT_EQ(d.app->main_window_requests(), 0);
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace kestrovane::desktop
