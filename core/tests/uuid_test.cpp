/*
 * Checks that both UUID texts are lower case, with the version digit 4 and a variant digit from 8
 * to b in place, and that two calls give different texts.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>

TEST(Uuid, TextsAreVersion4InBothForms) {
    const std::regex hyphenated("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    // The simple form is the hyphenated one without its hyphens, so the fixed digits sit at
    // offsets 12 and 16.
    const std::regex simple("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
    const std::string a = kestrovane::uuid::v4_hyphenated();
    EXPECT_TRUE(std::regex_match(a, hyphenated)) << a;
    EXPECT_TRUE(std::regex_match(kestrovane::uuid::v4_simple(), simple));
    EXPECT_NE(a, kestrovane::uuid::v4_hyphenated());
}
