#pragma once
// The module's only diagnostic output: one line "Kestrovane media: <text>" on standard error,
// written with a single write() so that lines of different threads never interleave. FFmpeg's and
// libasound's own messages take the same road once they have been routed there.

#include <string>
#include <string_view>

namespace kestrovane::media {

void log_media(std::string_view text);

// One line of another library's text, its control characters (but tab) shown as '?'.
void log_foreign_line(std::string_view text);

// From now on every message FFmpeg writes at or above its log level becomes a line of
// log_foreign_line. Idempotent; the decoders call it before they open FFmpeg.
void route_ffmpeg_log();

// FFmpeg's own text for an error code.
std::string ffmpeg_error_text(int code);

}  // namespace kestrovane::media
