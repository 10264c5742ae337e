#pragma once
// A session's audio output: blocks of interleaved 16-bit stereo at 44,100 Hz queued on a playback
// device of its own. There is no audio thread: blocks the device has finished are reclaimed at the
// next write, and a backlog of 24 blocks is dropped so that a stalled device cannot build latency.

#include "native_media.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace kestrovane::media {

inline constexpr int kOutputRate = 44100;
inline constexpr int kOutputChannels = 2;
inline constexpr std::size_t kMaxQueuedBlocks = 24;

// The device end of the output: ALSA in the program, a fake in tests.
class PcmDevice {
public:
    virtual ~PcmDevice() = default;
    // Queues interleaved stereo samples without blocking; false on a device error.
    virtual bool write(std::span<const std::int16_t> samples) = 0;
    // Frames (sample pairs) written that the device has not played yet.
    virtual std::uint64_t pending_frames() = 0;
    // Discards every frame not yet played; the device stays open and ready.
    virtual void drop() = 0;
};

// Opens a device; null when it cannot be opened. A failure reaches the log only with
// `report_failure`, the device's own library's messages included.
using PcmDeviceOpener = std::function<std::unique_ptr<PcmDevice>(bool report_failure)>;

// ALSA playback on "default", or on the device named by KESTROVANE_AUDIO_DEVICE.
std::unique_ptr<PcmDevice> open_alsa_device(bool report_failure);

// For tests: that device opened and never set up, so that every call on it fails inside
// libasound, which says why on its debug channel.
std::unique_ptr<PcmDevice> open_alsa_device_not_set_up();

class WaveOutput {
public:
    explicit WaveOutput(PcmDeviceOpener opener = open_alsa_device);

    // Writes one block with the gain applied (in place). An empty block opens nothing.
    NativeStatus play(std::span<std::int16_t> samples);
    // Drops every queued block; the device stays open.
    void reset();
    // Resets and closes the device; the next block opens it again.
    void close();

    bool is_open() const { return device_ != nullptr; }
    std::size_t queued_blocks() const { return queue_.size(); }

    void set_gain(double gain) { gain_ = gain; }
    double gain() const { return gain_; }

private:
    void reclaim_finished();

    PcmDeviceOpener opener_;
    std::unique_ptr<PcmDevice> device_;
    // The last open failed. The open is tried again at every block, so that a device that
    // appears is used at once, but only the first failure of a run is reported: a session without
    // a device would otherwise fill the log with the same failure many times a second.
    bool open_failing_ = false;
    std::deque<std::uint64_t> queue_;  // frames of each block written, oldest first
    std::uint64_t queued_frames_ = 0;
    double gain_ = 1.0;
};

// The gain of a volume in decibels: 0 at or below -144 dB, else 10^(min(dB, 0) / 20); nullopt
// (gain unchanged) for NaN or an infinite value.
std::optional<double> gain_for_volume(double volume_db);

// Multiplies every sample by `gain`, clamped to 16 bits and truncated toward zero.
void apply_gain(std::span<std::int16_t> samples, double gain);

}  // namespace kestrovane::media
