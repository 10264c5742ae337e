// Decodes one request stream whole, cut in two at a chosen point, and one byte per read: all three
// must give the same requests, or the same error. Every decoded request's header values echoed
// into a reply must keep each header on its own line.
//
// Input: header limit byte, body limit byte (255 selects the receiver's limits, so that the small
// ones are reachable too), two bytes of cut position, then the stream.

#include "core/protocol/rtsp.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace {

using kestrovane::protocol::RtspDecoder;
using kestrovane::protocol::RtspError;
using kestrovane::protocol::RtspRequest;
using kestrovane::protocol::RtspResponse;

struct Outcome {
    std::vector<RtspRequest> requests;
    std::optional<RtspError> error;
};

Outcome decode(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& cuts,
               std::uint64_t header_limit, std::uint64_t body_limit) {
    RtspDecoder decoder(header_limit, body_limit);
    Outcome outcome;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
        auto result = decoder.push(stream.subspan(start, end - start));
        if (!result) {
            outcome.error = result.error();
            (void)outcome.error->message();
            return outcome;
        }
        outcome.requests.insert(outcome.requests.end(), result->begin(), result->end());
        start = end;
    }
    return outcome;
}

void check_same(const Outcome& whole, const Outcome& split) {
    if (whole.error ? split.error != whole.error : (split.error || split.requests != whole.requests)) {
        std::abort();
    }
}

void check_echo(const RtspRequest& request) {
    RtspResponse reply = RtspResponse::ok(request.cseq());
    std::size_t index = 0;
    for (const auto& entry : request.headers) {
        reply = std::move(reply).with_header(fmt::format("X-Echo-{}", index++), entry.second);
    }
    const auto bytes = reply.to_bytes();
    std::size_t lines = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) std::abort();
        if (bytes[i] == '\n') {
            if (i == 0 || bytes[i - 1] != '\r') std::abort();
            ++lines;
        }
    }
    // Status line, one line per header, the empty line.
    if (lines != reply.headers.size() + 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint64_t header_limit = data[0] == 255 ? 65536 : data[0];
    const std::uint64_t body_limit = data[1] == 255 ? 16777216 : data[1];
    const std::span<const std::uint8_t> stream(data + 4, size - 4);
    const std::size_t cut = (std::size_t{data[2]} << 8 | data[3]) % (stream.size() + 1);

    const Outcome whole = decode(stream, {}, header_limit, body_limit);
    check_same(whole, decode(stream, {cut}, header_limit, body_limit));
    std::vector<std::size_t> every_byte(stream.size());
    for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
    check_same(whole, decode(stream, every_byte, header_limit, body_limit));

    for (const auto& request : whole.requests) check_echo(request);
    return 0;
}
