/*
 * Decodes H.264 access units with FFmpeg into BGRA frames. configure stores the avcC bytes and
 * calls init, which builds a codec context carrying them as extradata and attaches a VAAPI device
 * when asked and one opens. During decoding, choose_pixel_format reads hw_active_ through
 * ctx->opaque to pick VAAPI or a software format. decode_packet hands each picture to
 * convert_frame, which copies VAAPI surfaces into sw_frame_ and converts them to BGRA with a
 * cached swscale context. A failure in hardware makes decode reopen the decoder in software and
 * retry the packet once.
 */
#include "native/media/h264_decoder.hpp"

#include "native/media/ffmpeg_decode.hpp"
#include "native/media/media_log.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace kestrovane::media {
namespace {

// Largest width or height accepted; init also caps the decoder at 4096 × 4096 = 16,777,216 pixels.
constexpr int kMaxDimension = 4096;

// FFmpeg's get_format callback: with hardware active it takes VAAPI when it is offered, otherwise
// the first format without the hardware-acceleration flag, and AV_PIX_FMT_NONE when the list has
// neither.
AVPixelFormat choose_pixel_format(AVCodecContext* ctx, const AVPixelFormat* formats) {
    const auto* decoder = static_cast<const H264Decoder*>(ctx->opaque);
    if (decoder->hardware_active()) {
        for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
            if (*f == AV_PIX_FMT_VAAPI) return *f;
        }
    }
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*f);
        if (desc && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
    }
    return AV_PIX_FMT_NONE;
}

// Copies a VAAPI picture into `copy`, which keeps its buffer from picture to picture while their
// size and format stay: a fresh buffer for every picture would be mapped, faulted in and unmapped
// each time. FFmpeg's result code.
int transfer_to_system_memory(AVFrame& copy, const AVFrame& picture) {
    const auto* frames = reinterpret_cast<const AVHWFramesContext*>(picture.hw_frames_ctx->data);
    // The buffer is kept only when one exists and both format and size match; any change drops it,
    // so the transfer allocates a new one.
    if (copy.buf[0] == nullptr || copy.format != frames->sw_format || copy.width != picture.width ||
        copy.height != picture.height) {
        av_frame_unref(&copy);
        copy.format = frames->sw_format;  // the transfer makes the buffer, in this format
    }
    return av_hwframe_transfer_data(&copy, &picture, 0);
}

// FFmpeg packet sizes are int, so a length above INT_MAX is refused, as are null data and empty
// packets.
bool valid_packet(const std::uint8_t* data, std::size_t length) {
    return data && length > 0 && length <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

H264Decoder::~H264Decoder() { release_codec(); }

void H264Decoder::release_codec() {
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&frame_);
    av_frame_free(&sw_frame_);
    avcodec_free_context(&ctx_);
    av_buffer_unref(&hw_device_);
    hw_active_ = false;
}

NativeStatus H264Decoder::configure(const std::uint8_t* avcc, std::size_t length) {
    if (!valid_packet(avcc, length)) return NATIVE_STATUS_INVALID_ARGUMENT;
    // Identical bytes on an open decoder return without reopening, so the decoder keeps its state.
    if (ctx_ && std::equal(avcc, avcc + length, avcc_bytes_.begin(), avcc_bytes_.end())) return NATIVE_STATUS_OK;
    avcc_bytes_.assign(avcc, avcc + length);
    // init(true) still succeeds in software when no VAAPI device opens, so the software attempt
    // runs only when allocation or opening fails.
    if (init(true) == NATIVE_STATUS_OK) return NATIVE_STATUS_OK;
    log_media("VAAPI initialization failed; using the FFmpeg software H.264 decoder");
    return init(false);
}

