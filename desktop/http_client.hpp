#pragma once
// The HTTPS client of the account and update service, on libcurl: https only, server
// certificates checked against the system's CA store, proxies taken from the environment (libcurl
// reads https_proxy, all_proxy and no_proxy itself), a connect time-out of 10 s and a total one of
// 30 s unless a request sets its own. Transfers run on one thread of the client's own, driven by
// libcurl's multi interface; a request's task only waits, so a slow service never holds one of
// the runtime's worker threads. Nothing here logs, and a request's token never appears in an
// error text.

#include "desktop/service.hpp"
#include "desktop/url.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrovane::desktop {

namespace detail {
class CurlDriver;
struct HttpTransfer;
}  // namespace detail

struct HttpClientOptions {
    // The service's origin; requests are made to addresses built on it.
    std::string base_url{service_base_url};
    // Certificates trusted besides the system's (PEM); only tests set it, for their own CA.
    std::optional<std::filesystem::path> extra_ca_file{};
};

struct HttpRequest {
    Url url;
    // Sent as "Authorization: Bearer ..." and treated as a credential: never shown in a text, and
    // never sent on to another host when the service redirects.
    std::optional<std::string> bearer_token{};
    // The whole request, from connecting to the end of the body; the client's 30 s when unset.
    std::optional<std::chrono::milliseconds> timeout{};
};

// A response whose status and headers have arrived; its body is read with next_chunk() (or the
// readers below). Dropping it ends the transfer.
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    std::uint16_t status() const { return status_; }
    // The length the response declares (Content-Length), when it declares one.
    std::optional<std::uint64_t> content_length() const { return content_length_; }
    // The address that answered (the last one when the service redirected).
    const std::string& url() const { return url_; }

    // The next piece of the body as it arrives; nothing once the body has ended; the client's
    // error text when the transfer fails (connection lost, time-out).
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk();

private:
    friend class HttpClient;
    HttpResponse(std::shared_ptr<detail::CurlDriver> driver, std::shared_ptr<detail::HttpTransfer> transfer);

    std::shared_ptr<detail::CurlDriver> driver_;
    std::shared_ptr<detail::HttpTransfer> transfer_;
    std::uint16_t status_ = 0;
    std::optional<std::uint64_t> content_length_;
    std::string url_;
};

class HttpClient {
public:
    // Fails when the base address is not an https origin or the extra CA file cannot be read.
    static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The service's origin, without a trailing slash.
    const std::string& base_url() const { return base_url_; }

    // Sends a GET and completes when the response's status and headers have arrived, or with the
    // client's error text (an address that is not https, no connection, TLS failure, time-out).
    asio::awaitable<std::expected<HttpResponse, std::string>> get(HttpRequest request);

private:
    struct ExtraCertificates;
    HttpClient(std::string base_url, std::shared_ptr<ExtraCertificates> certificates);

    std::string base_url_;
    std::shared_ptr<ExtraCertificates> extra_certificates_;
    std::shared_ptr<detail::CurlDriver> driver_;
};

// The error text for a status from 400 to 599, naming the status and the address; nothing for
// any other status.
std::optional<std::string> status_error(const HttpResponse& response);

// The whole body, read as it arrives. When the response declares a length above `limit`, fails
// with `message` at once without reading; otherwise fails with `message` as soon as the body
// passes `limit` bytes (a body of exactly `limit` bytes is accepted). A failed transfer gives the
// client's error text.
asio::awaitable<std::expected<std::string, std::string>> read_body_limited(HttpResponse& response, std::size_t limit,
                                                                           std::string message);

// The whole body, however long.
asio::awaitable<std::expected<std::string, std::string>> read_body(HttpResponse& response);

}  // namespace kestrovane::desktop
