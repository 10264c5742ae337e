/*
 * Tests the desktop HTTP client against FakeService over real TLS on 127.0.0.1. Tests either
 * create a client with HttpClient::create or use the HttpClientTest fixture, which owns a
 * two-thread runtime, a trusted fake service and a client given that service's CA file. fetch
 * drives one request and the reading of its body as a coroutine, gathering status, status error
 * text, declared length and body into an Outcome, so failures at either step become values to
 * compare; run blocks on it. The service's recorded requests then show what reached the wire,
 * including that nothing did when the client refused to send.
 */
#include "desktop/http_client.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "desktop/tests/fake_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace kestrovane::desktop {
namespace {

using testing::FakeReply;
using testing::FakeService;
using namespace std::chrono_literals;

// A client that trusts the service's throw-away CA; a failed create throws, so a broken fixture
// fails the test instead of running with no client.
std::shared_ptr<HttpClient> client_for(const FakeService& service) {
    auto client = HttpClient::create({.base_url = service.base_url(), .extra_ca_file = service.ca_file()});
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

Url address(const FakeService& service, std::string_view path) {
    auto url = Url::parse(service.base_url() + std::string(path));
    if (!url) throw std::runtime_error(url.error());
    return *url;
}

// What a request came to: the response's status (or the request's error text), its status error
// text, its declared length and its body (or the reading's error text).
struct Outcome {
    // The defaults tell which step never ran: a request that failed leaves body at "not read".
    std::expected<unsigned, std::string> status = std::unexpected("not sent");
    std::optional<std::string> status_error;
    std::optional<std::uint64_t> content_length;
    std::expected<std::string, std::string> body = std::unexpected("not read");
};

// The byte cap handed to read_body_limited and the error text it reports past that cap.
struct Limit {
    std::size_t bytes;
    std::string message;
};

asio::awaitable<Outcome> fetch(std::shared_ptr<HttpClient> client, HttpRequest request,
                               std::optional<Limit> limit = std::nullopt) {
    // Arguments are taken by value, so they live in the coroutine frame for as long as the request
    // and the body reading take. A failed request returns at once with only status set.
    Outcome outcome;
    auto sending = client->get(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) {
        outcome.status = std::unexpected(response.error());
        co_return outcome;
    }
    outcome.status = response->status();
    outcome.status_error = status_error(*response);
    outcome.content_length = response->content_length();
    auto reading = limit ? read_body_limited(*response, limit->bytes, limit->message) : read_body(*response);
    outcome.body = co_await std::move(reading);
    co_return outcome;
}

// Members are built in declaration order, so the client is made from a service that already
// exists; they are destroyed in reverse, client first and runtime last.
class HttpClientTest : public ::testing::Test {
protected:
    Outcome run(HttpRequest request, std::optional<Limit> limit = std::nullopt) {
        return runtime.block_on(fetch(client, std::move(request), std::move(limit)));
    }

    async::Runtime runtime{2};
    FakeService service;
    std::shared_ptr<HttpClient> client = client_for(service);
};

TEST(HttpClientOptions, TakesOnlyAnHttpsOriginAsTheServiceAddress) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {std::string(service_base_url), std::string(service_base_url)},
        {"HTTPS://Example.COM:443/", "https://example.com"},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        {"http://api.kestrovane.app", std::nullopt},
        {"https://api.kestrovane.app/v1", std::nullopt},
        {"https://api.kestrovane.app/?x=1", std::nullopt},
        {"https://user@api.kestrovane.app", std::nullopt},
        {"api.kestrovane.app", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [base, origin] : cases) {
        SCOPED_TRACE(base);
        const auto client = HttpClient::create({.base_url = base});
        // Compares optionals, so a case passes only when both sides are present and equal or both
        // are absent.
        EXPECT_EQ(client ? std::optional((*client)->base_url()) : std::nullopt, origin);
        if (!client) {
            EXPECT_EQ(client.error(), "the service address must be an https origin: " + base);
        }
    }
    // Options with every field left empty still give a client.
    EXPECT_TRUE(HttpClient::create({}));
}

TEST(HttpClientOptions, AnExtraCaFileMustHoldACertificate) {
    // Both a missing file and a file holding no PEM certificate fail at create, each with its own
    // message.
    const auto missing = HttpClient::create({.extra_ca_file = "/nonexistent/ca.pem"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot read /nonexistent/ca.pem: No such file or directory (os error 2)");
    const auto not_pem = HttpClient::create({.extra_ca_file = "/dev/null"});
    ASSERT_FALSE(not_pem);
    EXPECT_EQ(not_pem.error(), "no PEM certificate in /dev/null");
}

TEST_F(HttpClientTest, GivesTheStatusItsErrorTextAndTheBody) {
    // 399 counts as no error while 599 does, with "<unknown status code>" in its text; the body is
    // read whatever the status is.
    const std::vector<std::pair<unsigned, std::optional<std::string>>> cases = {
        {200, std::nullopt},
        {401, "HTTP status client error (401 Unauthorized) for url ({}/status)"},
        {404, "HTTP status client error (404 Not Found) for url ({}/status)"},
        {503, "HTTP status server error (503 Service Unavailable) for url ({}/status)"},
        {399, std::nullopt},
        {599, "HTTP status server error (599 <unknown status code>) for url ({}/status)"},
    };
    for (const auto& [status, error] : cases) {
        SCOPED_TRACE(status);
        // Each case replaces the reply at the same path, so each request gets the case's own
        // status.
        service.reply("/status", {.status = status, .body = fmt::format("body of {}", status)});
        const auto outcome = run({.url = address(service, "/status")});
        EXPECT_EQ(outcome.status, status);
        EXPECT_EQ(outcome.status_error,
                  error ? std::optional(fmt::format(fmt::runtime(*error), service.base_url())) : std::nullopt);
        EXPECT_EQ(outcome.body, fmt::format("body of {}", status));
    }
}

TEST_F(HttpClientTest, SendsItsUserAgentTheQueryAndTheTokenOnlyWhereGiven) {
    service.reply("/user/me", {.body = "{}"});
    service.reply("/app/announcements", {.body = "{}"});
    auto announcements = address(service, "/app/announcements");
    // The space in "zh CN" is sent as "+", and the pairs keep the order they were appended in.
    announcements.append_query_pair("platform", "windows");
    announcements.append_query_pair("locale", "zh CN");

    EXPECT_EQ(run({.url = address(service, "/user/me"), .bearer_token = "secret-token"}).body, "{}");
    EXPECT_EQ(run({.url = announcements}).body, "{}");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/user/me");
    EXPECT_EQ(requests[0].query, std::nullopt);
    // The token goes only with the request that was given one; the second request checks that no
    // Authorization header goes out without it.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[1].path, "/app/announcements");
    EXPECT_EQ(requests[1].query, "platform=windows&locale=zh+CN");
    EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
    for (const auto& request : requests) EXPECT_EQ(request.header("User-Agent"), "Kestrovane/1.1.2");
}

TEST_F(HttpClientTest, ABodyIsReadUpToItsLimitAndNotAByteFurther) {
    // Exactly the limit is accepted and one byte over is refused. An over-long declared length
    // fails before any body is read; an over-long chunked body fails once the total passes the
    // limit without waiting for the rest, which for 1048577 bytes in 1000-byte chunks is 1049
    // chunks. An empty body reads as 0 bytes.
    constexpr std::size_t update_limit = 65536;
    constexpr std::size_t announcement_limit = 1048576;
    const std::string update_message = "update response exceeds 64 KiB";
    const std::string announcement_message = "announcement response exceeds 1 MiB";
    using enum FakeReply::Framing;
    struct Case {
        std::string name;
        FakeReply reply;
        Limit limit;
        std::expected<std::size_t, std::string> body_size;
    };
    // A reply that stalls after its bytes would end in the time-out if the client waited for more.
    const std::vector<Case> cases = {
        {"declared length of exactly the limit", {.body = std::string(update_limit, 'a')},
         {update_limit, update_message}, update_limit},
        {"chunked body of exactly the limit", {.body = std::string(update_limit, 'a'), .framing = Chunked},
         {update_limit, update_message}, update_limit},
        {"declared length one byte over, no body sent",
         {.declared_length = update_limit + 1, .stall = FakeReply::Stall::AfterBody},
         {update_limit, update_message}, std::unexpected(update_message)},
        {"chunked body one byte over, the reply left open",
         {.body = std::string(update_limit + 1, 'a'), .framing = Chunked, .stall = FakeReply::Stall::AfterBody},
         {update_limit, update_message}, std::unexpected(update_message)},
        {"chunked body over 1 MiB in small chunks",
         {.body = std::string(announcement_limit + 1, 'a'), .framing = Chunked, .chunk_size = 1000},
         {announcement_limit, announcement_message}, std::unexpected(announcement_message)},
        {"empty body", {}, {update_limit, update_message}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reply("/limited", c.reply);
        const auto outcome = run({.url = address(service, "/limited"), .timeout = 5s}, c.limit);
        EXPECT_EQ(outcome.status, 200u);
        // Body and expectation are both turned into "N bytes" or the error text, so a mismatch
        // prints a short line instead of tens of thousands of characters.
        const auto read = outcome.body ? fmt::format("{} bytes", outcome.body->size()) : outcome.body.error();
        EXPECT_EQ(read, c.body_size ? fmt::format("{} bytes", *c.body_size) : c.body_size.error());
    }
}

TEST_F(HttpClientTest, AStallingServiceEndsInTheRequestsTimeOut) {
    // Two stalls: /silent sends nothing, so sending times out; /unfinished sends a head and a
    // chunked body but no terminator, so the status arrives and only the body reading times out.
    service.reply("/silent", {.stall = FakeReply::Stall::BeforeReply});
    service.reply("/unfinished", {.body = "partial", .framing = FakeReply::Framing::Chunked,
                                  .stall = FakeReply::Stall::AfterBody});

    // 300 ms is enough here because no byte of the reply ever comes.
    const auto silent = run({.url = address(service, "/silent"), .timeout = 300ms});
    ASSERT_FALSE(silent.status);
    EXPECT_TRUE(silent.status.error().starts_with("error sending request for url (" + service.base_url() + "/silent): "))
        << silent.status.error();
    EXPECT_NE(silent.status.error().find("timed out"), std::string::npos) << silent.status.error();

    // Long enough for the head to arrive on a loaded machine, so that the body's wait times out.
    const auto unfinished = run({.url = address(service, "/unfinished"), .timeout = 5s});
    EXPECT_EQ(unfinished.status, 200u);
    ASSERT_FALSE(unfinished.body);
    EXPECT_TRUE(unfinished.body.error().starts_with("error reading response body from url (" + service.base_url() +
                                                    "/unfinished): "))
        << unfinished.body.error();
    EXPECT_NE(unfinished.body.error().find("timed out"), std::string::npos) << unfinished.body.error();
}

TEST(HttpClientTls, RefusesAServiceWhoseCertificateDoesNotVerify) {
    // An Untrusted service with the client given that service's ca.pem, which is not its issuer,
    // and a trusted service with a client given no CA file: both fail in the handshake, so the
    // service records no request.
    async::Runtime runtime{2};
    FakeService untrusted(FakeService::Certificate::Untrusted);
    FakeService trusted;
    const auto without_its_ca = HttpClient::create({.base_url = trusted.base_url()});
    ASSERT_TRUE(without_its_ca);
    const std::vector<std::pair<FakeService*, std::shared_ptr<HttpClient>>> cases = {
        {&untrusted, client_for(untrusted)},
        {&trusted, *without_its_ca},
    };
    for (const auto& [service, client] : cases) {
        SCOPED_TRACE(service->base_url());
        const auto outcome = runtime.block_on(fetch(client, {.url = address(*service, "/app/latest")}));
        ASSERT_FALSE(outcome.status);
        EXPECT_NE(outcome.status.error().find("certificate"), std::string::npos) << outcome.status.error();
        EXPECT_TRUE(service->requests().empty());
    }
}

TEST_F(HttpClientTest, SendsNothingButHttpsAndNoTokenThatCouldForgeAHeader) {
    // substr(5) drops "https", so prefixing "http" gives the same host and port over plain http;
    // the client refuses it before sending anything.
    const std::string plain = "http" + service.base_url().substr(5) + "/app/latest";
    const auto http = run({.url = *Url::parse(plain)});
    ASSERT_FALSE(http.status);
    EXPECT_EQ(http.status.error(), "error sending request for url (" + plain + "): only https is allowed");

    // A token holding CR and LF is refused before any byte is sent, so no extra header can reach
    // the service.
    const auto forged = run({.url = address(service, "/user/me"), .bearer_token = "token\r\nX-Forged: 1"});
    ASSERT_FALSE(forged.status);
    EXPECT_EQ(forged.status.error(),
              "error sending request for url (" + service.base_url() + "/user/me): the token holds control characters");
    EXPECT_TRUE(service.requests().empty());
}

// The status, the declared length and the body always come from one reply: the one after every
// redirect that libcurl follows, which is any 3xx naming a Location.
TEST_F(HttpClientTest, FollowsRedirectsOnlyToHttpsAndReportsTheReplyItReads) {
    service.reply("/target", {.body = "arrived"});
    service.reply("/chunked-target", {.body = "arrived in chunks", .framing = FakeReply::Framing::Chunked});
    const std::string moved_body = "the redirect's own body, longer than the target's";
    struct Case {
        std::string name;
        FakeReply reply;
        unsigned status;
        std::optional<std::uint64_t> content_length;
        std::string body;
    };
    std::vector<Case> cases;
    // Every status from 300 to 308 with a Location reaches /target, whose body "arrived" gives the
    // status 200 and the length 7.
    for (unsigned status = 300; status <= 308; ++status) {
        // A 304 carries no body; its Content-Length would be the target's.
        const std::string body = status == 304 ? "" : moved_body;
        cases.push_back({fmt::format("{} with a Location", status),
                         {.status = status, .headers = {{"Location", "/target"}}, .body = body}, 200, 7, "arrived"});
    }
    // 399 with a Location is followed too, and a lower-case "location" header as well; a chunked
    // target reports no declared length.
    cases.push_back({"399 with a Location", {.status = 399, .headers = {{"Location", "/target"}}, .body = moved_body},
                     200, 7, "arrived"});
    cases.push_back({"301 to a reply of no declared length",
                     {.status = 301, .headers = {{"location", "/chunked-target"}}, .body = moved_body}, 200,
                     std::nullopt, "arrived in chunks"});
    // Without a Location, or with one of only white space, the redirect itself is the reply, with
    // its own status, length and body.
    cases.push_back({"300 without a Location", {.status = 300, .body = moved_body}, 300, moved_body.size(), moved_body});
    cases.push_back({"302 with an empty Location", {.status = 302, .headers = {{"Location", " "}}, .body = moved_body},
                     302, moved_body.size(), moved_body});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reply("/moved", c.reply);
        const auto outcome = run({.url = address(service, "/moved"), .bearer_token = "secret-token", .timeout = 5s});
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.content_length, c.content_length);
        EXPECT_EQ(outcome.body, c.body);
        const auto requests = service.requests();
        ASSERT_FALSE(requests.empty());
        // The service's own address: the token goes along.
        EXPECT_EQ(requests.back().header("Authorization"), "Bearer secret-token");
    }

    // A redirect to plain http is refused, and the only request recorded is the one for /to-http.
    const std::string plain_target = "http" + service.base_url().substr(5) + "/target";
    service.reply("/to-http", {.status = 302, .headers = {{"Location", plain_target}}});
    const std::size_t before = service.requests().size();
    const auto refused = run({.url = address(service, "/to-http")});
    EXPECT_FALSE(refused.status);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, "/to-http");
}

// Sets environment variables (or removes those given no value) for the life of the object.
class ScopedEnvironment {
public:
    // Each earlier value is read before that name is set, and the destructor sets the earlier
    // values again in the same order.
    explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
        for (auto& [name, value] : values) {
            const char* earlier = std::getenv(name.c_str());
            earlier_.emplace_back(name, earlier != nullptr ? std::optional<std::string>(earlier) : std::nullopt);
            set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : earlier_) set(name, value);
    }

private:
    // A value that is absent removes the variable instead of setting it to empty.
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> earlier_;
};

