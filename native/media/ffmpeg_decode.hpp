#pragma once
// The send-and-receive loop both decoders run for one packet.

#include "native_media.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

struct AVCodecContext;
struct AVFrame;

namespace kestrovane::media {

// Submits the bytes as one packet and hands every frame it yields to `on_frame`, unreferencing
// the frame afterwards. NATIVE_STATUS_FAILURE when the packet cannot be allocated;
// NATIVE_STATUS_DECODE_FAILURE when FFmpeg refuses the packet or a frame (logged as
// "<codec> packet submission failed: " / "<codec> frame decode failed: " with FFmpeg's text), or
// when `on_frame` fails.
NativeStatus decode_packet_frames(AVCodecContext* ctx, AVFrame* frame, const std::uint8_t* data, std::size_t length,
                                  bool keyframe, std::string_view codec,
                                  const std::function<NativeStatus(AVFrame& frame)>& on_frame);

}  // namespace kestrovane::media
