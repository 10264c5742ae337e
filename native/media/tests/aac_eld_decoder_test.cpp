/*
 * Checks the AAC-ELD decoder against a recorded 44,100 Hz stereo fixture, the session's audio path
 * through a fake PCM device, argument refusal, and the Resampler's conversion of generated sine
 * frames to 44,100 Hz stereo. Tone levels are measured with a Goertzel filter over one channel of
 * interleaved samples, and the resampler tests also count how often the conversion is rebuilt.
 */
#include "fake_pcm_device.hpp"
#include "fixtures.hpp"
#include "native/media/aac_eld_decoder.hpp"
#include "native/media/session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace kestrovane::media {
namespace {

using testing::FakeDeviceState;
using testing::fake_opener;
using testing::read_records;

// Amplitude of the `frequency` component of one channel of interleaved stereo samples.
double tone_amplitude(const std::vector<std::int16_t>& interleaved, int channel, double frequency, int rate) {
    // Goertzel coefficient 2·cos(2πf/rate); for 440 Hz at 44,100 Hz it is about 1.996.
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
    double s1 = 0, s2 = 0;
    std::size_t n = 0;
    // Stepping by 2 from `channel` visits one channel of the interleaved pairs, and n counts the
    // samples visited.
    for (std::size_t i = channel; i < interleaved.size(); i += 2, ++n) {
        const double s0 = interleaved[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The final state's magnitude, scaled by 2/n, approximates the peak amplitude of a sine at
    // that frequency.
    return 2.0 * std::sqrt(s1 * s1 + s2 * s2 - coefficient * s1 * s2) / static_cast<double>(n);
}

std::vector<std::int16_t> decode_fixture() {
    AacEldDecoder decoder;
    std::vector<std::int16_t> all, block;
    for (const auto& frame : read_records("aac-eld-44100-stereo-480.frames", 2)) {
        EXPECT_EQ(decoder.decode_packet(frame.data(), frame.size(), block), NATIVE_STATUS_OK);
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

TEST(AacEldDecoding, TheFixtureDecodesToItsTwoTones) {
    const auto samples = decode_fixture();
    // 96,000 pairs of 480 each are 200 packets, about 2.18 s at 44,100 Hz.
    ASSERT_EQ(samples.size(), 96000u * 2);  // 200 frames of 480 sample pairs
    // Leave out the decoder's start-up.
    const std::vector<std::int16_t> steady(samples.begin() + 4800 * 2, samples.end());
    const double expected = 8000.0;
    EXPECT_NEAR(tone_amplitude(steady, 0, 440, 44100), expected, expected * 0.05);
    EXPECT_NEAR(tone_amplitude(steady, 1, 660, 44100), expected, expected * 0.05);
    // Crosstalk: each tone must stay below 160 on the other channel.
    EXPECT_LT(tone_amplitude(steady, 0, 660, 44100), expected * 0.02);
    EXPECT_LT(tone_amplitude(steady, 1, 440, 44100), expected * 0.02);
}

TEST(AacEldDecoding, TheSessionPlaysTheDecodedSamplesAtItsVolume) {
    const auto decoded = decode_fixture();
    auto state = std::make_shared<FakeDeviceState>();
    state->plays_everything = true;
    const auto session = Session::create("aac", "n", false, fake_opener(state));
    // -6 dB becomes the linear gain 10^(-6/20), about 0.501, applied identically to the reference
    // below.
    ASSERT_EQ(session->set_volume(-6.0), NATIVE_STATUS_OK);
    for (const auto& frame : read_records("aac-eld-44100-stereo-480.frames", 2)) {
        ASSERT_EQ(session->decode_aac_eld(frame.data(), frame.size()), NATIVE_STATUS_OK);
    }
    auto expected = decoded;
    apply_gain(expected, std::pow(10.0, -6.0 / 20.0));
    // Exact equality requires the session's gain to match apply_gain sample for sample, and opens
    // == 1 shows the device is opened once for all blocks.
    EXPECT_TRUE(state->written == expected);
    EXPECT_EQ(state->opens, 1);
}

TEST(AacEldDecoding, ArgumentsAreRefused) {
    AacEldDecoder decoder;
    std::vector<std::int16_t> samples = {1, 2};
    const std::uint8_t byte = 0;
    EXPECT_EQ(decoder.decode_packet(nullptr, 4, samples), NATIVE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(decoder.decode_packet(&byte, 0, samples), NATIVE_STATUS_INVALID_ARGUMENT);
    // A length of 2^31 is refused although the pointer is non-null.
    EXPECT_EQ(decoder.decode_packet(&byte, 0x80000000ULL, samples), NATIVE_STATUS_INVALID_ARGUMENT);
}

// A frame holding a sine of `frequency` on every channel.
struct FrameSpec {
    AVSampleFormat format;
    int rate;
    int channels;  // 0: no channel layout at all (the buffers are stereo)
    double frequency;
};

AVFrame* make_frame(const FrameSpec& spec, int samples, int offset) {
    AVFrame* frame = av_frame_alloc();
    frame->format = spec.format;
    frame->sample_rate = spec.rate;
    frame->nb_samples = samples;
    // With no channel count, a default stereo layout is still set so av_frame_get_buffer allocates
    // stereo buffers; it is cleared again once they are filled.
    av_channel_layout_default(&frame->ch_layout, spec.channels == 0 ? 2 : spec.channels);
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    const int channels = frame->ch_layout.nb_channels;
    const int rate = spec.rate >= 1 ? spec.rate : 44100;
    const bool planar = av_sample_fmt_is_planar(spec.format);
    for (int i = 0; i < samples; ++i) {
        // A quarter of full scale; adding `offset` continues the phase, so successive frames form
        // one unbroken sine.
        const double value = 0.25 * std::sin(2.0 * std::numbers::pi * spec.frequency * (offset + i) / rate);
        for (int c = 0; c < channels; ++c) {
            const int plane = planar ? c : 0;
            // Packed formats interleave channels: with stereo, sample 3 of the right channel sits
            // at index 7.
            const int index = planar ? i : i * channels + c;
            if (spec.format == AV_SAMPLE_FMT_FLTP || spec.format == AV_SAMPLE_FMT_FLT) {
                reinterpret_cast<float*>(frame->extended_data[plane])[index] = static_cast<float>(value);
            } else {
                // Integer formats scale by 32767, so the peak is about 8,192.
                reinterpret_cast<std::int16_t*>(frame->extended_data[plane])[index] =
                    static_cast<std::int16_t>(value * 32767);
            }
        }
    }
    if (spec.channels == 0) av_channel_layout_uninit(&frame->ch_layout);
    return frame;
}

TEST(Resampling, AnyInputBecomes44100HzStereo) {
    const FrameSpec cases[] = {
        {AV_SAMPLE_FMT_FLTP, 48000, 2, 1000},
        {AV_SAMPLE_FMT_FLT, 22050, 1, 500},  // mono goes to both sides at -3 dB
        {AV_SAMPLE_FMT_S16, 0, 2, 1000},      // no rate: taken as 44,100 Hz
        {AV_SAMPLE_FMT_S16P, 44100, 0, 1000},  // no layout: taken as stereo
    };
    for (const auto& spec : cases) {
        Resampler resampler;
        std::vector<std::int16_t> out;
        const int rate = spec.rate >= 1 ? spec.rate : 44100;
        const int frames = 50, per_frame = 480;
        for (int f = 0; f < frames; ++f) {
            AVFrame* frame = make_frame(spec, per_frame, f * per_frame);
            ASSERT_EQ(resampler.convert(*frame, out), NATIVE_STATUS_OK);
            av_frame_free(&frame);
        }
        // At 22,050 Hz, 24,000 samples last about 1.09 s, giving about 48,000 pairs at 44,100 Hz;
        // at 48,000 Hz they give about 22,050.
        const double seconds = double(frames * per_frame) / rate;
        const double expected_pairs = seconds * 44100;
        SCOPED_TRACE(::testing::Message() << av_get_sample_fmt_name(spec.format) << " " << spec.rate << " Hz "
                                          << spec.channels << " channels");
        EXPECT_NEAR(out.size() / 2.0, expected_pairs, 64);  // the resampling filter keeps a few back
        // Fifty frames of one unchanging format need a single build.
        EXPECT_EQ(resampler.builds(), 1);
        // Mono is expected at 0.25·32767·0.707, about 5,792, on each side; the other cases at
        // about 8,192.
        const double level = 0.25 * 32767 * (spec.channels == 1 ? std::numbers::sqrt2 / 2 : 1.0);
        for (int channel = 0; channel < 2; ++channel) {
            EXPECT_NEAR(tone_amplitude(out, channel, spec.frequency, 44100), level, level * 0.05);
        }
    }
}

TEST(Resampling, AChangeOfInputRebuildsTheConversion) {
    Resampler resampler;
    std::vector<std::int16_t> out;
    const FrameSpec sequence[] = {
        {AV_SAMPLE_FMT_FLTP, 44100, 2, 1000},
        {AV_SAMPLE_FMT_FLTP, 44100, 2, 1000},
        {AV_SAMPLE_FMT_FLTP, 48000, 2, 1000},
        {AV_SAMPLE_FMT_S16, 48000, 2, 1000},
        {AV_SAMPLE_FMT_S16, 48000, 1, 1000},
        {AV_SAMPLE_FMT_S16, 48000, 1, 1000},
    };
    // A change of rate (frame 2), sample format (3) or channel count (4) each adds a build, while
    // a frame identical to the one before reuses the conversion.
    const int expected_builds[] = {1, 1, 2, 3, 4, 4};
    for (std::size_t i = 0; i < std::size(sequence); ++i) {
        AVFrame* frame = make_frame(sequence[i], 480, 0);
        out.clear();
        EXPECT_EQ(resampler.convert(*frame, out), NATIVE_STATUS_OK);
        EXPECT_EQ(resampler.builds(), expected_builds[i]) << "frame " << i;
        av_frame_free(&frame);
    }
}

}  // namespace
}  // namespace kestrovane::media
