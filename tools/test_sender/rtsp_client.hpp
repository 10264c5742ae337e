#pragma once
// The sender's side of one RTSP control connection: writes requests with a running CSeq and reads
// each reply whole.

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

    std::optional<std::string> header(const std::string& lower_case_name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Cuts one reply off the front of `buffer`; nullopt while it is incomplete.
std::expected<std::optional<RtspReply>, std::string> take_reply(Bytes& buffer);

class RtspClient {
public:
    static std::expected<RtspClient, std::string> connect(const Endpoint& receiver);

    std::expected<RtspReply, std::string> request(const std::string& method, const std::string& target,
                                                  const HeaderList& headers = {}, const Bytes& body = {});
    // Writes raw bytes as they are and reads one reply (for requests a well-behaved sender never writes).
    std::expected<RtspReply, std::string> exchange_raw(const Bytes& request);
    std::uint32_t next_cseq() const { return cseq_; }
    const Endpoint& local_endpoint() const { return local_; }

private:
    RtspClient(Socket socket, Endpoint local) : socket_(std::move(socket)), local_(local) {}
    std::expected<RtspReply, std::string> read_reply();

    Socket socket_;
    Endpoint local_;
    Bytes buffer_;
    std::uint32_t cseq_ = 1;
};

}  // namespace kestrovane::test_sender
