// Playback through ALSA in non-blocking mode, so that a write never holds up the network task
// that decodes the audio.

#include "native/media/audio_output.hpp"
#include "native/media/media_log.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

// libasound 1.2.8's header declares this one after the end of its extern "C" block, which would
// have C++ look for a mangled name; a declaration in a namespace of its own names the C function
// under either header.
namespace alsa {
extern "C" snd_local_error_handler_t snd_lib_error_set_local(snd_local_error_handler_t handler);
}

namespace kestrovane::media {
namespace {

// Room for the whole backlog that the output allows (24 blocks of about 11 ms) and more.
constexpr unsigned kBufferMicroseconds = 500000;

// libasound prints its messages to standard error itself unless a handler takes them; this one
// keeps their form ("ALSA lib file:line:(function) text[: error]"), cut at a bounded length.
void log_alsa_message(const char* file, int line, const char* function, int err, const char* format,
                      va_list args) {
    char message[512];
    const int length = std::vsnprintf(message, sizeof message, format, args);
    if (length < 0) return;
    std::string text = std::string("ALSA lib ") + file + ":" + std::to_string(line) + ":(" + function + ") " + message;
    if (err != 0) text.append(": ").append(snd_strerror(err));
    log_foreign_line(text);
}

// For an open after a failure already reported: libasound would otherwise tell the same story
// at every block.
void drop_alsa_message(const char*, int, const char*, int, const char*, va_list) {}

// Held around each call into libasound. Its error messages of the thread's calls go to the log
// (or nowhere, when quiet) through its thread-local handler, which its default error function
// consults on the thread of the failing call. Its process-wide handler is left alone: libasound
// hands that one its debug messages too, which its default prints only under LIBASOUND_DEBUG.
class AlsaCall {
public:
    explicit AlsaCall(bool quiet = false)
        : outer_(alsa::snd_lib_error_set_local(quiet ? drop_alsa_message : log_alsa_message)) {}
    AlsaCall(const AlsaCall&) = delete;
    AlsaCall& operator=(const AlsaCall&) = delete;
    ~AlsaCall() { alsa::snd_lib_error_set_local(outer_); }

private:
    snd_local_error_handler_t outer_;
};

class AlsaDevice final : public PcmDevice {
public:
    explicit AlsaDevice(snd_pcm_t* pcm) : pcm_(pcm) {}
    AlsaDevice(const AlsaDevice&) = delete;
    AlsaDevice& operator=(const AlsaDevice&) = delete;
    ~AlsaDevice() override {
        const AlsaCall call;
        snd_pcm_close(pcm_);
    }

    bool write(std::span<const std::int16_t> samples) override {
        const AlsaCall call;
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
        const AlsaCall call;
        snd_pcm_sframes_t delay = 0;
        // After an underrun everything written has been played.
        if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) return 0;
        return static_cast<std::uint64_t>(delay);
    }

    void drop() override {
        const AlsaCall call;
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
    }

private:
    snd_pcm_t* pcm_;
};

// The first negative result of libasound, else 0.
int configure(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    unsigned buffer_time = kBufferMicroseconds;
    int r = 0;
    if ((r = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (r = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16)) < 0 ||
        (r = snd_pcm_hw_params_set_channels(pcm, hw, kOutputChannels)) < 0 ||
        (r = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0 ||
        (r = snd_pcm_hw_params_set_rate(pcm, hw, kOutputRate, 0)) < 0 ||
        (r = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, nullptr)) < 0 ||
        (r = snd_pcm_hw_params(pcm, hw)) < 0 || (r = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
        (r = snd_pcm_sw_params_set_start_threshold(pcm, sw, 1)) < 0 || (r = snd_pcm_sw_params(pcm, sw)) < 0) {
        return r;
    }
    return 0;
}

// `set_up` answers as configure does.
std::unique_ptr<PcmDevice> open_device(bool report_failure, int (*set_up)(snd_pcm_t*)) {
    const char* name = std::getenv("KESTROVANE_AUDIO_DEVICE");
    if (!name || !*name) name = "default";
    const AlsaCall call(!report_failure);
    snd_pcm_t* pcm = nullptr;
    int r = snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (r >= 0 && (r = set_up(pcm)) < 0) snd_pcm_close(pcm);
    if (r < 0) {
        if (report_failure) {
            log_media(std::string("audio output device \"") + name + "\" could not be opened: " + snd_strerror(r));
        }
        return nullptr;
    }
    return std::make_unique<AlsaDevice>(pcm);
}

}  // namespace

std::unique_ptr<PcmDevice> open_alsa_device(bool report_failure) { return open_device(report_failure, configure); }

std::unique_ptr<PcmDevice> open_alsa_device_not_set_up() {
    return open_device(true, [](snd_pcm_t*) { return 0; });
}

}  // namespace kestrovane::media
