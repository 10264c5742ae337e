#pragma once
// H.264 decoding with FFmpeg: VAAPI when a device can be opened, the software decoder otherwise,
// every picture converted to BGRA.

#include "native_media.h"
#include "video_frame.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct SwsContext;

namespace kestrovane::media {

class H264Decoder {
public:
    H264Decoder() = default;
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;
    ~H264Decoder();

    // Stores the avcC bytes and opens the decoder on them, hardware first. The same bytes again
    // while a decoder is open change nothing.
    NativeStatus configure(const std::uint8_t* avcc, std::size_t length);

    // Decodes one access unit; every picture it yields is converted into `target` in turn.
    // With the hardware decoder, a failure switches to software and retries the packet once.
    NativeStatus decode(const std::uint8_t* data, std::size_t length, bool keyframe, VideoFrame& target,
                        bool& produced);

    bool is_open() const { return ctx_ != nullptr; }
    bool hardware_active() const { return hw_active_; }

    // (Re)opens the decoder on the stored avcC bytes.
    NativeStatus init(bool hardware);
    // Frees every FFmpeg object; the avcC bytes stay.
    void release_codec();

private:
    NativeStatus decode_packet(const std::uint8_t* data, std::size_t length, bool keyframe, VideoFrame& target,
                               bool& produced);
    NativeStatus convert_frame(VideoFrame& target);

    std::vector<std::uint8_t> avcc_bytes_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVFrame* sw_frame_ = nullptr;  // a hardware picture copied to system memory; keeps its buffer
    AVBufferRef* hw_device_ = nullptr;
    SwsContext* sws_ = nullptr;
    bool hw_active_ = false;
};

}  // namespace kestrovane::media
