#pragma once
// A fake account and update service for tests: HTTPS on 127.0.0.1 with a certificate from a
// throw-away CA made when the service starts. Each test scripts the replies by path and reads
// back the requests it received. Give the client base_url() and ca_file():
//   HttpClient::create({.base_url = service.base_url(), .extra_ca_file = service.ca_file()})

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovane::desktop::testing {

struct FakeReply {
    enum class Framing {
        Length,   // Content-Length: the body's size, or declared_length
        Chunked,  // Transfer-Encoding: chunked, in pieces of chunk_size bytes
    };
    enum class Stall {
        None,
        BeforeReply,    // read the request and answer nothing until the client gives up
        UntilReleased,  // read the request and answer only once FakeService::release() is called
        AfterBody,      // send the head and the body but never end the reply
    };

    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    Framing framing = Framing::Length;
    std::optional<std::uint64_t> declared_length{};
    std::size_t chunk_size = 16 * 1024;
    Stall stall = Stall::None;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::optional<std::string> query;  // the text after "?"
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order

    // The value of the first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
};

class FakeService {
public:
    enum class Certificate {
        Trusted,    // issued by the CA in ca_file()
        Untrusted,  // issued by another throw-away CA, which no client is given
    };

    // On 127.0.0.1 at `port` (a free one when 0), with a certificate for 127.0.0.1, localhost and
    // `host_name` when one is given.
    explicit FakeService(Certificate certificate = Certificate::Trusted, const std::string& host_name = {},
                         std::uint16_t port = 0);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "https://127.0.0.1:{port}", without a trailing slash.
    const std::string& base_url() const { return base_url_; }
    // The CA certificate (PEM) that issued the service's certificate when it is trusted.
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // Answers requests for `path` (without the query) with `reply`; any other path gets an empty 404.
    void reply(std::string path, FakeReply reply);

    // Every request received so far, in order.
    std::vector<RecordedRequest> requests() const;
    // Waits up to `wait` until `count` requests have been received; whether they were.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
    // Sends every reply held back (Stall::UntilReleased) so far.
    void release();

private:
    struct Server;
    std::unique_ptr<Server> server_;
    std::string base_url_;
    std::filesystem::path ca_file_;
};

// An HTTP proxy on 127.0.0.1 that tunnels CONNECT requests to ports of this machine, for checking
// that a client takes its proxy from the environment (https_proxy=url()).
class FakeProxy {
public:
    FakeProxy();
    ~FakeProxy();
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    // "http://127.0.0.1:{port}"
    const std::string& url() const { return url_; }
    // The target ("host:port") of every CONNECT received so far, in order.
    std::vector<std::string> tunnels() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::string url_;
};

}  // namespace kestrovane::desktop::testing
