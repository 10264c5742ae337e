#pragma once
// RTSP/1.0 messages of a control connection: the incremental request decoder, the request and
// reply types, the method words and the reply writer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::protocol {

class Method {
public:
    enum class Kind : std::uint8_t {
        Options,
        Announce,
        Setup,
        Record,
        Pause,
        Flush,
        Teardown,
        GetParameter,
        SetParameter,
        Get,
        Post,
        Other,
    };

    // Exact, case-sensitive: "options" is an Other word.
    static Method parse(std::string_view word);

    Kind kind() const { return kind_; }
    std::string_view as_str() const;

    friend bool operator==(const Method&, const Method&) = default;

private:
    Method(Kind kind, std::string other) : kind_(kind), other_(std::move(other)) {}

    Kind kind_;
    std::string other_;  // the word, for Other only
};

// The order of std::string (bytes compared as unsigned char), in line: header names are short
// and differ early, so a call into the C library's memcmp would cost more than the comparison.
struct HeaderNameOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        const std::size_t common = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < common; ++i) {
            if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
        return a.size() < b.size();
    }
};

// Ordered by the names' bytes; looked up without a copy.
using HeaderMap = std::map<std::string, std::string, HeaderNameOrder>;

struct RtspRequest {
    Method method;
    std::string target;
    std::string version;
    HeaderMap headers;  // lower-cased names, trimmed values
    std::vector<std::uint8_t> body;

    // Looks the name up lower-cased (ASCII letters only).
    std::optional<std::string_view> header(std::string_view name) const;
    // Header "cseq" as an unsigned 32-bit decimal number; nothing when missing or malformed.
    std::optional<std::uint32_t> cseq() const;

    friend bool operator==(const RtspRequest&, const RtspRequest&) = default;
};

struct RtspError {
    enum class Kind : std::uint8_t {
        HeaderNotUtf8,
        InvalidRequestLine,
        InvalidHeaderLine,
        ConflictingContentLength,
        InvalidContentLength,
        HeaderTooLarge,
        BodyTooLarge,
    };

    Kind kind;
    std::string text;        // the offending line or Content-Length value
    // The Content-Length value of BodyTooLarge; for HeaderTooLarge the least header length over the
    // limit (the limit plus one), which every way of cutting the stream reaches alike.
    std::uint64_t size = 0;

    std::string message() const;

    friend bool operator==(const RtspError&, const RtspError&) = default;
};

// One per control connection. Requests come out exactly as if every byte had arrived in one read:
// neither the header limit nor any result depends on how the stream is cut into reads.
class RtspDecoder {
public:
    RtspDecoder(std::uint64_t max_header_bytes, std::uint64_t max_body_bytes);

    // Appends the bytes and returns every request now complete, in order; the caller may move
    // them out, and they stay until the next call. An error discards the requests of this call
    // and sticks: every later call fails with it again.
    std::expected<std::span<RtspRequest>, RtspError> push(std::span<const std::uint8_t> bytes);

    // The whole length (header block, terminator and body) of the request whose header block is
    // in and whose body is still arriving; 0 when there is none. What a caller that bounds the
    // memory of bodies in transit has to allow for.
    std::uint64_t incomplete_request_bytes() const { return pending_ ? pending_->total : 0; }
    // Makes room for the rest of that request at once, so that its body is never moved while it
    // arrives (a caller does so once it has the memory to spare).
    void reserve_incomplete_request() {
        if (pending_) buffer_.reserve(pending_->total);
    }

private:
    // A request whose header block is parsed and whose body is still arriving.
    struct Pending {
        RtspRequest request;
        std::size_t body_offset;  // from the request's first byte
        std::size_t total;        // header block, terminator and body
    };

    std::optional<RtspError> decode(std::string_view bytes);
    // `held` is all there is so far of the request it begins. Once the request is complete, moves
    // it to requests_ and answers its length; 0 while it is incomplete.
    std::expected<std::size_t, RtspError> decode_request(std::string_view held);
    std::optional<std::size_t> find_terminator(std::string_view held);
    std::expected<Pending, RtspError> parse_head(std::string_view block) const;

    std::uint64_t max_header_bytes_;
    std::uint64_t max_body_bytes_;
    std::vector<std::uint8_t> buffer_;  // the incomplete request, from its first byte
    // Offsets below refer to the first byte of the incomplete request.
    std::size_t scanned_ = 0;  // offsets known not to start a terminator
    std::vector<std::size_t> line_ends_;  // offsets of the CR LFs of its header block so far
    std::optional<Pending> pending_;
    std::optional<RtspError> failure_;
    std::vector<RtspRequest> requests_;  // the result of the last call, its room reused when small
};

struct RtspResponse {
    std::uint16_t status = 200;
    std::string reason;
    HeaderMap headers;  // names as given by the handlers
    std::vector<std::uint8_t> body;

    // 200 "OK" with "CSeq" (when given) and "Server".
    static RtspResponse ok(std::optional<std::uint32_t> cseq);

    RtspResponse with_header(std::string_view name, std::string_view value) &&;
    RtspResponse with_body(std::string_view content_type, std::vector<std::uint8_t> body) &&;

    // Header values may echo a request's text, which can hold a lone CR or LF; each is written as
    // a space so that a value can never end its line early or add a header of its own.
    std::vector<std::uint8_t> to_bytes() const;
};

}  // namespace kestrovane::protocol
