#pragma once
// AAC-ELD decoding with FFmpeg's native AAC decoder, converted to interleaved 16-bit stereo at
// 44,100 Hz with libswresample.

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

class AacEldDecoder {
public:
    AacEldDecoder();
    AacEldDecoder(const AacEldDecoder&) = delete;
    AacEldDecoder& operator=(const AacEldDecoder&) = delete;
    ~AacEldDecoder();

    // Replaces the contents of `samples` with every decoded and converted sample of the packet.
    // The decoder opens on the first packet; a failed opening is tried again with the next one.
    NativeStatus decode_packet(const std::uint8_t* data, std::size_t length, std::vector<std::int16_t>& samples);

private:
    NativeStatus init();
    // Converts the current frame and appends its samples.
    NativeStatus resample(std::vector<std::int16_t>& samples);
    void release();

    SwrContext* swr_ = nullptr;
    AVChannelLayout in_layout_{};
    int in_rate_ = 0;
    int in_format_ = -1;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
};

}  // namespace kestrovane::media
