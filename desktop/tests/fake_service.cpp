#include "desktop/tests/fake_service.hpp"

#include "core/text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestrovane::desktop::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Every setup step of OpenSSL or the socket API is checked through here, so a fixture that cannot
// be built throws at construction, naming the step, instead of leaving a half-made service behind.
void check(bool ok, std::string_view what) {
    if (!ok) throw std::runtime_error(fmt::format("fake service: {} failed", what));
}

// A P-256 EC key; both CAs and the server certificate use keys made here.
Key make_key() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
}

// Builds the extension from OpenSSL's configuration syntax with issuer and subject set in the
// context, which "hash" and "keyid:always" need in order to derive identifiers from the keys.
// X509_add_ext adds a copy, so the built extension is freed right after.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A CA certificate when `issuer` is null (signed by its own key), else a server certificate for
// 127.0.0.1, localhost and `host_name` (when not empty) issued by `issuer`.
Certificate make_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                             const std::string& host_name = {}) {
    // Process-wide and atomic, so services made on different threads never reuse a serial; each
    // service takes three in a row, the first service getting 1, 2 and 3.
    static std::atomic<long> serial{1};
    Certificate certificate(X509_new(), &X509_free);
    check(certificate != nullptr, "certificate allocation");
    X509* cert = certificate.get();
    // The version is zero-based: 2 means X.509 v3, which the extensions below need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour ago until a day ahead, so the certificate already verifies at the moment
    // it is made.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A CA is its own signer, so its issuer name equals its subject name and the extension context
    // points at itself.
    X509* signer = issuer != nullptr ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    // The CA branch adds a subject key identifier; the server branch's "keyid:always" authority
    // key identifier needs the issuer to carry one.
    if (issuer == nullptr) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "CA:FALSE");
        add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        std::string names = "IP:127.0.0.1,DNS:localhost";
        if (!host_name.empty()) names += ",DNS:" + host_name;
        add_extension(cert, signer, NID_subject_alt_name, names.c_str());
        add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    // A server certificate is signed with its issuer's key, a CA with its own.
    check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "certificate signature");
    return certificate;
}

// Loops because SSL_write may take fewer bytes than offered; each call is capped at 1 MiB so the
// size fits the int parameter. Any non-positive return ends the write with false.
bool write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        const int written = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Returns when the client closes the connection (or the service shuts it down).
void wait_for_close(SSL* ssl) {
    // Reads and drops whatever arrives until SSL_read reports the end, which comes when the client
    // closes or when LoopbackServer's destructor shuts the socket down.
    char buffer[512];
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
}

// Reads up to the blank line that ends a request's head; `read` returns what recv() would.
template <typename Read>
std::optional<std::string> read_head(Read read) {
    // Whatever follows the blank line is cut off, so a request body is never kept. The size check
    // runs before each read, so the head can grow one buffer beyond 64 KiB before it is refused; a
    // read of zero or less also gives up.
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > 64 * 1024) return std::nullopt;
        const auto got = read(buffer, static_cast<int>(sizeof buffer));
        if (got <= 0) return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    head.resize(head.find("\r\n\r\n"));
    return head;
}

// The target lies between the first and the last space: "GET /app/announcements?platform=windows
// HTTP/1.1" gives method GET, path /app/announcements and query "platform=windows". A line with a
// single space has first and last space equal and is refused.
std::optional<RecordedRequest> read_request(SSL* ssl) {
    auto read = read_head([ssl](char* buffer, int size) { return SSL_read(ssl, buffer, size); });
    if (!read) return std::nullopt;
    const std::string& head = *read;

    RecordedRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = std::string_view(head).substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || second_space <= first_space) return std::nullopt;
    request.method = request_line.substr(0, first_space);
    const auto target = request_line.substr(first_space + 1, second_space - first_space - 1);
    const auto question = target.find('?');
    // With no "?", substr(0, npos) keeps the whole target as the path and the query stays empty.
    request.path = target.substr(0, question);
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));

    // The head was cut before its blank line, so its last header runs to npos and the loop ends
    // there. Lines without a colon are skipped; names are lowered and values trimmed, and
    // duplicates are kept in order.
    while (line_end != std::string::npos) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = std::string_view(head).substr(start, line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(text::ascii_lower(line.substr(0, colon)),
                                     std::string(text::trim_white_space(line.substr(colon + 1))));
    }
    return request;
}

