#pragma once
// Helpers shared by the receiver tests.

#include "tools/test_sender/rtsp_client.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestrovane::receiver::testing {

// A fresh directory under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Asks `done` again every few milliseconds until it answers true or the time runs out; gives its
// last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// A control connection to the port on 127.0.0.1, from the given local address when one is given.
// Failures here and below throw, which fails the test.
test_sender::RtspClient rtsp_connect(std::uint16_t port, const std::string& local_address = {});
// One request with the caller's CSeq and a body given as text; its reply.
test_sender::RtspReply rtsp_request(test_sender::RtspClient& client, const std::string& method,
                                    const std::string& target, int cseq, const test_sender::HeaderList& headers = {},
                                    std::string_view body = {});
void rtsp_send(test_sender::RtspClient& client, std::string_view bytes);

}  // namespace kestrovane::receiver::testing
