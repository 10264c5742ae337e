// Sign-in and the links the page asks the desktop to open.

#include "desktop/service.hpp"
#include "desktop/tests/desktop_harness.hpp"

#include <gtest/gtest.h>

namespace kestrovane::desktop {
namespace {

using testing::DesktopHarness;

// Builds the failing form of a CommandReply, so a reply can be compared with EXPECT_EQ against
// either the success text "null" or an expected error message.
CommandReply error(std::string text) { return std::unexpected(std::move(text)); }

TEST(SignIn, OpensTheServicesSignInPageEachTime) {
    DesktopHarness d;
    // Calling with no arguments and with an explicit JSON null both succeed, and each call opens
    // the page again, so the opener records the same address twice.
    EXPECT_EQ(d.invoke("sign_in"), "null");
    EXPECT_EQ(d.invoke("sign_in", nullptr), "null");
    const std::string page = std::string(service_base_url) + "/auth/google";
    EXPECT_EQ(d.app->opened_urls(), (std::vector<std::string>{page, page}));

    // After fail_open, opening fails and the command's error is the opener's message passed
    // through unchanged.
    d.app->fail_open("no application is registered for https");
    EXPECT_EQ(d.invoke("sign_in"), error("no application is registered for https"));
}

TEST(LinkCommands, OpenOnlyHttpsLinksWithAHostAndNoUserInformationInTheirNormalForm) {
    const struct {
        std::string url;
        std::optional<std::string> opened;  // nothing: refused
    } cases[] = {
        {"HTTPS://Example.COM", "https://example.com/"},
        {"https://example.com:443/notes/../v1.2.0?x=1#top", "https://example.com/v1.2.0?x=1#top"},
        {"  https://example.com/a b\n", "https://example.com/a%20b"},
        {"http://example.com/download", std::nullopt},
        {"https://user@example.com/", std::nullopt},
        {"https://:secret@example.com/", std::nullopt},
        {"/relative/path", std::nullopt},
        {"", std::nullopt},
        {"kestrovane://auth?token=x", std::nullopt},
    };
    // Each command gets a fresh harness, so opened_urls holds only what that command opened; both
    // commands apply the same link rules but refuse with their own text.
    for (const auto& [command, refusal] : {std::pair{"open_update_download", "invalid update download link"},
                                           std::pair{"open_announcement_link", "invalid announcement link"}}) {
        DesktopHarness d;
        std::vector<std::string> expected_opened;
        for (const auto& c : cases) {
            const CommandReply reply = d.invoke(command, {{"url", c.url}});
            // Accepted links are opened in normal form: scheme and host lowercased, port 443 and
            // dot segments dropped, an empty path becomes "/", outer whitespace is trimmed and an
            // inner space becomes %20.
            if (c.opened) {
                EXPECT_EQ(reply, "null") << command << " " << c.url;
                expected_opened.push_back(*c.opened);
            } else {
                EXPECT_EQ(reply, error(refusal)) << command << " " << c.url;
            }
        }
        // Refused links never reach the opener, so the list holds only the accepted links' normal
        // forms, in call order.
        EXPECT_EQ(d.app->opened_urls(), expected_opened) << command;

        // Without a url key the arguments fail to parse before any check of the link, and the
        // message names the command twice.
        EXPECT_EQ(d.invoke(command, nlohmann::json::object()),
                  error(fmt::format("invalid args `url` for command `{0}`: command {0} missing required key url", command)));
        d.app->fail_open("the browser could not be started");
        EXPECT_EQ(d.invoke(command, {{"url", "https://example.com/"}}), error("the browser could not be started"));
    }
}

}  // namespace
}  // namespace kestrovane::desktop