bool write_reply(SSL* ssl, const FakeReply& reply) {
    // The reason phrase is always "Fake"; only the number differs between replies.
    std::string head = fmt::format("HTTP/1.1 {} Fake\r\n", reply.status);
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    if (reply.framing == FakeReply::Framing::Chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        // declared_length lets a reply announce more bytes than it sends, such as 65537 with an
        // empty body.
        head += fmt::format("Content-Length: {}\r\n", reply.declared_length.value_or(reply.body.size()));
    }
    // Each connection carries a single request, matching serve, which reads only one.
    head += "Connection: close\r\n\r\n";
    if (!write_all(ssl, head)) return false;

    if (reply.framing == FakeReply::Framing::Length) return write_all(ssl, reply.body);
    const std::string_view body = reply.body;
    for (std::size_t offset = 0; offset < body.size(); offset += reply.chunk_size) {
        // One write per chunk: a chunk's size line, data and line end written apart would each
        // wait for the previous segment's acknowledgement.
        const auto piece = body.substr(offset, reply.chunk_size);
        if (!write_all(ssl, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece))) return false;
    }
    // AfterBody leaves out the terminating zero chunk, so the reply never ends. With Length
    // framing the same stall still sends the whole body and relies on answer to keep the
    // connection open.
    return reply.stall == FakeReply::Stall::AfterBody || write_all(ssl, "0\r\n\r\n");
}

