#include "core/protocol/rtsp.hpp"

#include "core/protocol/decimal.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace kestrovane::protocol {

namespace {

constexpr std::array<std::string_view, 11> kMethodWords = {
    "OPTIONS", "ANNOUNCE", "SETUP",         "RECORD", "PAUSE", "FLUSH",
    "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER", "GET",    "POST",
};

constexpr std::string_view kTerminator = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kContentLength = "content-length";
constexpr std::size_t kKeptRequests = 16;
constexpr std::size_t kKeptCapacity = 4096;
constexpr std::size_t kHeaderPiece = 1024;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Offset of the first CR LF at or after `from`, or npos. Header lines are short, so the CRs are
// looked for eight bytes at a time in line rather than by a call into the C library per line.
static_assert(std::endian::native == std::endian::little, "the first CR of a word is its lowest flagged byte");
std::size_t find_line_end(std::string_view text, std::size_t from) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const char* bytes = text.data();
    std::size_t at = from;
    while (at + sizeof(std::uint64_t) <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        const std::uint64_t crs = word ^ (kOnes * '\r');
        // The lowest flagged byte is the first CR of the word; flags above it may be false.
        const std::uint64_t flags = (crs - kOnes) & ~crs & kHighs;
        if (flags == 0) {
            at += sizeof word;
            continue;
        }
        at += static_cast<std::size_t>(std::countr_zero(flags)) / 8;
        if (at + 1 < text.size() && bytes[at + 1] == '\n') return at;
        ++at;
    }
    for (; at + 1 < text.size(); ++at) {
        if (bytes[at] == '\r' && bytes[at + 1] == '\n') return at;
    }
    return std::string_view::npos;
}

// How many of the last bytes could be the start of a terminator still arriving.
std::size_t partial_terminator_length(std::string_view tail) {
    for (std::size_t k = std::min<std::size_t>(3, tail.size()); k > 0; --k) {
        if (tail.ends_with(kTerminator.substr(0, k))) return k;
    }
    return 0;
}

std::optional<RtspError> add_header_line(HeaderMap& headers, std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return RtspError{RtspError::Kind::InvalidHeaderLine, std::string(line), 0};
    }
    const std::string_view raw_name = text::trim_white_space(line.substr(0, colon));
    if (raw_name.empty()) return RtspError{RtspError::Kind::InvalidHeaderLine, std::string(line), 0};
    std::string name = text::ascii_lower(raw_name);
    const std::string_view value = text::trim_white_space(line.substr(colon + 1));

    const auto [it, inserted] = headers.try_emplace(std::move(name), value);
    if (inserted || it->second == value) return std::nullopt;
    if (it->first == kContentLength) return RtspError{RtspError::Kind::ConflictingContentLength, {}, 0};
    it->second.append(", ").append(value);
    return std::nullopt;
}

}  // namespace

Method Method::parse(std::string_view word) {
    for (std::size_t i = 0; i < kMethodWords.size(); ++i) {
        if (word == kMethodWords[i]) return Method(static_cast<Kind>(i), {});
    }
    return Method(Kind::Other, std::string(word));
}

std::string_view Method::as_str() const {
    return kind_ == Kind::Other ? std::string_view(other_) : kMethodWords[static_cast<std::size_t>(kind_)];
}

