#pragma once
// A blocking RTSP client for loopback tests: sends raw bytes or whole requests and reads replies.
// Every read gives up after five seconds so that a fault cannot hang a test.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::receiver::testing {

struct RtspReply {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // names as sent
    std::vector<std::uint8_t> body;
    std::string head;  // status line and header lines as received, up to the empty line

    std::optional<std::string> header(const std::string& name) const;
    std::string body_text() const { return std::string(body.begin(), body.end()); }
};

class RtspClient {
public:
    // Connects to the port on 127.0.0.1, from the given local address when one is given.
    explicit RtspClient(std::uint16_t port, std::string_view local_address = {});

    void send(std::string_view bytes);
    // One request with CSeq and Content-Length (when there is a body) added after `headers`.
    RtspReply request(std::string_view method, std::string_view target, int cseq, std::string_view headers = {},
                      std::string_view body = {});
    // The next reply; nothing when the connection ends first.
    std::optional<RtspReply> read_reply();
    // True when the server closes the connection (reads end of stream) within the time limit.
    bool closed_by_peer();

    std::uint16_t local_port() const;

private:
    std::optional<std::string> read_until(std::string_view terminator);
    bool fill();

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string buffer_;
};

}  // namespace kestrovane::receiver::testing
