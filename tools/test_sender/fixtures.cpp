/*
 * Loads the media sample files and cuts them into length-prefixed records. The video reader pairs
 * a codec configuration file with a frames file, while the audio reader uses one fixed frames
 * file. Every failure, from opening a file to a truncated record, comes back as an error text, not
 * an exception.
 */
#include "tools/test_sender/fixtures.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

namespace kestrovane::test_sender {

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
    // Reads the whole file as raw bytes; an empty file yields an empty buffer, not an error.
    Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
    return data;
}

std::expected<std::vector<Bytes>, std::string> split_records(const Bytes& data, std::size_t length_bytes) {
    std::vector<Bytes> records;
    std::size_t pos = 0;
    while (pos < data.size()) {
        // With length_bytes 2, the bytes 00 05 give length 5, and fewer than two bytes left where
        // a prefix should start is an error.
        if (data.size() - pos < length_bytes) return std::unexpected(std::string("truncated record length"));
        std::size_t length = 0;
        for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | data[pos + i];
        pos += length_bytes;
        if (data.size() - pos < length) return std::unexpected(std::string("truncated record"));
        // A zero length yields an empty record; empty input yields no records at all.
        records.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                             data.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
    }
    return records;
}

std::expected<VideoSample, std::string> read_video_sample(const std::filesystem::path& directory,
                                                          const std::string& stem) {
    auto avcc = read_file(directory / (stem + ".avcc"));
    if (!avcc) return std::unexpected(avcc.error());
    auto frames = read_file(directory / (stem + ".frames"));
    if (!frames) return std::unexpected(frames.error());
    // Access units carry 4-byte lengths, while the audio frames below carry 2-byte ones.
    auto units = split_records(*frames, 4);
    if (!units) return std::unexpected(units.error());
    return VideoSample{std::move(*avcc), std::move(*units)};
}

std::expected<std::vector<Bytes>, std::string> read_audio_frames(const std::filesystem::path& directory) {
    auto data = read_file(directory / "aac-eld-44100-stereo-480.frames");
    if (!data) return std::unexpected(data.error());
    return split_records(*data, 2);
}

bool is_idr_access_unit(const Bytes& access_unit) {
    std::size_t pos = 0;
    // More than 4 bytes must remain so that the NAL header byte after the length exists. A zero or
    // overrunning length ends the scan as not IDR.
    while (access_unit.size() - pos > 4) {
        const std::size_t length = (std::size_t{access_unit[pos]} << 24) | (std::size_t{access_unit[pos + 1]} << 16) |
                                   (std::size_t{access_unit[pos + 2]} << 8) | access_unit[pos + 3];
        pos += 4;
        if (length == 0 || length > access_unit.size() - pos) return false;
        // The NAL unit type is the low 5 bits of that header byte.
        if ((access_unit[pos] & 0x1f) == 5) return true;
        pos += length;
    }
    return false;
}

}  // namespace kestrovane::test_sender
