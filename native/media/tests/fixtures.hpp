#pragma once
// Reads the media samples shared by the tests (see the fixtures' README for their layout).

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovane::media::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_fixture(const std::string& name) {
    std::ifstream in(std::string(KESTROVANE_FIXTURES) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits a file of [big-endian length][bytes] records; `length_size` is 2 or 4.
inline std::vector<Bytes> read_records(const std::string& name, int length_size) {
    const Bytes all = read_fixture(name);
    std::vector<Bytes> records;
    std::size_t pos = 0;
    while (pos + length_size <= all.size()) {
        std::size_t length = 0;
        for (int i = 0; i < length_size; ++i) length = (length << 8) | all[pos + i];
        pos += length_size;
        if (pos + length > all.size()) throw std::runtime_error("truncated fixture " + name);
        records.emplace_back(all.begin() + pos, all.begin() + pos + length);
        pos += length;
    }
    return records;
}

}  // namespace kestrovane::media::testing
