#pragma once
// AAC-ELD decoding with FFmpeg's native (floating-point) AAC decoder, converted to interleaved
// 16-bit stereo at 44,100 Hz with libswresample.

#include "native_media.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

struct AVCodecContext;
struct AVFrame;
struct SwrContext;

namespace kestrovane::media {

// Converts decoded frames of any rate, layout and sample format to the output format; the
// libswresample context is rebuilt whenever the input changes.
class Resampler {
public:
    Resampler() = default;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler();

    // Appends the frame's samples, converted. A frame without a channel layout is taken as stereo,
    // one with a sample rate below 1 as 44,100 Hz. NATIVE_STATUS_DECODE_FAILURE when the
    // conversion cannot be set up or fails.
    NativeStatus convert(const AVFrame& frame, std::vector<std::int16_t>& samples);

    // How many times the conversion was set up: the first frame, then every change of input.
    int builds() const { return builds_; }

private:
    void release();

    SwrContext* swr_ = nullptr;
    AVChannelLayout in_layout_{};
    int in_rate_ = 0;
    int in_format_ = -1;
    int builds_ = 0;
};

class AacEldDecoder {
public:
    AacEldDecoder() = default;
    AacEldDecoder(const AacEldDecoder&) = delete;
    AacEldDecoder& operator=(const AacEldDecoder&) = delete;
    ~AacEldDecoder();

    // Replaces the contents of `samples` (its capacity stays) with every decoded and converted
    // sample of the packet. The decoder opens on the first packet; a failed opening is tried
    // again with the next one.
    NativeStatus decode_packet(const std::uint8_t* data, std::size_t length, std::vector<std::int16_t>& samples);

private:
    NativeStatus init();
    void release_codec();

    Resampler resampler_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
};

}  // namespace kestrovane::media
