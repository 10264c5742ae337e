// Feeds the mirroring framer one byte stream three ways (whole, in pieces through push, and in
// pieces read in place through prepare/commit) and checks that all three agree.
#include "core/protocol/mirroring.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

using kestrovane::protocol::MirroringError;
using kestrovane::protocol::MirroringFramer;
using kestrovane::protocol::MirroringPacket;
using kestrovane::protocol::MirroringPacketKind;

namespace {

struct Owned {
    std::vector<std::uint8_t> payload;
    std::uint64_t timestamp;
    MirroringPacketKind kind;
    bool operator==(const Owned&) const = default;
};

struct Outcome {
    std::vector<Owned> packets;
    std::optional<MirroringError> error;
    bool operator==(const Outcome&) const = default;
};

// Returns false once the framer has failed.
bool collect(std::expected<std::span<MirroringPacket>, MirroringError> result, Outcome& into) {
    if (!result) {
        into.error = result.error();
        return false;
    }
    for (const auto& p : *result) {
        into.packets.push_back({{p.payload.begin(), p.payload.end()}, p.timestamp, p.kind});
    }
    return true;
}

// Piece sizes from a small generator seeded by the input, 1 to 300 bytes.
struct Pieces {
    std::uint32_t state;
    std::size_t next() {
        state = state * 1103515245u + 12345u;
        return 1 + (state >> 16) % 300;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint64_t limit = std::uint64_t{1} << (data[0] % 20);
    const std::uint32_t seed = data[1];
    std::span<const std::uint8_t> stream(data + 2, size - 2);

    Outcome whole;
    {
        MirroringFramer framer(limit);
        collect(framer.push(stream), whole);
    }
    // In pieces, an error drops only the packets of its own call, so compare up to the error.
    auto agree = [&](const Outcome& split) {
        if (split.error != whole.error) std::abort();
        if (!whole.error && split.packets != whole.packets) std::abort();
    };

    Outcome pushed;
    {
        MirroringFramer framer(limit);
        Pieces pieces{seed};
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min(pieces.next(), stream.size() - at);
            if (!collect(framer.push(stream.subspan(at, n)), pushed)) break;
            at += n;
        }
    }
    agree(pushed);

    Outcome read;
    {
        MirroringFramer framer(limit);
        Pieces pieces{seed + 1};
        for (std::size_t at = 0; at < stream.size();) {
            auto space = framer.prepare();
            const std::size_t n = std::min({pieces.next(), stream.size() - at, space.size()});
            std::memcpy(space.data(), stream.data() + at, n);
            if (!collect(framer.commit(n), read)) break;
            at += n;
        }
    }
    agree(read);
    return 0;
}
