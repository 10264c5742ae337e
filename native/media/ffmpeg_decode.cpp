/*
 * Wraps one buffer of encoded bytes in a newly allocated FFmpeg packet, submits it to the codec
 * context and drains every frame the decoder then has ready, passing each to the callback. The
 * caller owns both the context and the frame, and the frame is reused for each frame yielded.
 */
#include "native/media/ffmpeg_decode.hpp"

#include "native/media/media_log.hpp"

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kestrovane::media {

NativeStatus decode_packet_frames(AVCodecContext* ctx, AVFrame* frame, const std::uint8_t* data, std::size_t length,
                                  bool keyframe, std::string_view codec,
                                  const std::function<NativeStatus(AVFrame& frame)>& on_frame) {
    AVPacket* packet = av_packet_alloc();
    // av_packet_free accepts a null packet, so one call covers both a failed allocation and a
    // failed buffer.
    if (!packet || av_new_packet(packet, static_cast<int>(length)) < 0) {
        av_packet_free(&packet);
        return NATIVE_STATUS_FAILURE;
    }
    std::memcpy(packet->data, data, length);
    if (keyframe) packet->flags |= AV_PKT_FLAG_KEY;
    int r = avcodec_send_packet(ctx, packet);
    av_packet_free(&packet);
    if (r < 0) {
        log_media(std::string(codec) + " packet submission failed: " + ffmpeg_error_text(r));
        return NATIVE_STATUS_DECODE_FAILURE;
    }
    for (;;) {
        r = avcodec_receive_frame(ctx, frame);
        // Either code ends this packet's work successfully, whether or not any frame was handed
        // on.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return NATIVE_STATUS_OK;
        if (r < 0) {
            log_media(std::string(codec) + " frame decode failed: " + ffmpeg_error_text(r));
            return NATIVE_STATUS_DECODE_FAILURE;
        }
        const NativeStatus handled = on_frame(*frame);
        av_frame_unref(frame);
        if (handled != NATIVE_STATUS_OK) return NATIVE_STATUS_DECODE_FAILURE;
    }
}

}  // namespace kestrovane::media