// BeforeReply writes nothing and waits for the client to leave; AfterBody writes the reply and
// then waits; any other reply ends with a TLS close_notify. After a failed write nothing more is
// sent.
void answer(SSL* ssl, const FakeReply& reply) {
    if (reply.stall == FakeReply::Stall::BeforeReply) {
        wait_for_close(ssl);
    } else if (write_reply(ssl, reply)) {
        if (reply.stall == FakeReply::Stall::AfterBody) {
            wait_for_close(ssl);
        } else {
            SSL_shutdown(ssl);
        }
    }
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
bool send_all(int connection, std::string_view data) {
    while (!data.empty()) {
        const auto sent = send(connection, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
    char buffer[16 * 1024];
    while (true) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // POLLHUP and POLLERR also set revents, so a closed or failed side reaches recv below,
        // which reports the end and stops both directions.
        if (poll(fds, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            const auto got = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
        }
    }
}


// Accepts connections on 127.0.0.1 at `port` (a free one when 0) and serves each on a thread of
// its own. Stopping shuts every open connection down, so that a connection left waiting for its
// client ends too.
class LoopbackServer {
public:
    // Binds to the loopback address only; with port 0 the system picks one, and getsockname reads
    // back which. The acceptor thread starts last, once the listener, the port and the wake
    // descriptor are all set.
    explicit LoopbackServer(std::function<void(int connection)> serve, std::uint16_t port = 0)
        : serve_(std::move(serve)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        check(listener_ >= 0, "socket");
        // A fixed port may still hold the previous service's closed connections.
        const int reuse = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        check(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
        check(listen(listener_, 64) == 0, "listen");
        socklen_t length = sizeof address;
        check(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
        port_ = ntohs(address.sin_port);
        wake_ = eventfd(0, EFD_CLOEXEC);
        check(wake_ >= 0, "eventfd");
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // Shuts down open connections under the lock so that workers blocked reading return, then
    // wakes the acceptor through the eventfd. The acceptor is joined before the workers because it
    // may still be adding workers until it returns; a failed wake aborts, since the join would
    // otherwise wait forever.
    ~LoopbackServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (const int connection : open_connections_) shutdown(connection, SHUT_RDWR);
        }
        const std::uint64_t one = 1;
        if (write(wake_, &one, sizeof one) != sizeof one) std::abort();
        acceptor_.join();
        for (auto& worker : workers_) worker.join();
        close(listener_);
        close(wake_);
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    // A poll error is retried. The wake descriptor is checked before accept, so a connection still
    // pending at stop time is never accepted; one accepted while stopping is closed under the lock
    // at once.
    void accept_loop() {
        while (true) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            // Small replies and chunks go out at once rather than waiting for delayed acknowledgements.
            const int no_delay = 1;
            setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
            std::lock_guard lock(mutex_);
            if (stopping_) {
                close(connection);
                continue;
            }
            open_connections_.push_back(connection);
            // The worker removes its descriptor from the list before closing it, under the same
            // lock, so the destructor never shuts down a descriptor that is already closed and
            // whose number may be reused.
            workers_.emplace_back([this, connection] {
                serve_(connection);
                std::lock_guard lock(mutex_);
                std::erase(open_connections_, connection);
                close(connection);
            });
        }
    }

    std::function<void(int)> serve_;
    int listener_ = -1;
    int wake_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<int> open_connections_;  // guarded by mutex_
    std::vector<std::thread> workers_;   // guarded by mutex_; joined once the acceptor has ended
    bool stopping_ = false;              // guarded by mutex_
    std::thread acceptor_;
};

}  // namespace

// Compares names case-insensitively and returns the first match, so a later duplicate header is
// never seen.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (text::ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
}

// Held by pointer so that its address stays fixed for the listener's lambda, and shared between
// FakeService's methods and every connection's worker thread.
struct FakeService::Server {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{nullptr, &SSL_CTX_free};
    std::filesystem::path directory;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;   // a request came, held replies were released, or stopping
    std::map<std::string, FakeReply> replies;  // guarded by mutex
    std::vector<RecordedRequest> requests;     // guarded by mutex
    std::uint64_t releases = 0;                // guarded by mutex
    bool stopping = false;                     // guarded by mutex
    // Last, so that it stops serving before the state above goes.
    std::optional<LoopbackServer> listener;

    // Records the request and gives its scripted reply, once released when it is held back;
    // nothing when the service stops first.
    std::optional<FakeReply> record(RecordedRequest request) {
        // The reply is copied under the lock, so a later reply() for the same path changes only
        // later requests. The request is recorded and waiters notified before any stall, so
        // wait_for_requests also sees held requests. A held reply waits for the release counter to
        // move past its value at arrival, so a release() made before the request came does not
        // free it; when stopping, nothing is returned and nothing is written.
        std::unique_lock lock(mutex);
        FakeReply reply{.status = 404};
        if (const auto found = replies.find(request.path); found != replies.end()) reply = found->second;
        requests.push_back(std::move(request));
        changed.notify_all();
        if (reply.stall != FakeReply::Stall::UntilReleased) return reply;
        const std::uint64_t held_at = releases;
        changed.wait(lock, [&] { return releases != held_at || stopping; });
        if (stopping) return std::nullopt;
        return reply;
    }

    void serve(int connection) {
        // A failed handshake, such as a client refusing the certificate, records nothing; the same
        // holds for a head that cannot be parsed. The descriptor itself is closed by
        // LoopbackServer's worker after serve returns.
        SSL* ssl = SSL_new(context.get());
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            auto request = read_request(ssl);
            if (const auto reply = request ? record(std::move(*request)) : std::nullopt) answer(ssl, *reply);
        }
        SSL_free(ssl);
    }
};

FakeService::FakeService(Certificate certificate, const std::string& host_name, std::uint16_t port)
    : server_(std::make_unique<Server>()) {
    // A client that goes away mid-reply must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);

    const Key ca_key = make_key();
    // The trusted CA is always made and always written to ca.pem, even for an Untrusted service,
    // whose server certificate comes from the other CA that is never written out.
    const auto ca = make_certificate("Kestrovane test CA", ca_key.get(), nullptr, nullptr);
    const Key other_ca_key = make_key();
    const auto other_ca = make_certificate("Kestrovane untrusted test CA", other_ca_key.get(), nullptr, nullptr);
    const Key server_key = make_key();
    const bool trusted = certificate == Certificate::Trusted;
    const auto server_certificate = make_certificate("127.0.0.1", server_key.get(), trusted ? ca.get() : other_ca.get(),
                                                     trusted ? ca_key.get() : other_ca_key.get(), host_name);

    std::string directory = (std::filesystem::temp_directory_path() / "kestrovane-fake-service-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the given buffer, so the path is complete in `directory`
    // afterwards.
    check(mkdtemp(directory.data()) != nullptr, "temporary directory");
    server_->directory = directory;
    ca_file_ = server_->directory / "ca.pem";
    FILE* file = std::fopen(ca_file_.c_str(), "wb");
    check(file != nullptr, "CA file");
    const bool written = PEM_write_X509(file, ca.get()) == 1;
    // The file is closed before the write result is checked, so a failed write does not leave it
    // open.
    std::fclose(file);
    check(written, "CA file");

    server_->context.reset(SSL_CTX_new(TLS_server_method()));
    check(server_->context != nullptr, "TLS context");
    check(SSL_CTX_use_certificate(server_->context.get(), server_certificate.get()) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(server_->context.get(), server_key.get()) == 1, "server key");

    // Serving starts last, once the context holds its certificate and key, because a connection
    // can be accepted at once. The raw Server pointer stays valid since the listener is a member
    // of Server and is reset before Server goes.
    server_->listener.emplace([server = server_.get()](int connection) { server->serve(connection); }, port);
    base_url_ = fmt::format("https://127.0.0.1:{}", server_->listener->port());
}

// Requests held for release wake here, see stopping and return without a reply; resetting the
// listener then shuts connections down and joins every worker, and only after that is the
// directory removed, ignoring any error.
FakeService::~FakeService() {
    {
        std::lock_guard lock(server_->mutex);
        server_->stopping = true;
    }
    server_->changed.notify_all();
    server_->listener.reset();
    std::error_code ignored;
    std::filesystem::remove_all(server_->directory, ignored);
}

// Replacing a path's reply affects only requests that arrive later.
void FakeService::reply(std::string path, FakeReply reply) {
    std::lock_guard lock(server_->mutex);
    server_->replies.insert_or_assign(std::move(path), std::move(reply));
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->requests;
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds wait) const {
    std::unique_lock lock(server_->mutex);
    // The count is cumulative since the service started, not since the last call.
    return server_->changed.wait_for(lock, wait, [&] { return server_->requests.size() >= count; });
}

// A counter rather than a flag: every request held so far sees it change, and a request held
// afterwards waits for the next release.
void FakeService::release() {
    {
        std::lock_guard lock(server_->mutex);
        ++server_->releases;
    }
    server_->changed.notify_all();
}

struct FakeProxy::State {
    mutable std::mutex mutex;
    std::vector<std::string> tunnels;  // guarded by mutex
    // Last, so that it stops serving before the state above goes.
    std::optional<LoopbackServer> listener;

    // Tunnels to ports of this machine only: a test never reaches anything else through it.
    void serve(int client) {
        // The target is the text between the first and the last space of the request line. It is
        // recorded before being checked, so refused targets also appear in tunnels().
        const auto head = read_head([client](char* buffer, int size) { return recv(client, buffer, size, 0); });
        if (!head) return;
        const std::string_view line = std::string_view(*head).substr(0, head->find("\r\n"));
        const auto target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        {
            std::lock_guard lock(mutex);
            tunnels.emplace_back(target);
        }
        constexpr std::string_view loopback = "127.0.0.1:";
        const int port = target.starts_with(loopback) ? std::atoi(std::string(target.substr(loopback.size())).c_str()) : 0;
        if (!line.starts_with("CONNECT ") || port <= 0 || port > 65535) {
            send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // The 200 goes out only after the upstream connection succeeds; if it fails the client
        // gets no reply and its connection is closed by the worker.
        if (upstream >= 0 && connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
            relay(client, upstream);
        }
        if (upstream >= 0) close(upstream);
    }
};

FakeProxy::FakeProxy() : state_(std::make_unique<State>()) {
    state_->listener.emplace([state = state_.get()](int connection) { state->serve(connection); });
    // A plain http URL, since clients speak unencrypted HTTP to the proxy and TLS only inside the
    // tunnel.
    url_ = fmt::format("http://127.0.0.1:{}", state_->listener->port());
}

// Shuts down every tunnel and joins its worker while the recorded targets still exist.
FakeProxy::~FakeProxy() { state_->listener.reset(); }

std::vector<std::string> FakeProxy::tunnels() const {
    std::lock_guard lock(state_->mutex);
    return state_->tunnels;
}

}  // namespace kestrovane::desktop::testing
