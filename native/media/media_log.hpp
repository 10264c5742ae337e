#pragma once
// The module's only diagnostic output: one line "Kestrovane media: <text>" on standard error,
// written with a single write() so that lines of different threads never interleave.

#include <string>
#include <string_view>

namespace kestrovane::media {

void log_media(std::string_view text);

// FFmpeg's own text for an error code.
std::string ffmpeg_error_text(int code);

}  // namespace kestrovane::media
