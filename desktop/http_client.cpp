/*
 * Sends HTTPS GET requests through libcurl's multi interface on one thread owned by each client,
 * and hands the responses to coroutines. get configures an easy handle, wraps it in an
 * HttpResponse, queues it on the CurlDriver and waits until the final reply's head arrives or the
 * transfer ends. libcurl's callbacks on the driver thread fill the shared HttpTransfer and wake
 * waiting coroutines through its WaitQueue. next_chunk drains the buffered body and asks the
 * driver to resume a paused transfer. Dropping an HttpResponse queues an abandon, which removes
 * the handle from the multi handle.
 */
#include "desktop/http_client.hpp"

#include "core/async/wait_queue.hpp"
#include "core/io_error.hpp"
#include "core/text.hpp"

#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrovane::desktop {

namespace {

// In milliseconds, as the _MS options take them; the total one applies only when a request sets no
// time-out of its own.
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kTotalTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;
constexpr const char* kUserAgent = "Kestrovane/1.1.2";
// Beyond this much body waiting to be read, libcurl pauses the transfer until the reader catches
// up, so a fast service cannot make the client hold more than this of a body nobody reads. Kept
// near one TLS record, so that a reader with a byte limit holds little more than its limit.
constexpr std::size_t kBufferedBodyCap = 16 * 1024;

// Lets unique_ptr free an easy handle with curl_easy_cleanup.
struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// create calls this before any handle is made. If curl_global_init throws, std::call_once leaves
// the flag unset, so the next create tries again.
void initialise_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot be initialised");
    });
}

// Checks for bytes below 0x20 and DEL, for example the CR and LF in "abc\r\n". get refuses a token
// holding any of them, because a line break would end the Authorization header line early.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Only status_error calls this, for statuses from 400 to 599. An unlisted code such as 499 gets
// "<unknown status code>".
std::string_view reason_phrase(unsigned status) {
    static const std::map<unsigned, std::string_view> phrases = {
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    const auto found = phrases.find(status);
    return found == phrases.end() ? "<unknown status code>" : found->second;
}

}  // namespace

namespace detail {

// One request: set up on the caller's thread, then driven by the client's thread. The fields
// below `waits` are shared between the two and guarded by its mutex.
struct HttpTransfer {
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::string requested_url;
    // libcurl writes a failed transfer's message here. The zeroed first byte tells failure_text
    // whether a message was written.
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    // Keeps the certificates alive while this transfer can still open connections, since
    // CURLOPT_SSL_CTX_DATA points into them.
    std::shared_ptr<const void> extra_certificates;  // read by the TLS set-up of each connection

    // Used on the client's thread only: whether the header block being read names a Location
    // that libcurl would follow (a non-empty one).
    bool block_has_location = false;

    // Shared so that async_wait_until can hold the queue alongside the transfer.
    std::shared_ptr<async::detail::WaitQueue> waits = std::make_shared<async::detail::WaitQueue>();
    bool headers_ready = false;
    std::uint16_t status = 0;
    // Left unset when libcurl reports -1, meaning no declared length.
    std::optional<std::uint64_t> content_length;
    std::string effective_url;
    std::deque<std::string> chunks;
    // The total size of the queued chunks, compared with kBufferedBodyCap.
    std::size_t buffered = 0;
    // Set when on_body paused the transfer, so next_chunk asks for one resume once the buffer has
    // room again.
    bool paused = false;
    bool finished = false;
    // Set only when the transfer ends with an error. next_chunk reports it after every buffered
    // chunk has been handed out.
    std::optional<std::string> failure;

