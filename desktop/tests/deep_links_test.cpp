/*
 * Tests of deep links: which launch argument lists carry a link, how a JSON list of URLs is read
 * whole or not at all, and how the running instance answers a later launch or such a list. When a
 * launch or list carries a link, the running instance stores the token, emits a signed-out update,
 * refreshes the account and shows the main window. Small helpers read the stored token and count
 * those updates. Waits poll or block because the sign-in work ends on other threads.
 */
#include "desktop/deep_links.hpp"

#include "desktop/tests/desktop_harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrovane::desktop::deep_link_payload;
using kestrovane::desktop::handle_second_instance;
using kestrovane::desktop::on_deep_link_urls;
using kestrovane::desktop::testing::DesktopHarness;
using kestrovane::desktop::testing::EmittedEvent;
using kestrovane::desktop::link_in_arguments;
using kestrovane::desktop::read_deep_link_payload;

TEST(DeepLinks, ALaunchCarriesALinkOnlyAsItsOneArgumentOfTheProgramsScheme) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> link;
    };
    // A link counts only as the second of exactly two arguments. Its scheme is lowercased, its
    // host keeps its case and surrounding white space is trimmed. A third argument, a link as the
    // first argument, or another scheme gives none.
    const Case cases[] = {
        {{"/usr/bin/kestrovane", "kestrovane://auth?token=a%2Bb+c"}, "kestrovane://auth?token=a%2Bb+c"},
        {{"/usr/bin/kestrovane", "KESTROVANE://auth?token=t"}, "kestrovane://auth?token=t"},
        {{"/usr/bin/kestrovane", "  kestrovane://AUTH?token=t\n"}, "kestrovane://AUTH?token=t"},
        {{"/usr/bin/kestrovane"}, std::nullopt},
        {{}, std::nullopt},
        {{"/usr/bin/kestrovane", "kestrovane://auth?token=t", "--verbose"}, std::nullopt},
        {{"/usr/bin/kestrovane", "https://api.kestrovane.app/auth?token=t"}, std::nullopt},
        {{"/usr/bin/kestrovane", "kestrovane-other://auth?token=t"}, std::nullopt},
        {{"/usr/bin/kestrovane", "kestrovane"}, std::nullopt},
        {{"/usr/bin/kestrovane", ""}, std::nullopt},
        {{"kestrovane://auth?token=t"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(link_in_arguments(c.arguments), c.link) << (c.arguments.size() > 1 ? c.arguments[1] : "(none)");
    }
}

TEST(DeepLinks, ThePayloadIsTakenWholeOrNotAtAll) {
    struct Case {
        std::string payload;
        std::optional<std::vector<std::string>> urls;
    };
    // Any element that is not a URL or not a string, a non-array, or broken JSON rejects the whole
    // payload; an empty array gives an empty list.
    const Case cases[] = {
        {R"(["kestrovane://auth?token=t1"])", std::vector<std::string>{"kestrovane://auth?token=t1"}},
        {R"(["kestrovane://auth?token=t1","https://example.test/"])",
         std::vector<std::string>{"kestrovane://auth?token=t1", "https://example.test/"}},
        {"[]", std::vector<std::string>{}},
        {R"(["kestrovane://auth?token=t1","not a url"])", std::nullopt},
        {R"(["kestrovane://auth?token=t1",1])", std::nullopt},
        {R"("kestrovane://auth?token=t1")", std::nullopt},
        {R"({"url":"kestrovane://auth?token=t1"})", std::nullopt},
        {R"(["kestrovane://auth?token=t1")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_deep_link_payload(c.payload), c.urls) << c.payload;

    // The round trip shows that deep_link_payload escapes quotes and backslashes as JSON.
    const std::vector<std::string> links{"kestrovane://auth?token=\"quoted\"\\", "kestrovane://auth?token=t2"};
    EXPECT_EQ(read_deep_link_payload(deep_link_payload(links)), links);
}

constexpr const char* signed_out = R"({"isLoggedIn":false,"email":null,"name":null,"avatarUrl":null})";

// No value when the file cannot be opened, so a missing file differs from an empty token.
std::optional<std::string> stored_token(const DesktopHarness& desktop) {
    std::ifstream in(desktop.state().auth_path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts signed-out updates; storing each token emits one.
std::size_t account_updates(const std::vector<EmittedEvent>& events) {
    std::size_t count = 0;
    for (const auto& e : events) count += e.event == "account-updated" && e.payload == signed_out;
    return count;
}

// The account refresh that a sign-in starts shows the main window when it ends.
bool wait_for_main_window_requests(const DesktopHarness& desktop, int count) {
    // Polls every 10 ms for up to 10 s. It succeeds only on an exact count, so extra window
    // requests fail the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (desktop.app->main_window_requests() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return desktop.app->main_window_requests() == count;
}

// The running instance's side of a later launch: the link, if the launch carries one, signs in
// (the token stored, the page told, the account fetched, then the window shown once more), and
// the main window comes forward in any case.
TEST(DeepLinks, ALaterLaunchSignsInWithItsLinkAndShowsTheMainWindow) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> token;
    };
    // A link gives two window requests, one from the launch itself and one when the refresh ends.
    // Without a usable link there is one request and no event. A repeated token keeps the first,
    // and an uppercase host or two links count as no link.
    const Case cases[] = {
        {{"/usr/bin/kestrovane", "kestrovane://auth?token=a%2Bb+c"}, "a+b c"},
        {{"/usr/bin/kestrovane", "KESTROVANE://auth?token=t&token=second"}, "t"},
        {{"/usr/bin/kestrovane"}, std::nullopt},
        {{"/usr/bin/kestrovane", "kestrovane://auth?token=t", "kestrovane://auth?token=u"}, std::nullopt},
        {{"/usr/bin/kestrovane", "kestrovane://AUTH?token=t"}, std::nullopt},
        {{"/usr/bin/kestrovane", "kestrovane://auth?other=t"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string name = c.arguments.size() > 1 ? c.arguments[1] : "(no link)";
        DesktopHarness desktop;
        desktop.use_service();
        handle_second_instance(desktop.app, {c.arguments, "/home/u"});
        if (c.token) {
            EXPECT_TRUE(desktop.app->wait_for_events([](const auto& events) { return account_updates(events) == 1; }))
                << name;
            EXPECT_TRUE(wait_for_main_window_requests(desktop, 2)) << name;
        } else {
            EXPECT_TRUE(desktop.app->emitted().empty()) << name;
            EXPECT_EQ(desktop.app->main_window_requests(), 1) << name;
        }
        EXPECT_EQ(stored_token(desktop), c.token) << name;
    }
}

TEST(DeepLinks, ANewUrlPayloadIsHandledInOrderOrIgnoredWhole) {
    DesktopHarness desktop;
    desktop.use_service();
    // One bad URL rejects the whole list, so t1 is not stored.
    on_deep_link_urls(desktop.app, R"(["kestrovane://auth?token=t1","not a url"])");
    EXPECT_EQ(stored_token(desktop), std::nullopt);
    EXPECT_TRUE(desktop.app->emitted().empty());

    // The links are handled in order, so t2 overwrites t1. Each one emits an update, and each
    // refresh shows the window once.
    on_deep_link_urls(desktop.app, R"(["kestrovane://auth?token=t1","kestrovane://auth?token=t2"])");
    EXPECT_TRUE(desktop.app->wait_for_events([](const auto& events) { return account_updates(events) == 2; }));
    EXPECT_EQ(stored_token(desktop), "t2");
    EXPECT_TRUE(wait_for_main_window_requests(desktop, 2));
}

}  // namespace
