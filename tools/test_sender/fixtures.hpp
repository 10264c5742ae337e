#pragma once
// Readers of the media sample files: each a sequence of records, a big-endian length (2 bytes for
// the AAC-ELD frames, 4 for the H.264 access units) followed by that many bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrovane::test_sender {

using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path);

// Cuts `data` into its length-prefixed records; a truncated last record is an error.
std::expected<std::vector<Bytes>, std::string> split_records(const Bytes& data, std::size_t length_bytes);

struct VideoSample {
    Bytes avcc;                      // the AVCDecoderConfigurationRecord
    std::vector<Bytes> access_units; // AVCC form: NAL units with 4-byte lengths
};

// `stem` is for example "h264-1280x720": reads stem.avcc and stem.frames in `directory`.
std::expected<VideoSample, std::string> read_video_sample(const std::filesystem::path& directory,
                                                          const std::string& stem);

std::expected<std::vector<Bytes>, std::string> read_audio_frames(const std::filesystem::path& directory);

// True when the access unit holds an IDR slice (NAL unit type 5).
bool is_idr_access_unit(const Bytes& access_unit);

}  // namespace kestrovane::test_sender
