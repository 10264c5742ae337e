// Playback through ALSA in non-blocking mode, so that a write never holds up the network task
// that decodes the audio.

#include "native/media/audio_output.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdlib>

namespace kestrovane::media {
namespace {

// Room for the whole backlog that the output allows (24 blocks of about 11 ms) and more.
constexpr unsigned kBufferMicroseconds = 500000;

class AlsaDevice final : public PcmDevice {
public:
    explicit AlsaDevice(snd_pcm_t* pcm) : pcm_(pcm) {}
    AlsaDevice(const AlsaDevice&) = delete;
    AlsaDevice& operator=(const AlsaDevice&) = delete;
    ~AlsaDevice() override { snd_pcm_close(pcm_); }

    bool write(std::span<const std::int16_t> samples) override {
        const std::int16_t* next = samples.data();
        snd_pcm_uframes_t frames = samples.size() / kOutputChannels;
        bool recovered = false;
        while (frames > 0) {
            const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, next, frames);
            if (written == -EAGAIN) return true;  // the buffer is full: the rest of the block is dropped
            if (written < 0) {
                // An underrun after a gap in the stream: prepare again and go on; playback starts
                // again with the first frame (start threshold 1).
                if (recovered || snd_pcm_recover(pcm_, static_cast<int>(written), 1) < 0) return false;
                recovered = true;
                continue;
            }
            next += written * kOutputChannels;
            frames -= static_cast<snd_pcm_uframes_t>(written);
        }
        return true;
    }

    std::uint64_t pending_frames() override {
        snd_pcm_sframes_t delay = 0;
        // After an underrun everything written has been played.
        if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) return 0;
        return static_cast<std::uint64_t>(delay);
    }

    void drop() override {
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
    }

private:
    snd_pcm_t* pcm_;
};

bool configure(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned buffer_time = kBufferMicroseconds;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, kOutputChannels) < 0 ||
        snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) < 0 ||
        snd_pcm_hw_params_set_rate(pcm, hw, kOutputRate, 0) < 0 ||
        snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, nullptr) < 0 ||
        snd_pcm_hw_params(pcm, hw) < 0) {
        return false;
    }
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    return snd_pcm_sw_params_current(pcm, sw) >= 0 && snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) >= 0 &&
           snd_pcm_sw_params(pcm, sw) >= 0;
}

}  // namespace

std::unique_ptr<PcmDevice> open_alsa_device() {
    const char* name = std::getenv("KESTROVANE_AUDIO_DEVICE");
    if (!name || !*name) name = "default";
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return nullptr;
    if (!configure(pcm)) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return std::make_unique<AlsaDevice>(pcm);
}

}  // namespace kestrovane::media
