/*
 * Moves whole files through raw descriptors: write_all_and_sync loops until every byte is written
 * and then fsyncs, and read_whole_file gathers a file in 4096-byte chunks; both repeat calls cut
 * short by a signal and turn failures into the program's error texts.
 */
#include "core/file_io.hpp"

#include "core/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrovane::file_io {

int write_all_and_sync(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            // A signal arrived before any byte moved, so the same write is repeated.
            if (errno == EINTR) continue;
            return errno;
        }
        // write_zero is -1, which no errno value, always positive, can equal.
        if (n == 0) return write_zero;
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return errno;
    return 0;
}

std::string write_error_text(int error) {
    return error == write_zero ? "failed to write whole buffer" : os_error_text(error);
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string content;
    char buffer[4096];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // A read of zero bytes marks the end of the file.
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The files read this way may hold secrets: leave no copy behind on the stack or on failure.
    ::explicit_bzero(buffer, sizeof buffer);
    if (error != 0) {
        ::explicit_bzero(content.data(), content.size());
        return std::unexpected(os_error_text(error));
    }
    return content;
}

}  // namespace kestrovane::file_io
