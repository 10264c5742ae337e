/*
 * Tests the gain step and WaveOutput's handling of a PCM device through the fake opener. The
 * fake's shared FakeDeviceState both steers the device (failing opens or writes, playing
 * everything or nothing) and records what it saw (opens, drops, written samples, unplayed frames).
 * Each test builds a fresh state, hands an opener over it to WaveOutput, drives play, set_gain or
 * close, and then reads the state back. The fake counts two samples as one frame, so a 960-sample
 * block is 480 frames.
 */
#include "fake_pcm_device.hpp"
#include "native/media/audio_output.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrovane::media {
namespace {

using testing::FakeDeviceState;
using testing::fake_opener;

// Each case scales by the gain, truncates toward zero and clamps to the int16 range. At 0.5, -3
// becomes -1.5 and then -1, and 32767 becomes 16383. At 2.0, 20000 becomes 40000, clamped to
// 32767, and -20000 becomes -32768.
TEST(Gain, ScalesClampsAndTruncatesTowardZero) {
    struct Case {
        double gain;
        std::vector<std::int16_t> in;
        std::vector<std::int16_t> out;
    };
    const Case cases[] = {
        {0.5, {-3, 3, 1000, -32768, 32767}, {-1, 1, 500, -16384, 16383}},
        {0.0, {-32768, 5, 32767}, {0, 0, 0}},
        {2.0, {20000, -20000, 7}, {32767, -32768, 14}},
    };
    for (const auto& c : cases) {
        auto samples = c.in;
        apply_gain(samples, c.gain);
        EXPECT_EQ(samples, c.out) << "gain " << c.gain;
    }
}

// An empty block returns OK without opening the device, so opens stays 0 and the output stays
// closed.
TEST(WaveOutput, AnEmptyBlockOpensNothing) {
    auto state = std::make_shared<FakeDeviceState>();
    WaveOutput output(fake_opener(state));
    EXPECT_EQ(output.play({}), NATIVE_STATUS_OK);
    EXPECT_EQ(state->opens, 0);
    EXPECT_FALSE(output.is_open());
}

// plays_everything keeps unplayed at 0, so nothing backs up. The first block goes out unchanged at
// unity gain, and only the block after set_gain(0.5) is scaled: -3 and 3 become -1 and 1.
TEST(WaveOutput, GainAppliesToLaterBlocksAndUnityLeavesSamplesAlone) {
    auto state = std::make_shared<FakeDeviceState>();
    state->plays_everything = true;
    WaveOutput output(fake_opener(state));
    std::vector<std::int16_t> block = {-32768, -3, 0, 3, 32767, 12345};
    ASSERT_EQ(output.play(block), NATIVE_STATUS_OK);
    EXPECT_EQ(state->written, (std::vector<std::int16_t>{-32768, -3, 0, 3, 32767, 12345}));
    output.set_gain(0.5);
    std::vector<std::int16_t> second = {-3, 3};
    ASSERT_EQ(output.play(second), NATIVE_STATUS_OK);
    EXPECT_EQ(std::vector<std::int16_t>(state->written.end() - 2, state->written.end()),
              (std::vector<std::int16_t>{-1, 1}));
}

// The fake never plays here, so 24 blocks of 480 frames stay queued. The 25th play first drops the
// device's backlog, which leaves only its own 480 frames pending and one queued block, all on a
// single open.
TEST(WaveOutput, ABacklogOf24BlocksIsDroppedBeforeTheNextBlock) {
    auto state = std::make_shared<FakeDeviceState>();
    WaveOutput output(fake_opener(state));
    std::vector<std::int16_t> block(960, 1);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(output.play(block), NATIVE_STATUS_OK);
    EXPECT_EQ(output.queued_blocks(), 24u);
    EXPECT_EQ(state->drops, 0);
    ASSERT_EQ(output.play(block), NATIVE_STATUS_OK);  // the 25th
    EXPECT_EQ(state->drops, 1);
    EXPECT_EQ(output.queued_blocks(), 1u);
    EXPECT_EQ(state->unplayed, 480u);
    EXPECT_EQ(state->opens, 1);
}

TEST(WaveOutput, PlayedBlocksAreReclaimed) {
    auto state = std::make_shared<FakeDeviceState>();
    WaveOutput output(fake_opener(state));
    std::vector<std::int16_t> block(960, 1);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(output.play(block), NATIVE_STATUS_OK);
    // The device has played all but the last block and a half.
    state->unplayed = 720;
    // With 720 frames pending, only half of the ninth block and all of the tenth are unplayed. The
    // eleventh play therefore keeps those two blocks plus itself, which makes three.
    ASSERT_EQ(output.play(block), NATIVE_STATUS_OK);
    EXPECT_EQ(output.queued_blocks(), 3u);
    state->plays_everything = true;
    state->unplayed = 0;
    // Once the device plays everything, each of the 40 further plays reclaims the block before it,
    // so the queue stays at one and nothing is dropped.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(output.play(block), NATIVE_STATUS_OK);
    EXPECT_EQ(output.queued_blocks(), 1u);
    EXPECT_EQ(state->drops, 0);
}

TEST(WaveOutput, DeviceFailuresAnswerAudioOutputFailureAndTheNextBlockOpensAgain) {
    auto state = std::make_shared<FakeDeviceState>();
    WaveOutput output(fake_opener(state));
    std::vector<std::int16_t> block(960, 1);
    // A failed open returns AUDIO_OUTPUT_FAILURE and leaves the output closed, so every following
    // play tries a new open; the first success is the third open.
    state->fail_open = true;
    EXPECT_EQ(output.play(block), NATIVE_STATUS_AUDIO_OUTPUT_FAILURE);
    EXPECT_EQ(output.play(block), NATIVE_STATUS_AUDIO_OUTPUT_FAILURE);
    state->fail_open = false;
    EXPECT_EQ(output.play(block), NATIVE_STATUS_OK);
    EXPECT_EQ(state->opens, 3);
    // A failed write closes the device. The next play must open again; here that open fails once
    // and then succeeds, which makes five opens with only the new block queued.
    state->fail_write = true;
    EXPECT_EQ(output.play(block), NATIVE_STATUS_AUDIO_OUTPUT_FAILURE);
    EXPECT_FALSE(output.is_open());
    state->fail_write = false;
    state->fail_open = true;
    EXPECT_EQ(output.play(block), NATIVE_STATUS_AUDIO_OUTPUT_FAILURE);
    state->fail_open = false;
    EXPECT_EQ(output.play(block), NATIVE_STATUS_OK);
    EXPECT_EQ(state->opens, 5);
    EXPECT_EQ(output.queued_blocks(), 1u);
    // Each run of failed opens reports its first failure only.
    EXPECT_EQ(state->reported_opens, (std::vector<bool>{true, false, false, true, false}));
}

// close drops what the device still holds (one drop), empties the queue and closes the device; the
// next play opens a new one.
TEST(WaveOutput, CloseDropsTheQueueAndTheNextBlockReopens) {
    auto state = std::make_shared<FakeDeviceState>();
    WaveOutput output(fake_opener(state));
    std::vector<std::int16_t> block(960, 1);
    ASSERT_EQ(output.play(block), NATIVE_STATUS_OK);
    output.close();
    EXPECT_EQ(state->drops, 1);
    EXPECT_FALSE(output.is_open());
    EXPECT_EQ(output.queued_blocks(), 0u);
    ASSERT_EQ(output.play(block), NATIVE_STATUS_OK);
    EXPECT_EQ(state->opens, 2);
}

}  // namespace
}  // namespace kestrovane::media
