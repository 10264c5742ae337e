/*
 * Support code for the receiver tests: a scoped temporary directory, polling, whole-file I/O and
 * wrappers over the test sender's RTSP client. The wrappers turn each error result into a
 * std::runtime_error with the client's message, and the client from rtsp_connect is then passed by
 * reference to rtsp_request and rtsp_send.
 */
#include "receiver/tests/test_support.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <stdlib.h>

namespace kestrovane::receiver::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrovane-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable std::string buffer
    // is passed and then kept as the path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps removal failures from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // done is checked before the deadline, so a condition that is already true succeeds even with
    // a zero limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

test_sender::RtspClient rtsp_connect(std::uint16_t port, const std::string& local_address) {
    const auto to = test_sender::Endpoint::parse("127.0.0.1", port);
    std::optional<test_sender::Endpoint> from;
    // Port 0 is passed for the local side, and a local address that fails to parse throws from
    // value().
    if (!local_address.empty()) from = test_sender::Endpoint::parse(local_address, 0).value();
    auto client = test_sender::RtspClient::connect(to.value(), from);
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
}

test_sender::RtspReply rtsp_request(test_sender::RtspClient& client, const std::string& method,
                                    const std::string& target, int cseq, const test_sender::HeaderList& headers,
                                    std::string_view body) {
    auto reply = client.request_with_cseq(static_cast<std::uint32_t>(cseq), method, target, headers,
                                          test_sender::Bytes(body.begin(), body.end()));
    if (!reply) throw std::runtime_error(reply.error());
    return std::move(*reply);
}

void rtsp_send(test_sender::RtspClient& client, std::string_view bytes) {
    auto sent = client.send_raw(test_sender::Bytes(bytes.begin(), bytes.end()));
    if (!sent) throw std::runtime_error(sent.error());
}

}  // namespace kestrovane::receiver::testing
