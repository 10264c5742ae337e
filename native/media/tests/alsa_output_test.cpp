// Audio end to end through ALSA: the file plugin records what the session plays.

#include "fixtures.hpp"
#include "native/media/aac_eld_decoder.hpp"
#include "native/media/audio_output.hpp"
#include "native/media/native_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovane::media {
namespace {

using testing::read_records;

class AlsaFileOutput : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrovane-alsa-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ / "out.raw";
        setenv("KESTROVANE_AUDIO_DEVICE", ("file:'" + path_.string() + "',raw").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KESTROVANE_AUDIO_DEVICE");
        std::filesystem::remove_all(dir_);
    }

    std::vector<std::int16_t> recorded() const {
        std::ifstream in(path_, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

    std::filesystem::path dir_;
    std::filesystem::path path_;
};

TEST_F(AlsaFileOutput, TheDeviceReceivesTheDecodedToneAtTheRequestedVolume) {
    const auto frames = read_records("aac-eld-44100-stereo-480.frames", 2);
    AacEldDecoder decoder;
    std::vector<std::int16_t> expected, block;
    for (const auto& frame : frames) {
        ASSERT_EQ(decoder.decode_packet(frame.data(), frame.size(), block), NATIVE_STATUS_OK);
        expected.insert(expected.end(), block.begin(), block.end());
    }
    apply_gain(expected, 0.1);

    ASSERT_EQ(native_media_create_session("alsa", "n", 0), NATIVE_STATUS_OK);
    ASSERT_EQ(native_media_set_volume("alsa", -20.0), NATIVE_STATUS_OK);
    for (const auto& frame : frames) {
        ASSERT_EQ(native_media_decode_aac_eld("alsa", frame.data(), frame.size()), NATIVE_STATUS_OK);
    }
    native_media_destroy_session("alsa");  // closes the device, which completes the file

    const auto written = recorded();
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(AlsaFileOutput, AMissingDeviceFailsEveryBlockAndIsReportedOnceThroughTheLog) {
    // Fails through the same chain of configuration errors as "default" on a machine without a
    // sound card: libasound has eight lines to say about each attempt.
    setenv("KESTROVANE_AUDIO_DEVICE", "sysdefault:CARD=KestrovaneNoCard", 1);
    const auto records = read_records("aac-eld-44100-stereo-480.frames", 2);
    const std::span frames(records.data(), 4);
    ASSERT_EQ(native_media_create_session("alsa-missing", "n", 0), NATIVE_STATUS_OK);

    std::vector<NativeStatus> statuses;
    ::testing::internal::CaptureStderr();
    statuses.push_back(native_media_decode_aac_eld("alsa-missing", frames[0].data(), frames[0].size()));
    const std::string first = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 1; i < frames.size(); ++i) {
        statuses.push_back(native_media_decode_aac_eld("alsa-missing", frames[i].data(), frames[i].size()));
    }
    const std::string later = ::testing::internal::GetCapturedStderr();
    native_media_destroy_session("alsa-missing");

    EXPECT_EQ(statuses, std::vector<NativeStatus>(frames.size(), NATIVE_STATUS_AUDIO_OUTPUT_FAILURE));
    const auto lines = lines_of(first);
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("Kestrovane media: ")) << line;
    EXPECT_EQ(std::ranges::count(lines, "Kestrovane media: audio output device \"sysdefault:CARD=KestrovaneNoCard\" "
                                        "could not be opened: No such device"),
              1);
    // libasound's own account of the failure, in its own words.
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [](const std::string& line) {
                                        return line.starts_with("Kestrovane media: ALSA lib ") &&
                                               line.ends_with("Unknown PCM sysdefault:CARD=KestrovaneNoCard");
                                    }),
              1);
    // The blocks after the first are part of the same run of failures.
    EXPECT_EQ(later, "");
}

TEST_F(AlsaFileOutput, LibasoundsErrorsReachTheLogAndItsDebugMessagesDoNot) {
    // libasound's default prints its debug messages only under LIBASOUND_DEBUG.
    unsetenv("LIBASOUND_DEBUG");
    struct Case {
        const char* device;
        std::unique_ptr<PcmDevice> (*open)();
        std::vector<std::string> line_ends;  // one a line logged, in order
    };
    const Case cases[] = {
        // Every call fails with "PCM not set up", said on libasound's debug channel, the one that
        // on a sound card also tells of a delay query failed in an underrun.
        {"null", open_alsa_device_not_set_up, {}},
        // A full disk fails the file plugin's write once a block outgrows the device's buffer, an
        // error that libasound reports.
        {"file:'/dev/full',raw",
         [] { return open_alsa_device(true); },
         {"/dev/full write failed, file data may be corrupt: No space left on device"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        setenv("KESTROVANE_AUDIO_DEVICE", c.device, 1);
        std::vector<std::int16_t> block(kOutputChannels * kOutputRate);  // a second
        ::testing::internal::CaptureStderr();
        auto device = c.open();
        const bool opened = device != nullptr;
        bool written = false;
        std::uint64_t pending = 1;
        if (opened) {
            written = device->write(block);
            pending = device->pending_frames();
            device->drop();
            device.reset();  // closes it
        }
        const std::string logged = ::testing::internal::GetCapturedStderr();

        ASSERT_TRUE(opened) << logged;
        EXPECT_FALSE(written);  // one was never set up, the other's file is full
        // A failed delay query counts as all played, and the file plugin's slave, null, plays at once.
        EXPECT_EQ(pending, 0u);
        const auto lines = lines_of(logged);
        ASSERT_EQ(lines.size(), c.line_ends.size()) << logged;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with("Kestrovane media: ALSA lib ") && lines[i].ends_with(c.line_ends[i]))
                << lines[i];
        }
    }
}

}  // namespace
}  // namespace kestrovane::media
