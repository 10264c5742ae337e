/*
 * A blocking RTSP client for loopback tests. request() formats a request, writes it with send()
 * and parses the answer with read_reply(). Every read goes through fill(), which appends whatever
 * one socket read yields to buffer_. read_until() and read_reply() consume bytes from the front of
 * buffer_, so bytes beyond one reply stay for the next call and pipelined replies are returned in
 * order.
 */
#include "receiver/tests/rtsp_client.hpp"

#include <asio/connect.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

namespace kestrovane::receiver::testing {

std::optional<std::string> RtspReply::header(const std::string& name) const {
    const auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

// Binding to port 0 lets the system pick a port on the given loopback address, so the server sees
// that address as the source.
RtspClient::RtspClient(std::uint16_t port, std::string_view local_address) : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    if (!local_address.empty()) {
        socket_.bind(asio::ip::tcp::endpoint(asio::ip::make_address(local_address), 0));
    }
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Sets a five-second SO_RCVTIMEO on the native socket.
    timeval timeout{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void RtspClient::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

RtspReply RtspClient::request(std::string_view method, std::string_view target, int cseq, std::string_view headers,
                              std::string_view body) {
    // Each caller header must end in CRLF, because CSeq is appended directly after them.
    std::string text = std::string(method) + " " + std::string(target) + " RTSP/1.0\r\n" + std::string(headers) +
                       "CSeq: " + std::to_string(cseq) + "\r\n";
    // Content-Length is added only when there is a body.
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    send(text);
    auto reply = read_reply();
    // An empty result becomes an exception, so callers always get a reply.
    if (!reply) throw std::runtime_error("the connection ended before the reply");
    return *reply;
}

bool RtspClient::fill() {
    char chunk[4096];
    asio::error_code error;
    // Blocks until at least one byte arrives or an error occurs. End of stream also counts as an
    // error, so fill returns false.
    const std::size_t n = socket_.read_some(asio::buffer(chunk), error);
    if (error) return false;
    buffer_.append(chunk, n);
    return true;
}

std::optional<std::string> RtspClient::read_until(std::string_view terminator) {
    for (;;) {
        const auto end = buffer_.find(terminator);
        if (end != std::string::npos) {
            // The returned head keeps its terminator.
            std::string head = buffer_.substr(0, end + terminator.size());
            buffer_.erase(0, end + terminator.size());
            return head;
        }
        if (!fill()) return std::nullopt;
    }
}

std::optional<RtspReply> RtspClient::read_reply() {
    auto head = read_until("\r\n\r\n");
    if (!head) return std::nullopt;
    RtspReply reply;
    reply.head = *head;
    std::string_view rest = *head;
    const auto line_end = rest.find("\r\n");
    const std::string_view status_line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    // "RTSP/1.0 200 OK"
    reply.status = std::stoi(std::string(status_line.substr(9, 3)));
    reply.reason = std::string(status_line.substr(13));
    while (!rest.empty() && !rest.starts_with("\r\n")) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        const auto colon = line.find(": ");
        // Splits each line at its first ": ". A header name that repeats keeps its last value.
        reply.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
        rest.remove_prefix(end + 2);
    }
    const auto length = reply.header("Content-Length");
    // No Content-Length means an empty body.
    const std::size_t size = length ? std::stoul(*length) : 0;
    while (buffer_.size() < size) {
        if (!fill()) return std::nullopt;
    }
    // The body is taken from the front of the buffer, and any later bytes stay for the next reply.
    reply.body.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    buffer_.erase(0, size);
    return reply;
}

bool RtspClient::closed_by_peer() {
    char chunk[256];
    for (;;) {
        asio::error_code error;
        socket_.read_some(asio::buffer(chunk), error);
        // Data read before end of stream is discarded while the loop keeps reading.
        if (error == asio::error::eof) return true;
        if (error) return false;  // time limit or another failure
    }
}

std::uint16_t RtspClient::local_port() const { return socket_.local_endpoint().port(); }

}  // namespace kestrovane::receiver::testing