    // Caller holds waits->mutex.
    void take_response_head() {
        // Called from on_header at the end of the final reply's header block, or from finish when
        // a successful transfer ends before that. It fills status, declared length and the
        // answering address, then sets headers_ready, which releases get's wait.
        long code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        status = static_cast<std::uint16_t>(code);
        curl_off_t length = -1;
        curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) content_length = static_cast<std::uint64_t>(length);
        char* url = nullptr;
        curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &url);
        effective_url = url != nullptr ? url : requested_url;
        headers_ready = true;
    }

    std::string failure_text(CURLcode code) const {
        // Uses libcurl's detailed message when it wrote one, otherwise the code's generic text.
        // The wording depends on whether the head had already arrived.
        const std::string reason = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
        if (!headers_ready) return fmt::format("error sending request for url ({}): {}", requested_url, reason);
        return fmt::format("error reading response body from url ({}): {}", effective_url, reason);
    }
};

// The client's thread: runs libcurl's multi interface and the commands that other threads queue
// for it (start, resume after a pause, abandon), since a multi handle is used by one thread only.
class CurlDriver {
public:
    // The thread starts last, so multi_ is set before run uses it. The thread holds this, so the
    // destructor must join it before the driver's members go.
    CurlDriver() : multi_(curl_multi_init()) {
        if (multi_ == nullptr) throw std::runtime_error("libcurl multi handle cannot be created");
        thread_ = std::thread([this] { run(); });
    }

    // The wakeup ends a poll in progress, so run sees stopping_ and returns. After the join, only
    // this thread touches transfers_. Commands still queued are dropped unrun.
    ~CurlDriver() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        // Nobody waits on what is left: every response and request holds this driver.
        for (auto& [easy, transfer] : transfers_) curl_multi_remove_handle(multi_, easy);
        transfers_.clear();
        curl_multi_cleanup(multi_);
    }

    CurlDriver(const CurlDriver&) = delete;
    CurlDriver& operator=(const CurlDriver&) = delete;

    // Every multi-handle call is made on the driver thread. If adding fails, the transfer is
    // marked finished with a failure and its waiters are woken, so get does not wait forever.
    void start(std::shared_ptr<HttpTransfer> transfer) {
        post([this, transfer = std::move(transfer)] {
            if (curl_multi_add_handle(multi_, transfer->easy.get()) != CURLM_OK) {
                std::unique_lock lock(transfer->waits->mutex);
                transfer->finished = true;
                transfer->failure = transfer->failure_text(CURLE_FAILED_INIT);
                auto woken = transfer->waits->take_all();
                lock.unlock();
                async::detail::complete_all(std::move(woken));
                return;
            }
            transfers_.emplace(transfer->easy.get(), transfer);
        });
    }

    void resume(std::shared_ptr<HttpTransfer> transfer) {
        post([this, transfer = std::move(transfer)] {
            // A transfer that has finished or been abandoned is no longer in transfers_, so it is
            // not resumed.
            if (transfers_.contains(transfer->easy.get())) curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
        });
    }

    // Removing the handle from the multi handle stops the transfer. The references held by the map
    // and by this command keep the easy handle alive until it has been removed.
    void abandon(std::shared_ptr<HttpTransfer> transfer) {
        post([this, transfer = std::move(transfer)] {
            if (transfers_.erase(transfer->easy.get()) > 0) curl_multi_remove_handle(multi_, transfer->easy.get());
        });
    }

private:
    // The wakeup after queueing makes a poll in progress return, so run picks the command up
    // without waiting out the poll's 1000 ms.
    void post(std::function<void()> command) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        curl_multi_wakeup(multi_);
    }

    // Each pass runs the queued commands first, so added handles and resumes take effect in that
    // pass's curl_multi_perform. on_header and on_body run inside that call, on this thread.
    // Completed transfers are then finished, and the poll sleeps until socket activity, a wakeup
    // or 1000 ms.
    void run() {
        while (true) {
            std::vector<std::function<void()>> commands;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                commands.swap(commands_);
            }
            for (auto& command : commands) command();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    // A handle not in transfers_ was already abandoned, so it is ignored. If a successful
    // transfer's head was never taken, it is taken now so that get sees headers_ready. Every
    // waiter is woken, whether it waits for a head or for a chunk.
    void finish(CURL* easy, CURLcode result) {
        const auto found = transfers_.find(easy);
        if (found == transfers_.end()) return;
        const auto transfer = found->second;
        transfers_.erase(found);
        curl_multi_remove_handle(multi_, easy);

        std::unique_lock lock(transfer->waits->mutex);
        if (result != CURLE_OK) {
            transfer->failure = transfer->failure_text(result);
        } else if (!transfer->headers_ready) {
            transfer->take_response_head();
        }
        transfer->finished = true;
        auto woken = transfer->waits->take_all();
        lock.unlock();
        async::detail::complete_all(std::move(woken));
    }

    CURLM* multi_;
    std::mutex mutex_;
    std::vector<std::function<void()>> commands_;  // guarded by mutex_
    bool stopping_ = false;                        // guarded by mutex_
    // Keyed by easy handle, because CURLMsg names a finished transfer only by its easy handle.
    std::map<CURL*, std::shared_ptr<HttpTransfer>> transfers_;  // the driver thread's own
    std::thread thread_;
};

}  // namespace detail

