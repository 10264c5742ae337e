#pragma once
// Whole-file reads and writes on file descriptors, with the I/O error texts the program shows.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovane::file_io {

// What write_all_and_sync returns when a write stored no byte (the others are errno values).
inline constexpr int write_zero = -1;

// Writes the whole of `content` to `fd`, going on after partial and interrupted writes, then
// flushes the file's data to the disk. 0 on success, else the errno of the failure or write_zero.
int write_all_and_sync(int fd, std::string_view content);

// The I/O error text of a write_all_and_sync failure.
std::string write_error_text(int error);

// The whole content of the file, or the I/O error's text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace kestrovane::file_io