TEST(HttpClientProxy, GoesThroughTheProxyThatTheEnvironmentNames) {
    async::Runtime runtime{2};
    FakeService service;
    testing::FakeProxy proxy;
    service.reply("/app/latest", {.body = "through the proxy"});
    // Only the lower-case https_proxy names the proxy; the other proxy variables are removed, so
    // none of them can send the request elsewhere or past the proxy. The client is made after
    // this, inside the call below.
    const ScopedEnvironment environment({{"https_proxy", proxy.url()}, {"HTTPS_PROXY", std::nullopt},
                                         {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
                                         {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});

    const auto outcome = runtime.block_on(fetch(client_for(service), {.url = address(service, "/app/latest")}));
    EXPECT_EQ(outcome.body, "through the proxy");
    EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{service.base_url().substr(std::string_view("https://").size())});
}

// One worker thread: while a request waits on a silent service, other tasks still run on it.
TEST(HttpClientRuntime, ARequestInFlightHoldsNoWorkerThread) {
    // One worker thread; the service is optional so it can be destroyed in the middle of the test.
    async::Runtime runtime{1};
    std::optional<FakeService> service(std::in_place);
    service->reply("/silent", {.stall = FakeReply::Stall::BeforeReply});
    service->reply("/quick", {.body = "quick"});
    const auto client = client_for(*service);

    std::promise<Outcome> silent_outcome;
    std::atomic<bool> silent_done = false;
    // The coroutine takes the promise and the flag by reference; both outlive it, since the test
    // waits on the promise's future before returning.
    async::spawn(runtime.executor(),
                 [](std::shared_ptr<HttpClient> client, Url url, std::promise<Outcome>& promise,
                    std::atomic<bool>& done) -> asio::awaitable<void> {
                     auto fetching = fetch(client, HttpRequest{.url = url});
                     auto outcome = co_await std::move(fetching);
                     done = true;
                     promise.set_value(std::move(outcome));
                 }(client, address(*service, "/silent"), silent_outcome, silent_done));

    while (service->requests().empty()) std::this_thread::sleep_for(5ms);
    // Runs only once the silent request has been recorded, so the quick request shares the single
    // worker with one still in flight.
    const auto quick = runtime.block_on(fetch(client, {.url = address(*service, "/quick")}));
    EXPECT_EQ(quick.body, "quick");
    EXPECT_FALSE(silent_done);

    // Destroying the service shuts its connections down, so the silent request fails and its
    // promise is set.
    service.reset();  // drops the silent connection
    EXPECT_FALSE(silent_outcome.get_future().get().status);
}

}  // namespace
}  // namespace kestrovane::desktop