namespace {

using detail::HttpTransfer;

// Whether libcurl follows the header block that just ended, as it does (with FOLLOWLOCATION on)
// for every status from 300 to 399 whose block names a Location: it then drops that reply's body
// and reads the next reply's instead. libcurl takes a Location's value trimmed of ASCII white
// space and passes over one that is empty.
bool is_followed(long status, bool has_location) { return status >= 300 && status <= 399 && has_location; }

// Matches the header name case-insensitively and requires a value that is not all white space.
// "location: /next\r\n" matches; "Location:  \r\n" does not.
bool names_location(std::string_view line) {
    constexpr std::string_view name = "location:";
    if (line.size() < name.size() || !text::ascii_iequals(line.substr(0, name.size()), name)) return false;
    return line.substr(name.size()).find_first_not_of(" \t\r\n\v\f") != std::string_view::npos;
}

// A header block ends with an empty line. The response's head is the block of the final reply,
// whose body is the one read: not an interim 1xx one, and not a redirect that libcurl follows.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<HttpTransfer*>(user);
    const std::string_view line(data, size * count);
    // A status line starts a new header block, one for each interim or redirect reply, so the
    // Location flag of the previous block is cleared.
    if (line.starts_with("HTTP/")) {
        transfer->block_has_location = false;
    } else if (names_location(line)) {
        transfer->block_has_location = true;
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &code);
        // For example, a 100 block is skipped as interim, and a 302 block with a Location is
        // skipped because libcurl follows it. A 302 without one, or a 200, is final: its head is
        // taken and get is woken.
        if (code >= 200 && !is_followed(code, transfer->block_has_location)) {
            std::unique_lock lock(transfer->waits->mutex);
            transfer->take_response_head();
            auto woken = transfer->waits->take_all();
            lock.unlock();
            async::detail::complete_all(std::move(woken));
        }
    }
    // Returning any count other than the one given would make libcurl abort the transfer.
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<HttpTransfer*>(user);
    std::unique_lock lock(transfer->waits->mutex);
    // The cap is checked before appending, so the buffer can exceed it by one chunk. With 16000
    // bytes buffered, a 16384-byte chunk is taken (32384), and the next call pauses. After a pause
    // libcurl delivers the same data again once resumed.
    if (transfer->buffered >= kBufferedBodyCap) {
        transfer->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    transfer->chunks.emplace_back(data, size * count);
    transfer->buffered += size * count;
    auto woken = transfer->waits->take_all();
    lock.unlock();
    async::detail::complete_all(std::move(woken));
    return size * count;
}

bool has_head_or_ended(const HttpTransfer& transfer) { return transfer.headers_ready || transfer.finished; }
bool has_chunk_or_ended(const HttpTransfer& transfer) { return !transfer.chunks.empty() || transfer.finished; }

// The coroutine frame holds its own copy of the transfer, so the transfer outlives the wait even
// if its response is dropped.
asio::awaitable<void> wait_until(std::shared_ptr<HttpTransfer> transfer, bool (*ready)(const HttpTransfer&)) {
    auto wait = async::detail::async_wait_until(
        transfer->waits, [transfer, ready] { return ready(*transfer); }, asio::use_awaitable);
    co_await std::move(wait);
}

}  // namespace