NativeStatus H264Decoder::init(bool hardware) {
    // Frees any previous context, frames, device and scaler first, so init can be called on an
    // open decoder.
    release_codec();
    route_ffmpeg_log();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        log_media("the minimal FFmpeg build does not contain the H.264 decoder");
        return NATIVE_STATUS_FAILURE;
    }
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    sw_frame_ = av_frame_alloc();
    if (!ctx_ || !frame_ || !sw_frame_) {
        release_codec();
        return NATIVE_STATUS_FAILURE;
    }
    // FFmpeg may read past the end of extradata, hence the zeroed padding; the context frees this
    // buffer in avcodec_free_context.
    ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(avcc_bytes_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx_->extradata) {
        release_codec();
        return NATIVE_STATUS_FAILURE;
    }
    std::memcpy(ctx_->extradata, avcc_bytes_.data(), avcc_bytes_.size());
    ctx_->extradata_size = static_cast<int>(avcc_bytes_.size());
    ctx_->max_pixels = kMaxDimension * kMaxDimension;
    // choose_pixel_format reaches hw_active_ through opaque, so this object must outlive the
    // context.
    ctx_->opaque = this;
    ctx_->get_format = choose_pixel_format;

    // Without a VAAPI device the decoder simply opens in software.
    if (hardware && av_hwdevice_ctx_create(&hw_device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) >= 0) {
        // The context takes its own reference; hw_device_ keeps another one, which release_codec
        // drops.
        ctx_->hw_device_ctx = av_buffer_ref(hw_device_);
        hw_active_ = ctx_->hw_device_ctx != nullptr;
    }
    const int r = avcodec_open2(ctx_, codec, nullptr);
    if (r < 0) {
        log_media("H.264 decoder initialization failed: " + ffmpeg_error_text(r));
        release_codec();
        return NATIVE_STATUS_FAILURE;
    }
    return NATIVE_STATUS_OK;
}

NativeStatus H264Decoder::decode(const std::uint8_t* data, std::size_t length, bool keyframe, VideoFrame& target,
                                 bool& produced) {
    // Cleared before any check, so every early return reports no picture.
    produced = false;
    if (!ctx_ || !valid_packet(data, length)) return NATIVE_STATUS_INVALID_ARGUMENT;
    NativeStatus r = decode_packet(data, length, keyframe, target, produced);
    if (r != NATIVE_STATUS_OK && hw_active_) {
        // The session stays in software mode until a configuration with different bytes.
        log_media("VAAPI H.264 decode failed; switching this session to software decoding");
        produced = false;
        // If the software reopen fails, ctx_ is null afterwards and the hardware error is
        // returned; later decode calls get NATIVE_STATUS_INVALID_ARGUMENT until configure
        // succeeds.
        if (init(false) != NATIVE_STATUS_OK) return r;
        r = decode_packet(data, length, keyframe, target, produced);
    }
    return r;
}

NativeStatus H264Decoder::decode_packet(const std::uint8_t* data, std::size_t length, bool keyframe,
                                        VideoFrame& target, bool& produced) {
    // The callback ignores its argument and converts frame_. produced turns true only on a
    // successful conversion, and a later picture from the same packet overwrites target.
    return decode_packet_frames(ctx_, frame_, data, length, keyframe, "H.264", [&](AVFrame&) {
        const NativeStatus converted = convert_frame(target);
        if (converted == NATIVE_STATUS_OK) produced = true;
        return converted;
    });
}

NativeStatus H264Decoder::convert_frame(VideoFrame& target) {
    const AVFrame* source = frame_;
    // VAAPI surfaces must be copied into sw_frame_ in system memory before swscale can read them.
    if (frame_->format == AV_PIX_FMT_VAAPI) {
        const int r = transfer_to_system_memory(*sw_frame_, *frame_);
        if (r < 0) {
            log_media("VAAPI frame transfer failed: " + ffmpeg_error_text(r));
            return NATIVE_STATUS_DECODE_FAILURE;
        }
        source = sw_frame_;
    }
    const int width = source->width;
    const int height = source->height;
    if (width < 1 || width > kMaxDimension || height < 1 || height > kMaxDimension) {
        return NATIVE_STATUS_DECODE_FAILURE;
    }
    // The fast bilinear flag costs nothing here: only the pixel format changes, never the size.
    sws_ = sws_getCachedContext(sws_, width, height, static_cast<AVPixelFormat>(source->format), width, height,
                                AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return NATIVE_STATUS_DECODE_FAILURE;
    // Packed BGRA without row padding: 1920 × 1080 gives a stride of 7,680 bytes and 8,294,400
    // bytes in all.
    target.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    std::uint8_t* planes[1] = {target.pixels.data()};
    const int strides[1] = {4 * width};
    // sws_scale returns the number of output rows written; anything short of the full height is a
    // decode failure.
    if (sws_scale(sws_, source->data, source->linesize, 0, height, planes, strides) != height) {
        return NATIVE_STATUS_DECODE_FAILURE;
    }
    // The dimensions are stored only after success, although pixels may already have been resized.
    target.width = width;
    target.height = height;
    return NATIVE_STATUS_OK;
}

}  // namespace kestrovane::media
