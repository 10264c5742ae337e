/*
 * Exercises the C interface that creates, finds and destroys sessions by identifier in the
 * process-wide registry, reading the results back through the registry. Each test uses its own
 * identifier and destroys it at the end, because the registry outlives any single test.
 */
#include "native/media/native_media.h"
#include "native/media/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace kestrovane::media {
namespace {

std::shared_ptr<Session> registered(const char* id) { return SessionRegistry::instance().find(id); }

// A null or empty identifier and a null name are refused, and a refused create registers nothing.
// An empty name is still accepted, as the naming test shows.
TEST(NativeMediaInterface, CreateRefusesMissingIdOrName) {
    EXPECT_EQ(native_media_create_session(nullptr, "n", 0), NATIVE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(native_media_create_session("", "n", 0), NATIVE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(native_media_create_session("refused", nullptr, 0), NATIVE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(registered("refused"), nullptr);
}

TEST(NativeMediaInterface, EveryCallOnAnUnknownOrNullIdFindsNoSession) {
    const std::uint8_t byte = 0;
    // The arguments after the identifier barely matter. Each call must answer NO_SESSION, which
    // shows that the lookup comes before any other check.
    const std::function<NativeStatus(const char*)> calls[] = {
        [](const char* id) { return native_media_wait_window(id); },
        [&](const char* id) { return native_media_configure_avc(id, &byte, 1); },
        [&](const char* id) { return native_media_decode_h264(id, &byte, 1, 0, 1); },
        [&](const char* id) { return native_media_decode_aac_eld(id, &byte, 1); },
        [](const char* id) { return native_media_set_volume(id, -10.0); },
        [](const char* id) { return native_media_focus_window(id); },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call("never-created"), NATIVE_STATUS_NO_SESSION);
        // A null identifier counts as an unknown one, not as an invalid argument.
        EXPECT_EQ(call(nullptr), NATIVE_STATUS_NO_SESSION);
    }
}

TEST(NativeMediaInterface, IdsAreComparedByteForByte) {
    ASSERT_EQ(native_media_create_session("case-a", "n", 0), NATIVE_STATUS_OK);
    // Differing only in case is enough to miss, because identifiers are not case-folded.
    EXPECT_EQ(native_media_set_volume("CASE-A", 0.0), NATIVE_STATUS_NO_SESSION);
    EXPECT_EQ(native_media_set_volume("case-a", 0.0), NATIVE_STATUS_OK);
    native_media_destroy_session("case-a");
}

TEST(NativeMediaInterface, CreatingUnderARegisteredIdReplacesAndClosesTheOldSession) {
    ASSERT_EQ(native_media_create_session("replace", "first", 0), NATIVE_STATUS_OK);
    const auto first = registered("replace");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(native_media_set_volume("replace", -20.0), NATIVE_STATUS_OK);

    ASSERT_EQ(native_media_create_session("replace", "second", 1), NATIVE_STATUS_OK);
    const auto second = registered("replace");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // The old session is marked closing while `first` still holds it. The new one takes the new
    // name, and the non-zero third argument shows up as the wall flag.
    EXPECT_TRUE(first->closing);
    EXPECT_FALSE(second->closing);
    EXPECT_EQ(second->name, "second");
    EXPECT_TRUE(second->wall);
    // The new session starts afresh: the old one's volume does not carry over.
    EXPECT_EQ(second->audio_gain(), 1.0);
    native_media_destroy_session("replace");
}

TEST(NativeMediaInterface, DestroyIgnoresUnknownRepeatedAndNullIds) {
    ASSERT_EQ(native_media_create_session("destroy", "n", 0), NATIVE_STATUS_OK);
    const auto session = registered("destroy");
    native_media_destroy_session("destroy");
    EXPECT_TRUE(session->closing);
    EXPECT_EQ(native_media_set_volume("destroy", 0.0), NATIVE_STATUS_NO_SESSION);
    // Destroying again, destroying an identifier never created and destroying null must all return
    // quietly.
    native_media_destroy_session("destroy");
    native_media_destroy_session("never-created");
    native_media_destroy_session(nullptr);
}

TEST(NativeMediaInterface, VolumeSetsTheGainAndIgnoresNonFiniteValues) {
    struct Case {
        double decibels;
        double gain;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Gain is 10^(dB/20), so -20 dB gives 0.1 and -6 dB about 0.501. At -144 dB and below the gain
    // is exactly 0, while -143.9 dB keeps its tiny value. +6 dB is held at 1.0 instead of about
    // 2.0.
    const Case cases[] = {
        {-20.0, 0.1}, {-144.0, 0.0}, {-143.9, std::pow(10.0, -143.9 / 20.0)}, {-200.0, 0.0},
        {6.0, 1.0},   {-6.0, std::pow(10.0, -6.0 / 20.0)},
    };
    ASSERT_EQ(native_media_create_session("volume", "n", 0), NATIVE_STATUS_OK);
    const auto session = registered("volume");
    for (const auto& c : cases) {
        EXPECT_EQ(native_media_set_volume("volume", c.decibels), NATIVE_STATUS_OK);
        EXPECT_DOUBLE_EQ(session->audio_gain(), c.gain) << c.decibels << " dB";
    }
    ASSERT_EQ(native_media_set_volume("volume", -20.0), NATIVE_STATUS_OK);
    for (const double unchanged : {nan, inf, -inf}) {
        EXPECT_EQ(native_media_set_volume("volume", unchanged), NATIVE_STATUS_OK);
        EXPECT_DOUBLE_EQ(session->audio_gain(), 0.1);
    }
    native_media_destroy_session("volume");
}

TEST(NativeMediaInterface, NameAndTitle) {
    struct Case {
        const char* name;
        const char* expected_name;
    };
    // Valid UTF-8 is kept as given, and an empty name stays empty. A name with any malformed
    // sequence is replaced whole by the fallback name, and the title is always the fixed prefix
    // followed by the resulting name.
    const Case cases[] = {
        {"Anna’s iPhone", "Anna’s iPhone"},
        {"", ""},
        {"bad \xC3\x28 bytes", "Kestrovane"},
        {"\xED\xA0\x80", "Kestrovane"},  // an encoded surrogate
        {"\xC0\xAF", "Kestrovane"},      // an overlong form
    };
    for (const auto& c : cases) {
        ASSERT_EQ(native_media_create_session("named", c.name, 0), NATIVE_STATUS_OK);
        const auto session = registered("named");
        EXPECT_EQ(session->name, c.expected_name);
        EXPECT_EQ(session->title, std::string("Kestrovane · ") + c.expected_name);
    }
    native_media_destroy_session("named");
}

TEST(NativeMediaInterface, ArgumentsAreCheckedBeforeAnyDecoding) {
    ASSERT_EQ(native_media_create_session("arguments", "n", 0), NATIVE_STATUS_OK);
    const std::uint8_t byte = 0;
    // H.264 before any configuration.
    EXPECT_EQ(native_media_decode_h264("arguments", &byte, 1, 0, 1), NATIVE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(native_media_configure_avc("arguments", &byte, 0), NATIVE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(native_media_configure_avc("arguments", nullptr, 4), NATIVE_STATUS_INVALID_ARGUMENT);
    // A length of 0x80000000 is refused even with a valid pointer, so the size is checked before
    // anything is read. For AAC-ELD, UINT64_MAX is refused too.
    EXPECT_EQ(native_media_configure_avc("arguments", &byte, 0x80000000ULL), NATIVE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(native_media_decode_aac_eld("arguments", &byte, 0), NATIVE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(native_media_decode_aac_eld("arguments", nullptr, 4), NATIVE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(native_media_decode_aac_eld("arguments", &byte, 0x80000000ULL), NATIVE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(native_media_decode_aac_eld("arguments", &byte, UINT64_MAX), NATIVE_STATUS_INVALID_ARGUMENT);
    native_media_destroy_session("arguments");
}

TEST(NativeMediaInterface, FocusWithoutAWindowAnswersNoWindow) {
    ASSERT_EQ(native_media_create_session("focus", "n", 0), NATIVE_STATUS_OK);
    // A session that never waited for a window has none, so focusing it answers NO_WINDOW rather
    // than NO_SESSION.
    EXPECT_EQ(native_media_focus_window("focus"), NATIVE_STATUS_NO_WINDOW);
    native_media_destroy_session("focus");
}

}  // namespace
}  // namespace kestrovane::media