// Owns one reference to each certificate, freed when the client and every transfer using it have
// let go.
struct HttpClient::ExtraCertificates {
    std::vector<X509*> certificates;
    ~ExtraCertificates() {
        for (X509* certificate : certificates) X509_free(certificate);
    }
};

namespace {

// Adds the extra certificates to the system's store of each new TLS connection.
CURLcode add_extra_certificates(CURL*, void* ssl_context, void* user) {
    // user points to the vector inside ExtraCertificates, which the transfer's extra_certificates
    // keeps alive. X509_STORE_add_cert takes its own reference, so the vector keeps its
    // certificates.
    const auto* certificates = static_cast<const std::vector<X509*>*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    for (X509* certificate : *certificates) X509_STORE_add_cert(store, certificate);
    ERR_clear_error();  // a certificate the store already holds is refused, harmlessly
    return CURLE_OK;
}

// Reads PEM certificates until reading fails. The failure that ends the loop leaves an entry on
// OpenSSL's error queue, which is cleared. A file with no certificate is an error.
std::expected<std::vector<X509*>, std::string> read_certificates(const std::filesystem::path& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), os_error_text(errno)));
    std::vector<X509*> certificates;
    while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) certificates.push_back(certificate);
    std::fclose(file);
    ERR_clear_error();
    if (certificates.empty()) return std::unexpected(fmt::format("no PEM certificate in {}", path.string()));
    return certificates;
}

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<detail::CurlDriver> driver, std::shared_ptr<detail::HttpTransfer> transfer)
    : driver_(std::move(driver)), transfer_(std::move(transfer)) {}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    if (this != &other) {
        // The transfer this response owned is abandoned before the other's is taken, so it does
        // not keep running unowned.
        if (transfer_) driver_->abandon(std::move(transfer_));
        driver_ = std::move(other.driver_);
        transfer_ = std::move(other.transfer_);
        status_ = other.status_;
        content_length_ = other.content_length_;
        url_ = std::move(other.url_);
    }
    return *this;
}

HttpResponse::~HttpResponse() {
    // A moved-from response has no transfer, so only the current owner abandons it.
    if (transfer_) driver_->abandon(std::move(transfer_));
}

// Buffered chunks are handed out before the end or a failure is reported, so data that arrived
// before a failure is still read. Once the buffer drops below the cap, a paused transfer is
// resumed. The resume is posted after unlocking, so the waits mutex is not held while the driver's
// mutex is taken.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> HttpResponse::next_chunk() {
    co_await wait_until(transfer_, &has_chunk_or_ended);
    std::unique_lock lock(transfer_->waits->mutex);
    if (transfer_->chunks.empty()) {
        if (transfer_->failure) co_return std::unexpected(*transfer_->failure);
        co_return std::nullopt;
    }
    std::string chunk = std::move(transfer_->chunks.front());
    transfer_->chunks.pop_front();
    transfer_->buffered -= chunk.size();
    const bool resume = transfer_->paused && transfer_->buffered < kBufferedBodyCap;
    if (resume) transfer_->paused = false;
    lock.unlock();
    if (resume) driver_->resume(transfer_);
    co_return chunk;
}

// Each client owns its own driver, and so its own thread.
HttpClient::HttpClient(std::string base_url, std::shared_ptr<ExtraCertificates> certificates)
    : base_url_(std::move(base_url)),
      extra_certificates_(std::move(certificates)),
      driver_(std::make_shared<detail::CurlDriver>()) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
    initialise_curl_once();
    const auto base = Url::parse(options.base_url);
    // An origin serialises as "https://host[:port]/": nothing after the path's one slash.
    const bool is_origin = base && base->scheme() == "https" && !base->host().empty() && base->username().empty() &&
                           base->password().empty() && base->href().find('/', 8) == base->href().size() - 1;
    if (!is_origin) {
        return std::unexpected(fmt::format("the service address must be an https origin: {}", options.base_url));
    }
    std::shared_ptr<ExtraCertificates> certificates;
    if (options.extra_ca_file) {
        auto read = read_certificates(*options.extra_ca_file);
        if (!read) return std::unexpected(std::move(read.error()));
        certificates = std::make_shared<ExtraCertificates>();
        certificates->certificates = std::move(*read);
    }
    std::string origin = base->href();
    origin.pop_back();  // the "/" of the empty path
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(origin), std::move(certificates)));
}

