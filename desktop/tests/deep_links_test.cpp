#include "desktop/deep_links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kestrovane::desktop::deep_link_payload;
using kestrovane::desktop::link_in_arguments;
using kestrovane::desktop::read_deep_link_payload;

TEST(DeepLinks, ALaunchCarriesALinkOnlyAsItsOneArgumentOfTheProgramsScheme) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> link;
    };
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

    const std::vector<std::string> links{"kestrovane://auth?token=\"quoted\"\\", "kestrovane://auth?token=t2"};
    EXPECT_EQ(read_deep_link_payload(deep_link_payload(links)), links);
}

}  // namespace
