#pragma once
// The module's only diagnostic output: one line "Kestrovane media: <text>" on standard error,
// written with a single write() so that lines of different threads never interleave. FFmpeg's
// own messages take the same road once a decoder has routed them there.

#include <string>
#include <string_view>

namespace kestrovane::media {

void log_media(std::string_view text);

// From now on every message FFmpeg writes at or above its log level becomes a line of log_media,
// its control characters shown as '?'. Idempotent; the decoders call it before they open FFmpeg.
void route_ffmpeg_log();

// FFmpeg's own text for an error code.
std::string ffmpeg_error_text(int code);

}  // namespace kestrovane::media
