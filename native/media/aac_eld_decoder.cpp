/*
 * Decodes AAC-ELD packets with FFmpeg's decoder named "aac" and turns each decoded frame into
 * interleaved 16-bit samples at the output rate and channel count. decode_packet opens the codec
 * on first use through init, which gives it a fixed AudioSpecificConfig as extradata. Each frame
 * then passes through decode_packet_frames to the Resampler, which writes into the caller's
 * vector. The Resampler keeps one swresample context and rebuilds it whenever a frame's rate,
 * sample format or channel layout differs from the one it was built for.
 */
#include "native/media/aac_eld_decoder.hpp"

#include "native/media/audio_output.hpp"
#include "native/media/ffmpeg_decode.hpp"
#include "native/media/media_log.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace kestrovane::media {
namespace {

// AudioSpecificConfig: object type 39 (ER AAC ELD), 44,100 Hz, two channels, 480-sample frames,
// no SBR.
constexpr std::uint8_t kAudioSpecificConfig[] = {0xF8, 0xE8, 0x50, 0x00};

}  // namespace

Resampler::~Resampler() { release(); }

// Leaves swr_ null and in_layout_ empty, so it can run again, from a rebuild and then from the
// destructor.
void Resampler::release() {
    swr_free(&swr_);
    av_channel_layout_uninit(&in_layout_);
}

NativeStatus Resampler::convert(const AVFrame& frame, std::vector<std::int16_t>& samples) {
    // A frame that reports no rate or no channels is taken as the output rate or the default
    // layout for the output channel count. The comparison and rebuild below therefore always get a
    // usable input description.
    const int rate = frame.sample_rate >= 1 ? frame.sample_rate : kOutputRate;
    AVChannelLayout layout{};
    if (frame.ch_layout.nb_channels >= 1) {
        if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0) return NATIVE_STATUS_DECODE_FAILURE;
    } else {
        av_channel_layout_default(&layout, kOutputChannels);
    }
    const int format = frame.format;

    // A change of input discards the old context, along with any samples it still holds back.
    if (!swr_ || rate != in_rate_ || format != in_format_ || av_channel_layout_compare(&layout, &in_layout_) != 0) {
        release();
        AVChannelLayout out_layout{};
        av_channel_layout_default(&out_layout, kOutputChannels);
        const bool built =
            swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_S16, kOutputRate, &layout,
                                static_cast<AVSampleFormat>(format), rate, 0, nullptr) >= 0 &&
            swr_ && swr_init(swr_) >= 0 && av_channel_layout_copy(&in_layout_, &layout) >= 0;
        // After a failure swr_ is null, so the next call tries the build again. The local layout
        // is released here because the uninit after this block is skipped.
        if (!built) {
            release();
            av_channel_layout_uninit(&layout);
            return NATIVE_STATUS_DECODE_FAILURE;
        }
        in_rate_ = rate;
        in_format_ = format;
        ++builds_;
    }
    av_channel_layout_uninit(&layout);

    // Room for the held-back samples plus this frame, scaled to the output rate and rounded up.
    // With 480 input samples, 10 held back, 48000 Hz in and 44100 out, this is ceil(490 × 44100 /
    // 48000) = 451.
    const std::int64_t capacity =
        av_rescale_rnd(swr_get_delay(swr_, rate) + frame.nb_samples, kOutputRate, rate, AV_ROUND_UP);
    // Keeps capacity times the channel count within int, the type swr_convert counts in.
    if (capacity < 0 || capacity > INT_MAX / kOutputChannels) return NATIVE_STATUS_DECODE_FAILURE;
    const std::size_t before = samples.size();
    samples.resize(before + static_cast<std::size_t>(capacity) * kOutputChannels);
    auto* out = reinterpret_cast<std::uint8_t*>(samples.data() + before);
    const int converted = swr_convert(swr_, &out, static_cast<int>(capacity),
                                      const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    if (converted < 0) {
        samples.resize(before);
        return NATIVE_STATUS_DECODE_FAILURE;
    }
    // Shrinks the vector to what swr_convert wrote, which can be less than the capacity.
    samples.resize(before + static_cast<std::size_t>(converted) * kOutputChannels);
    return NATIVE_STATUS_OK;
}

AacEldDecoder::~AacEldDecoder() { release_codec(); }

void AacEldDecoder::release_codec() {
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

NativeStatus AacEldDecoder::init() {
    route_ffmpeg_log();
    // By name: the fixed-point "aac_fixed" decoder must never be the one chosen.
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    if (!codec) {
        log_media("the minimal FFmpeg build does not contain the AAC decoder");
        return NATIVE_STATUS_FAILURE;
    }
    // Each failure below ends in release_codec, so ctx_ stays null and the next decode_packet
    // calls init again.
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    if (!ctx_ || !frame_) {
        release_codec();
        return NATIVE_STATUS_FAILURE;
    }
    // FFmpeg reads extradata past its end, hence the zeroed padding; avcodec_free_context frees it
    // with the context.
    ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof kAudioSpecificConfig + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx_->extradata) {
        release_codec();
        return NATIVE_STATUS_FAILURE;
    }
    std::memcpy(ctx_->extradata, kAudioSpecificConfig, sizeof kAudioSpecificConfig);
    ctx_->extradata_size = sizeof kAudioSpecificConfig;
    ctx_->sample_rate = kOutputRate;
    av_channel_layout_default(&ctx_->ch_layout, kOutputChannels);
    const int r = avcodec_open2(ctx_, codec, nullptr);
    if (r < 0) {
        log_media("AAC-ELD decoder initialization failed: " + ffmpeg_error_text(r));
        release_codec();
        return NATIVE_STATUS_FAILURE;
    }
    return NATIVE_STATUS_OK;
}

NativeStatus AacEldDecoder::decode_packet(const std::uint8_t* data, std::size_t length,
                                          std::vector<std::int16_t>& samples) {
    samples.clear();
    if (!data || length == 0 || length > static_cast<std::size_t>(INT_MAX)) return NATIVE_STATUS_INVALID_ARGUMENT;
    if (!ctx_ && init() != NATIVE_STATUS_OK) return NATIVE_STATUS_FAILURE;

    return decode_packet_frames(ctx_, frame_, data, length, false, "AAC-ELD",
                                [&](AVFrame& frame) { return resampler_.convert(frame, samples); });
}

}  // namespace kestrovane::media
