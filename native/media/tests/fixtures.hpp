#pragma once
// Reads the media samples of fixtures/media/ (its README says how they are laid out) through the
// test sender's readers, and throws on a missing or broken file.

#include "tools/test_sender/fixtures.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovane::media::testing {

using Bytes = test_sender::Bytes;

inline Bytes read_fixture(const std::string& name) {
    auto data = test_sender::read_file(std::string(KESTROVANE_FIXTURES) + "/" + name);
    if (!data) throw std::runtime_error(data.error());
    return std::move(*data);
}

// Splits a file of [big-endian length][bytes] records; `length_size` is 2 or 4.
inline std::vector<Bytes> read_records(const std::string& name, int length_size) {
    auto records = test_sender::split_records(read_fixture(name), static_cast<std::size_t>(length_size));
    if (!records) throw std::runtime_error(records.error() + " in " + name);
    return std::move(*records);
}

}  // namespace kestrovane::media::testing
