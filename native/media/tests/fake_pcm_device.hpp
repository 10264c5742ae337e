#pragma once
// A playback device that records what it is given and plays only what the test says it played.

#include "native/media/audio_output.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrovane::media::testing {

struct FakeDeviceState {
    int opens = 0;
    std::vector<bool> reported_opens;  // whether each open was to report its failure, in order
    bool fail_open = false;
    bool fail_write = false;
    bool plays_everything = false;  // otherwise nothing written is ever played
    int drops = 0;
    std::uint64_t unplayed = 0;     // frames written and not yet played or dropped
    std::vector<std::int16_t> written;
};

class FakePcmDevice : public PcmDevice {
public:
    explicit FakePcmDevice(std::shared_ptr<FakeDeviceState> state) : state_(std::move(state)) {}
    bool write(std::span<const std::int16_t> samples) override {
        if (state_->fail_write) return false;
        state_->written.insert(state_->written.end(), samples.begin(), samples.end());
        if (!state_->plays_everything) state_->unplayed += samples.size() / 2;
        return true;
    }
    std::uint64_t pending_frames() override { return state_->unplayed; }
    void drop() override {
        ++state_->drops;
        state_->unplayed = 0;
    }

private:
    std::shared_ptr<FakeDeviceState> state_;
};

inline PcmDeviceOpener fake_opener(const std::shared_ptr<FakeDeviceState>& state) {
    return [state](bool report_failure) -> std::unique_ptr<PcmDevice> {
        ++state->opens;
        state->reported_opens.push_back(report_failure);
        if (state->fail_open) return nullptr;
        return std::make_unique<FakePcmDevice>(state);
    };
}

}  // namespace kestrovane::media::testing