std::optional<std::string_view> RtspRequest::header(std::string_view name) const {
    const auto it = headers.find(text::ascii_lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint32_t> RtspRequest::cseq() const {
    const auto value = header("cseq");
    if (!value) return std::nullopt;
    const auto number = parse_decimal(text::trim_white_space(*value), std::numeric_limits<std::uint32_t>::max());
    if (!number) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

std::string RtspError::message() const {
    switch (kind) {
        case Kind::HeaderNotUtf8: return "RTSP header is not valid UTF-8";
        case Kind::InvalidRequestLine: return fmt::format("invalid RTSP request line: {}", text);
        case Kind::InvalidHeaderLine: return fmt::format("invalid RTSP header line: {}", text);
        case Kind::ConflictingContentLength: return "conflicting duplicate Content-Length headers";
        case Kind::InvalidContentLength: return fmt::format("invalid Content-Length value: {}", text);
        case Kind::HeaderTooLarge: return fmt::format("RTSP header exceeds configured limit ({} bytes)", size);
        case Kind::BodyTooLarge: return fmt::format("RTSP body exceeds configured limit ({} bytes)", size);
    }
    return {};
}

RtspDecoder::RtspDecoder(std::uint64_t max_header_bytes, std::uint64_t max_body_bytes)
    : max_header_bytes_(max_header_bytes), max_body_bytes_(max_body_bytes) {}

std::expected<std::span<RtspRequest>, RtspError> RtspDecoder::push(std::span<const std::uint8_t> bytes) {
    requests_.clear();
    // Senders send a request at a time; the room of a pipelined burst is not kept while the
    // connection waits for its next read.
    if (requests_.capacity() > kKeptRequests) requests_ = {};
    if (failure_) return std::unexpected(*failure_);
    if (auto error = decode(as_text(bytes))) {
        failure_ = *error;
        buffer_ = {};
        requests_ = {};
        return std::unexpected(std::move(*error));
    }
    return std::span<RtspRequest>(requests_);
}

// Requests are decoded where the bytes lie: only a request that is still incomplete is copied
// into buffer_, and a request completed there is given no more of the bytes than it needs, so
// that the requests after it are decoded from the bytes as they came.
std::optional<RtspError> RtspDecoder::decode(std::string_view bytes) {
    std::size_t used = 0;
    while (!buffer_.empty() && used < bytes.size()) {
        // The body's length is known once the header block is in; until then the header block
        // grows by pieces, each scanned once.
        const std::size_t wanted = pending_ ? pending_->total - buffer_.size() : kHeaderPiece;
        const std::size_t taken = std::min(wanted, bytes.size() - used);
        buffer_.insert(buffer_.end(), bytes.begin() + used, bytes.begin() + used + taken);
        used += taken;
        auto decoded = decode_request(as_text(buffer_));
        if (!decoded) return std::move(decoded.error());
        if (*decoded == 0) continue;
        used -= buffer_.size() - *decoded;  // what followed the request goes back to the bytes
        // A large request's room goes back once the request is out.
        if (buffer_.capacity() > kKeptCapacity) {
            buffer_ = {};
        } else {
            buffer_.clear();
        }
    }
    while (used < bytes.size()) {
        auto decoded = decode_request(bytes.substr(used));
        if (!decoded) return std::move(decoded.error());
        if (*decoded == 0) break;
        used += *decoded;
    }
    buffer_.insert(buffer_.end(), bytes.begin() + used, bytes.end());
    return std::nullopt;
}

std::expected<std::size_t, RtspError> RtspDecoder::decode_request(std::string_view held) {
    if (!pending_) {
        const auto header_length = find_terminator(held);
        if (!header_length) {
            // Too large only once no terminator can start within the limit any more, whatever
            // the next read brings. The size reported is the least header length known to be
            // over the limit, so that it too is the same for every way the stream is cut.
            if (held.size() - partial_terminator_length(held) > max_header_bytes_) {
                return std::unexpected(RtspError{RtspError::Kind::HeaderTooLarge, {}, max_header_bytes_ + 1});
            }
            return 0;
        }
        auto parsed = parse_head(held.substr(0, *header_length));
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        pending_.emplace(std::move(*parsed));
        line_ends_.clear();
    }
    if (held.size() < pending_->total) return 0;

    RtspRequest& request = requests_.emplace_back(std::move(pending_->request));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(held.data());
    request.body.assign(bytes + pending_->body_offset, bytes + pending_->total);
    const std::size_t total = pending_->total;
    pending_.reset();
    scanned_ = 0;
    return total;
}

// Searches only where a terminator could still be within the limit, and never twice over the
// same bytes, so that a header block arriving in small reads costs linear time. The line ends
// met on the way are kept for parse_head, which so never scans the block for them again.
std::optional<std::size_t> RtspDecoder::find_terminator(std::string_view held) {
    const std::size_t available = held.size();
    const std::uint64_t limit_end = max_header_bytes_ + std::min<std::uint64_t>(
        kTerminator.size(), std::numeric_limits<std::uint64_t>::max() - max_header_bytes_);
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(available, limit_end));
    if (scanned_ >= end) return std::nullopt;

    const std::string_view window = held.substr(0, end);
    for (std::size_t at = find_line_end(window, scanned_); at != std::string_view::npos;
         at = find_line_end(window, at + kLineEnd.size())) {
        if (window.substr(at + kLineEnd.size()).starts_with(kLineEnd)) {
            // A line end kept while the bytes after it were still missing may be this one.
            if (!line_ends_.empty() && line_ends_.back() >= at) line_ends_.pop_back();
            return at;
        }
        if (line_ends_.empty() || at > line_ends_.back()) line_ends_.push_back(at);
    }
    scanned_ = std::max(scanned_, end >= 3 ? end - 3 : 0);
    return std::nullopt;
}

std::expected<RtspDecoder::Pending, RtspError> RtspDecoder::parse_head(std::string_view block) const {
    if (!text::is_valid_utf8(block)) return std::unexpected(RtspError{RtspError::Kind::HeaderNotUtf8, {}, 0});

    // The block's lines end at line_ends_ (found by find_terminator); the last runs to its end.
    const auto line_end = [&](std::size_t index) {
        return index < line_ends_.size() ? line_ends_[index] : block.size();
    };
    const std::string_view request_line = block.substr(0, line_end(0));
    std::string_view rest = request_line;
    const std::array<std::string_view, 3> words = {text::take_word(rest), text::take_word(rest), text::take_word(rest)};
    if (!text::take_word(rest).empty() || !words[2].starts_with("RTSP/")) {
        return std::unexpected(RtspError{RtspError::Kind::InvalidRequestLine, std::string(request_line), 0});
    }

    HeaderMap headers;
    for (std::size_t index = 0; index < line_ends_.size(); ++index) {
        const std::size_t line_start = line_ends_[index] + kLineEnd.size();
        if (auto error = add_header_line(headers, block.substr(line_start, line_end(index + 1) - line_start))) {
            return std::unexpected(std::move(*error));
        }
    }

    std::uint64_t body_length = 0;
    if (const auto it = headers.find(kContentLength); it != headers.end()) {
        const auto value = parse_decimal(it->second, std::numeric_limits<std::uint64_t>::max());
        if (!value) return std::unexpected(RtspError{RtspError::Kind::InvalidContentLength, it->second, 0});
        body_length = *value;
    }
    const std::uint64_t body_offset = block.size() + kTerminator.size();
    if (body_length > max_body_bytes_ ||
        body_length > std::numeric_limits<std::size_t>::max() - body_offset) {
        return std::unexpected(RtspError{RtspError::Kind::BodyTooLarge, {}, body_length});
    }

    return Pending{
        .request = RtspRequest{Method::parse(words[0]), std::string(words[1]), std::string(words[2]),
                               std::move(headers), {}},
        .body_offset = static_cast<std::size_t>(body_offset),
        .total = static_cast<std::size_t>(body_offset + body_length),
    };
}

RtspResponse RtspResponse::ok(std::optional<std::uint32_t> cseq) {
    RtspResponse response{.status = 200, .reason = "OK", .headers = {}, .body = {}};
    if (cseq) response.headers.emplace("CSeq", fmt::format("{}", *cseq));
    response.headers.emplace("Server", "AirTunes/220.68");
    return response;
}

RtspResponse RtspResponse::with_header(std::string_view name, std::string_view value) && {
    headers.insert_or_assign(std::string(name), std::string(value));
    return std::move(*this);
}

RtspResponse RtspResponse::with_body(std::string_view content_type, std::vector<std::uint8_t> new_body) && {
    headers.insert_or_assign("Content-Type", std::string(content_type));
    body = std::move(new_body);
    return std::move(*this);
}

std::vector<std::uint8_t> RtspResponse::to_bytes() const {
    std::string head = fmt::format("RTSP/1.0 {} {}\r\n", status, reason);
    for (const auto& [name, value] : headers) {
        head.append(name).append(": ");
        const std::size_t value_start = head.size();
        head.append(value);
        std::replace_if(head.begin() + static_cast<std::ptrdiff_t>(value_start), head.end(),
                        [](char c) { return c == '\r' || c == '\n'; }, ' ');
        head.append(kLineEnd);
    }
    if (!body.empty()) head.append(fmt::format("Content-Length: {}\r\n", body.size()));
    head.append(kLineEnd);

    std::vector<std::uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

}  // namespace kestrovane::protocol
