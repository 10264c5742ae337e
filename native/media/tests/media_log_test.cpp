/*
 * Checks that, once an H.264 decoder has been configured, text written through FFmpeg's av_log
 * reaches standard error as whole lines of the module's log. Each case runs its writes under
 * stderr capture and compares the exact text.
 */
#include "fixtures.hpp"
#include "native/media/h264_decoder.hpp"
#include "native/media/media_log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace kestrovane::media {
namespace {

// What reaches standard error while `write` runs.
std::string captured(const std::function<void()>& write) {
    ::testing::internal::CaptureStderr();
    // Capture starts before the writes and is read back right after them, so the result holds only
    // what these writes produced.
    write();
    return ::testing::internal::GetCapturedStderr();
}

TEST(MediaLog, FfmpegMessagesBecomeLinesOfTheModulesLog) {
    // Opening a decoder routes FFmpeg's messages.
    const testing::Bytes avcc = testing::read_fixture("h264-1280x720.avcc");
    // The decoder stays alive for the whole loop; if configure fails, the assertion stops the test
    // before any case runs.
    H264Decoder decoder;
    ASSERT_EQ(decoder.configure(avcc.data(), avcc.size()), NATIVE_STATUS_OK);

    struct Case {
        const char* name;
        std::function<void()> write;
        std::string expected;
    };
    const Case cases[] = {
        {"a whole line", [] { av_log(nullptr, AV_LOG_ERROR, "frame %d lost\n", 7); },
         "Kestrovane media: frame 7 lost\n"},
        {"a line in pieces",
         [] {
             // Neither piece may appear alone: the first is held until the second ends the line,
             // so both come out as one prefixed line.
             av_log(nullptr, AV_LOG_WARNING, "first ");
             av_log(nullptr, AV_LOG_WARNING, "second\n");
         },
         "Kestrovane media: first second\n"},
        {"two lines in one message", [] { av_log(nullptr, AV_LOG_ERROR, "one\ntwo\n"); },
         "Kestrovane media: one\nKestrovane media: two\n"},
        {"control characters", [] { av_log(nullptr, AV_LOG_ERROR, "a\x1b[31mb\rc\td\n"); },
         "Kestrovane media: a?[31mb?c\td\n"},
        {"a long line", [] { av_log(nullptr, AV_LOG_ERROR, "%s\n", std::string(1000, 'x').c_str()); },
         "Kestrovane media: " + std::string(1000, 'x') + "\n"},
        {"below FFmpeg's level", [] { av_log(nullptr, AV_LOG_DEBUG, "hidden\n"); }, ""},
    };
    // The case name goes into the failure message so that a mismatch tells which case broke.
    for (const auto& c : cases) EXPECT_EQ(captured(c.write), c.expected) << c.name;
}

}  // namespace
}  // namespace kestrovane::media
