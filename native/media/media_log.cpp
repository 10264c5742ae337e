#include "native/media/media_log.hpp"

#include <unistd.h>

#include <cstdarg>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace kestrovane::media {

void log_media(std::string_view text) {
    std::string line = "Kestrovane media: ";
    line.append(text);
    line.push_back('\n');
    // One write per line keeps lines of concurrent sessions whole; a failed write has nowhere to go.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

void log_foreign_line(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = '?';
    }
    log_media(shown);
}

namespace {

// FFmpeg hands over a line in pieces at times (a prefix, then the text, then its end): each
// thread gathers its pieces until a line is whole.
void log_ffmpeg_message(void* context, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    thread_local std::string pending;
    thread_local int print_prefix = 1;

    va_list again;
    va_copy(again, args);
    const int prefix_before = print_prefix;
    std::vector<char> text(256);
    int length = av_log_format_line2(context, level, format, args, text.data(), static_cast<int>(text.size()),
                                     &print_prefix);
    if (length >= static_cast<int>(text.size())) {
        // The first try only measured the message.
        print_prefix = prefix_before;
        text.resize(static_cast<std::size_t>(length) + 1);
        length = av_log_format_line2(context, level, format, again, text.data(), static_cast<int>(text.size()),
                                     &print_prefix);
    }
    va_end(again);
    if (length <= 0) return;

    for (const char c : std::string_view(text.data(), static_cast<std::size_t>(length))) {
        if (c == '\n') {
            log_foreign_line(pending);
            pending.clear();
        } else {
            pending.push_back(c);
        }
    }
}

}  // namespace

void route_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(log_ffmpeg_message); });
}

std::string ffmpeg_error_text(int code) {
    char text[64] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace kestrovane::media
