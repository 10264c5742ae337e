#include "native/media/media_log.hpp"

#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

namespace kestrovane::media {

void log_media(std::string_view text) {
    std::string line = "Kestrovane media: ";
    line.append(text);
    line.push_back('\n');
    // One write per line keeps lines of concurrent sessions whole; a failed write has nowhere to go.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string ffmpeg_error_text(int code) {
    char text[64] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace kestrovane::media
