/*
 * Tests ReceiverConfig: its default values, the device-name rule checked both through
 * device_name_is_valid and through validate, and the display sizes and names of the resolutions.
 */
#include "receiver/config.hpp"

#include <gtest/gtest.h>

namespace kestrovane::receiver {
namespace {

TEST(ReceiverConfig, DefaultsAreTheDocumentedOnes) {
    const ReceiverConfig config;
    EXPECT_EQ(config.device_name, "Kestrovane");
    EXPECT_EQ(resolution_name(config.resolution), "r720p");
    EXPECT_FALSE(config.max_sessions.has_value());
    EXPECT_FALSE(config.wall_mode);
    EXPECT_TRUE(config.start_on_launch);
    // The defaults must pass their own validation.
    EXPECT_TRUE(config.validate().has_value());
}

TEST(ReceiverConfig, DeviceNameRule) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The 50-byte limit counts bytes of the trimmed name, so the padded case passes and the é case
    // is 27 bytes; trailing tabs are trimmed but an inner tab is refused; C0, DEL and C1 controls
    // are refused, U+00A0 is not.
    const Case cases[] = {
        {std::string(50, 'a'), true},
        {std::string(51, 'a'), false},
        {"  " + std::string(50, 'a') + "\t", true},  // the rule looks at the trimmed name
        {std::string(25, '\xc3') , false},            // not UTF-8
        {std::string(25, 'x') + "\xc3\xa9", true},    // 27 bytes with an é
        {"", false},
        {"     ", false},
        {"\xe2\x80\x83", false},                      // only an em space (white space)
        {"  Living Room  ", true},
        {"Living\tRoom", false},
        {"Living\xc2\x85Room", false},                // U+0085
        {"Living\xc2\xa0Room", true},                 // U+00A0 is not a control character
        {"Living\x7fRoom", false},
        {"Living\xc2\x9fRoom", false},                // U+009F
    };
    for (const auto& c : cases) {
        ReceiverConfig config;
        config.device_name = c.name;
        // The free function and validate must agree on every case.
        EXPECT_EQ(device_name_is_valid(c.name), c.valid) << c.name;
        if (c.valid) {
            EXPECT_TRUE(config.validate().has_value()) << c.name;
        } else {
            // Every broken rule yields this same message.
            EXPECT_EQ(config.validate().error(), "device name must contain 1 to 50 UTF-8 bytes and no control characters");
        }
    }
}

TEST(ReceiverConfig, ResolutionSizes) {
    EXPECT_EQ(display_size(Resolution::R720p).width, 1280);
    EXPECT_EQ(display_size(Resolution::R1080p).height, 1080);
    EXPECT_EQ(display_size(Resolution::R2k).width, 2560);
    EXPECT_EQ(display_size(Resolution::R4k).height, 2160);
    EXPECT_EQ(resolution_name(Resolution::R4k), "r4k");
}

}  // namespace
}  // namespace kestrovane::receiver
