#pragma once
// The sender's side of one RTSP control connection: writes requests with a running CSeq (or one the
// caller chooses) and reads each reply whole. Tests also use it to write raw bytes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/test_sender/net.hpp"

namespace kestrovane::test_sender {

struct RtspReply {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers; // names lower-cased
    Bytes body;
    std::string head;  // status line and header lines as received, up to and with the empty line

    // Looked up without regard to the case of the name.
    std::optional<std::string> header(const std::string& name) const;
    std::string body_text() const { return std::string(body.begin(), body.end()); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Cuts one reply off the front of `buffer`; nullopt while it is incomplete.
std::expected<std::optional<RtspReply>, std::string> take_reply(Bytes& buffer);

class RtspClient {
public:
    // From the local address `from` when one is given (its port 0: any).
    static std::expected<RtspClient, std::string> connect(const Endpoint& receiver,
                                                          const std::optional<Endpoint>& from = std::nullopt);

    std::expected<RtspReply, std::string> request(const std::string& method, const std::string& target,
                                                  const HeaderList& headers = {}, const Bytes& body = {});
    // The same with the caller's CSeq; the running CSeq is not touched.
    std::expected<RtspReply, std::string> request_with_cseq(std::uint32_t cseq, const std::string& method,
                                                            const std::string& target, const HeaderList& headers = {},
                                                            const Bytes& body = {});
    // Writes raw bytes as they are and reads one reply (for requests a well-behaved sender never writes).
    std::expected<RtspReply, std::string> exchange_raw(const Bytes& request);
    std::expected<void, std::string> send_raw(const Bytes& bytes);
    // The next reply; an error when the connection ends or nothing whole comes within the time-out.
    std::expected<RtspReply, std::string> read_reply();
    // True once the receiver ends or resets the connection within `timeout`.
    bool closed_by_peer(std::chrono::milliseconds timeout);
    std::uint32_t next_cseq() const { return cseq_; }
    const Endpoint& local_endpoint() const { return local_; }

private:
    RtspClient(Socket socket, Endpoint local) : socket_(std::move(socket)), local_(local) {}

    Socket socket_;
    Endpoint local_;
    Bytes buffer_;
    std::uint32_t cseq_ = 1;
};

}  // namespace kestrovane::test_sender