// Both checks run before any libcurl handle is made, so a refused request costs nothing.
asio::awaitable<std::expected<HttpResponse, std::string>> HttpClient::get(HttpRequest request) {
    const std::string& url = request.url.href();
    if (request.url.scheme() != "https") {
        co_return std::unexpected(fmt::format("error sending request for url ({}): only https is allowed", url));
    }
    if (request.bearer_token && has_control_character(*request.bearer_token)) {
        co_return std::unexpected(
            fmt::format("error sending request for url ({}): the token holds control characters", url));
    }

    auto transfer = std::make_shared<HttpTransfer>();
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy) co_return std::unexpected(fmt::format("error sending request for url ({}): no memory", url));
    transfer->requested_url = url;
    CURL* easy = transfer->easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Restricting protocols for both the first request and its redirects keeps every hop on https.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     request.timeout ? static_cast<long>(request.timeout->count()) : kTotalTimeoutMs);
    // No signals, since transfers run on the driver thread. With proxy CONNECT headers suppressed,
    // on_header never takes a proxy's reply for the response's head.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer.data());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    if (extra_certificates_) {
        transfer->extra_certificates = extra_certificates_;
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_certificates);
        // The data points into the vector that transfer->extra_certificates keeps alive for this
        // transfer.
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &extra_certificates_->certificates);
    }
    if (request.bearer_token) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
        curl_easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, request.bearer_token->c_str());
    }

    // Owning the transfer from here on means an abandoned wait (the task was aborted) ends it.
    HttpResponse response(driver_, transfer);
    driver_->start(transfer);
    // Returns once the final head has been taken or the transfer has ended.
    co_await wait_until(transfer, &has_head_or_ended);

    std::lock_guard lock(transfer->waits->mutex);
    // Without a head, the transfer's failure text is returned, and dropping the response abandons
    // the handle.
    if (!transfer->headers_ready) co_return std::unexpected(transfer->failure.value_or("no response"));
    response.status_ = transfer->status;
    response.content_length_ = transfer->content_length;
    response.url_ = transfer->effective_url;
    co_return std::move(response);
}

// For example, 404 gives "HTTP status client error (404 Not Found) for url (...)", and any status
// below 400 or above 599 gives nothing.
std::optional<std::string> status_error(const HttpResponse& response) {
    const unsigned status = response.status();
    if (status < 400 || status > 599) return std::nullopt;
    return fmt::format("HTTP status {} error ({} {}) for url ({})", status < 500 ? "client" : "server", status,
                       reason_phrase(status), response.url());
}

namespace {

// A declared length over the limit fails before any read. After that, body never exceeds limit, so
// limit - body.size() cannot underflow. With limit 10 and 8 bytes read, a 3-byte chunk fails and a
// 2-byte chunk brings the body to exactly 10.
asio::awaitable<std::expected<std::string, std::string>> collect_body(HttpResponse& response,
                                                                      std::optional<std::size_t> limit,
                                                                      std::string message) {
        if (limit && response.content_length() && *response.content_length() > *limit) co_return std::unexpected(message);
    std::string body;
    while (true) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return body;
        if (limit && (*chunk)->size() > *limit - body.size()) co_return std::unexpected(message);
        body += **chunk;
    }
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> read_body_limited(HttpResponse& response, std::size_t limit,
                                                                           std::string message) {
    co_return co_await collect_body(response, limit, std::move(message));
}

asio::awaitable<std::expected<std::string, std::string>> read_body(HttpResponse& response) {
    // With no limit, message is never used.
    co_return co_await collect_body(response, std::nullopt, {});
}

}  // namespace kestrovane::desktop
