/*
 * Speaks RTSP/1.0 to a receiver over one TCP control connection. request_with_cseq formats a
 * request, send_raw writes it, and read_reply moves socket bytes into buffer_ until take_reply can
 * cut a whole reply (head plus Content-Length body) off the front. Bytes past that reply stay in
 * buffer_ for the next read_reply, so a later reply that arrived in the same read is not lost.
 * Failures come back as error strings in std::expected.
 */
#include "tools/test_sender/rtsp_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "core/text.hpp"

namespace kestrovane::test_sender {
namespace {

// Serves as the TCP connect time-out and as the limit on each single receive in read_reply, so a
// silent receiver fails a read after about ten seconds of waiting.
constexpr auto kReplyTimeout = std::chrono::seconds(10);

// Succeeds only when from_chars consumes the whole view without error: "200" gives 200, while "",
// "200x", "-1" or a value beyond size_t give nullopt.
std::optional<std::size_t> parse_size(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Works because take_reply stores every name lower-cased, so "Content-Length" and "content-length"
// find the same entry.
std::optional<std::string> RtspReply::header(const std::string& name) const {
    const auto it = headers.find(text::ascii_lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// Yields nullopt while the blank line or the full body is still missing, and an error for a
// malformed head; in both cases the buffer is left as it is, because bytes are erased only once a
// whole reply has been parsed.
std::expected<std::optional<RtspReply>, std::string> take_reply(Bytes& buffer) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    const auto end = std::search(buffer.begin(), buffer.end(), kEnd.begin(), kEnd.end());
    if (end == buffer.end()) return std::nullopt;
    const std::string head(buffer.begin(), end);
    RtspReply reply;
    reply.head = head + std::string(kEnd);
    std::size_t line_start = 0;
    bool first = true;
    // The head excludes the final CRLFCRLF, so its last line has no CRLF after it; "<=" lets that
    // line be parsed, after which line_start jumps two past the end and the loop stops.
    while (line_start <= head.size()) {
        std::size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string::npos) line_end = head.size();
        const std::string_view line(head.data() + line_start, line_end - line_start);
        if (first) {
            const auto words = text::split_white_space(line);
            if (words.size() < 2 || words[0] != "RTSP/1.0") {
                return std::unexpected(fmt::format("bad status line: {}", line));
            }
            const auto status = parse_size(words[1]);
            if (!status) return std::unexpected(fmt::format("bad status line: {}", line));
            reply.status = static_cast<int>(*status);
            // The reason is the text after the code and one separator: "RTSP/1.0 404 Not Found"
            // gives "Not Found", and a line that ends at the code gives an empty reason.
            const std::size_t reason_at = line.find(words[1]) + words[1].size() + 1;
            reply.reason = reason_at < line.size() ? std::string(line.substr(reason_at)) : std::string();
            first = false;
        } else {
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) return std::unexpected(fmt::format("bad header line: {}", line));
            // The line is split at its first colon, so a value may itself contain colons; a
            // repeated header name overwrites the earlier value.
            reply.headers[text::ascii_lower(text::trim_white_space(line.substr(0, colon)))] =
                std::string(text::trim_white_space(line.substr(colon + 1)));
        }
        line_start = line_end + 2;
    }
    std::size_t body_length = 0;
    // With no Content-Length the body is empty and the reply ends at the blank line.
    if (const auto length = reply.header("content-length")) {
        const auto parsed = parse_size(*length);
        if (!parsed) return std::unexpected(fmt::format("bad Content-Length: {}", *length));
        body_length = *parsed;
    }
    const std::size_t head_length = static_cast<std::size_t>(end - buffer.begin()) + kEnd.size();
    // Example: a 30-character head gives head_length 34; a 40-byte buffer with Content-Length 10
    // has only 6 body bytes, so the call waits for more.
    if (buffer.size() - head_length < body_length) return std::nullopt;
    const auto body_begin = buffer.begin() + static_cast<std::ptrdiff_t>(head_length);
    const auto body_end = body_begin + static_cast<std::ptrdiff_t>(body_length);
    reply.body.assign(body_begin, body_end);
    buffer.erase(buffer.begin(), body_end);
    return reply;
}

std::expected<RtspClient, std::string> RtspClient::connect(const Endpoint& receiver, const std::optional<Endpoint>& from) {
    auto socket = Socket::connect_tcp(receiver, kReplyTimeout, from);
    if (!socket) return std::unexpected(socket.error());
    auto local = socket->local_endpoint();
    if (!local) return std::unexpected(local.error());
    return RtspClient(std::move(*socket), *local);
}

std::expected<RtspReply, std::string> RtspClient::request(const std::string& method, const std::string& target,
                                                          const HeaderList& headers, const Bytes& body) {
    // Post-increment: the first request carries the starting value 1, and the counter advances
    // even when the exchange then fails.
    return request_with_cseq(cseq_++, method, target, headers, body);
}

std::expected<RtspReply, std::string> RtspClient::request_with_cseq(std::uint32_t cseq, const std::string& method,
                                                                    const std::string& target, const HeaderList& headers,
                                                                    const Bytes& body) {
    // Caller headers follow CSeq in the given order; a CSeq or Content-Length passed among them is
    // written in addition to these, not in place of them.
    std::string head = fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\n", method, target, cseq);
    for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
    // Only a non-empty body gets a Content-Length, so the head alone is sent for body-less
    // requests.
    if (!body.empty()) head += fmt::format("Content-Length: {}\r\n", body.size());
    head += "\r\n";
    Bytes bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return exchange_raw(bytes);
}

std::expected<RtspReply, std::string> RtspClient::exchange_raw(const Bytes& request) {
    if (auto sent = send_raw(request); !sent) return std::unexpected(sent.error());
    return read_reply();
}

std::expected<void, std::string> RtspClient::send_raw(const Bytes& bytes) { return socket_.send_all(bytes); }

bool RtspClient::closed_by_peer(std::chrono::milliseconds timeout) { return test_sender::closed_by_peer(socket_, timeout); }

std::expected<RtspReply, std::string> RtspClient::read_reply() {
    std::array<std::uint8_t, 65536> chunk{};
    for (;;) {
        auto reply = take_reply(buffer_);
        if (!reply) return std::unexpected(reply.error());
        // The buffer is checked before any receive, so a reply already held from an earlier read
        // returns without waiting on the socket.
        if (*reply) return std::move(**reply);
        auto n = socket_.receive(chunk, kReplyTimeout);
        if (!n) return std::unexpected(n.error());
        // A receive of zero bytes means the receiver closed the connection; without this check the
        // loop would wait forever on an empty stream.
        if (*n == 0) return std::unexpected(std::string("control connection closed"));
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

}  // namespace kestrovane::test_sender
