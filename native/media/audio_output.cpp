#include "native/media/audio_output.hpp"

#include <algorithm>
#include <cmath>

namespace kestrovane::media {

std::optional<double> gain_for_volume(double volume_db) {
    if (!std::isfinite(volume_db)) return std::nullopt;
    if (volume_db <= -144.0) return 0.0;
    return std::pow(10.0, std::min(volume_db, 0.0) / 20.0);
}

void apply_gain(std::span<std::int16_t> samples, double gain) {
    for (auto& sample : samples) {
        const double scaled = std::clamp(sample * gain, -32768.0, 32767.0);
        sample = static_cast<std::int16_t>(scaled);  // truncates toward zero
    }
}

WaveOutput::WaveOutput(PcmDeviceOpener opener) : opener_(std::move(opener)) {}

NativeStatus WaveOutput::play(std::span<std::int16_t> samples) {
    if (samples.empty()) return NATIVE_STATUS_OK;
    if (!device_) {
        device_ = opener_(!open_failing_);
        open_failing_ = !device_;
        if (!device_) return NATIVE_STATUS_AUDIO_OUTPUT_FAILURE;
    }
    reclaim_finished();
    // A device that plays nothing (stalled, or slower than the sender) would otherwise build up
    // latency without bound: drop the backlog and start afresh with this block.
    if (queue_.size() >= kMaxQueuedBlocks) reset();
    if (gain_ != 1.0) apply_gain(samples, gain_);
    if (!device_->write(samples)) {
        // A device that fails a write is gone for good on ALSA; the next block opens it anew.
        close();
        return NATIVE_STATUS_AUDIO_OUTPUT_FAILURE;
    }
    const std::uint64_t frames = samples.size() / kOutputChannels;
    queue_.push_back(frames);
    queued_frames_ += frames;
    return NATIVE_STATUS_OK;
}

void WaveOutput::reclaim_finished() {
    const std::uint64_t pending = std::min(device_->pending_frames(), queued_frames_);
    std::uint64_t played = queued_frames_ - pending;
    while (!queue_.empty() && queue_.front() <= played) {
        played -= queue_.front();
        queued_frames_ -= queue_.front();
        queue_.pop_front();
    }
}

void WaveOutput::reset() {
    if (device_) device_->drop();
    queue_.clear();
    queued_frames_ = 0;
}

void WaveOutput::close() {
    reset();
    device_.reset();
}

}  // namespace kestrovane::media
