// Control connections under load, on loopback: 1,000 connections at once, each sending OPTIONS
// and GET_PARAMETER together for a bounded number of rounds (and within a time limit). Every
// reply must come back complete and in order on every connection; the run prints the reply
// latency (p50, p99), the requests per second, and the memory one idle connection costs the
// receiver (request logging formatted but not written). The anchor is a bare loopback server that answers each request with the same bytes
// without decoding or handling anything: the ratio says what request handling adds to the round
// trip, and the anchor's idle connections say what the client side and the kernel cost.
//
// Large bodies: 64 connections each send a 16 MiB body at once, while a fresh connection asks
// OPTIONS; the run prints the process's peak resident memory and how long OPTIONS took. Its
// anchor is a bare server that buffers every body whole before it answers, as a receiver without
// a bound on bodies in transit does.

#include "bench/per_iteration_reporter.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/log.hpp"
#include "receiver/mdns/fake_responder.hpp"
#include "receiver/receiver.hpp"
#include "receiver/tests/fake_media.hpp"

#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace async = kestrovane::async;
namespace receiver = kestrovane::receiver;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// All connections are opened at once; the count also sizes the open-file limit below.
constexpr int kConnections = 1000;
// Each round sends two requests, so a connection that finishes gets 40 replies and a full run
// 40,000.
constexpr int kRounds = 20;
// The deadline is checked only before a round starts; a round already under way runs to its end.
constexpr auto kTimeLimit = std::chrono::seconds(60);

// Bytes in live malloc allocations: uordblks from the arenas plus hblkhd from blocks mapped on
// their own. It counts the whole process, clients and server alike.
std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Each loopback connection costs a descriptor on both ends inside this one process, and the
// receiver may hold more; 4 × 1000 + 256 gives 4,256. The soft limit is raised no higher than the
// hard limit.
void raise_open_file_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = 4 * kConnections + 256;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// What the clients saw.
struct Tally {
    // Guards every field, because the clients run on two threads.
    std::mutex mutex;
    // Latency of each reply in microseconds, counted from the start of its round's write, so the
    // second reply of a pair includes the wait for the first.
    std::vector<double> latencies_us;
    // Connections that failed to connect, write or read; their latencies are discarded.
    int dropped = 0;
    // Counts rounds, not connections, so one connection can add to it more than once.
    int out_of_order = 0;
    int completed = 0;
};

// Both requests go out in one write, with consecutive CSeq values: 3 gives OPTIONS with CSeq 3 and
// GET_PARAMETER with CSeq 4. The body volume\r\n is the 8 bytes Content-Length declares.
std::string request_pair(int cseq) {
    return fmt::format(
        "OPTIONS * RTSP/1.0\r\nCSeq: {}\r\n\r\n"
        "GET_PARAMETER * RTSP/1.0\r\nCSeq: {}\r\nContent-Type: text/parameters\r\nContent-Length: 8\r\n\r\nvolume\r\n",
        cseq, cseq + 1);
}

// Reads one reply; its CSeq, or -1 when the connection failed.
asio::awaitable<int> read_reply(tcp::socket& socket, asio::streambuf& buffer) {
    // read_until may read past the blank line, so the buffer can already hold body bytes or the
    // start of the next reply; head_bytes counts the head up to and including \r\n\r\n.
    auto [error, head_bytes] =
        co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return -1;
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_bytes);
    buffer.consume(head_bytes);
    std::size_t body = 0;
    // stoul stops at the \r after the number; a head with no Content-Length has no body.
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) body = std::stoul(head.substr(at + 16));
    // Only the part of the body not yet buffered is read: a 20-byte body with 12 bytes already
    // buffered reads exactly 8 more.
    if (buffer.size() < body) {
        auto [read_error, n] = co_await asio::async_read(socket, buffer, asio::transfer_exactly(body - buffer.size()),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
        if (read_error) co_return -1;
    }
    // Drops the body, leaving any bytes of the next reply in the buffer for the next call.
    buffer.consume(body);
    const auto at = head.find("CSeq: ");
    // A reply with no CSeq gives 0, which never matches an expected value since numbering starts
    // at 1, so it counts as out of order and not as a failure.
    co_return at == std::string::npos ? 0 : std::stoi(head.substr(at + 6));
}

asio::awaitable<void> client(tcp::endpoint server, Tally& tally, Clock::time_point deadline) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_error] = co_await socket.async_connect(server, asio::experimental::as_tuple(asio::use_awaitable));
    if (connect_error) {
        std::lock_guard lock(tally.mutex);
        ++tally.dropped;
        co_return;
    }
    // Turns off Nagle's algorithm so the small request writes go out at once instead of waiting to
    // be merged.
    socket.set_option(tcp::no_delay(true));
    asio::streambuf buffer;
    std::vector<double> latencies;
    int cseq = 1;
    // cseq advances by two because each round uses two numbers: rounds send 1 and 2, then 3 and 4,
    // and so on.
    for (int round = 0; round < kRounds && Clock::now() < deadline; ++round, cseq += 2) {
        const std::string requests = request_pair(cseq);
        const auto sent = Clock::now();
        auto [write_error, written] =
            co_await asio::async_write(socket, asio::buffer(requests), asio::experimental::as_tuple(asio::use_awaitable));
        bool in_order = true;
        // Skipped when the write failed; the round is then counted as dropped just below.
        for (int expected = cseq; expected < cseq + 2 && !write_error; ++expected) {
            const int got = co_await read_reply(socket, buffer);
            if (got < 0) {
                std::lock_guard lock(tally.mutex);
                ++tally.dropped;
                co_return;
            }
            in_order = in_order && got == expected;
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
        if (write_error) {
            std::lock_guard lock(tally.mutex);
            ++tally.dropped;
            co_return;
        }
        if (!in_order) {
            std::lock_guard lock(tally.mutex);
            ++tally.out_of_order;
        }
    }
    // Only connections that reach the end add their latencies, so percentiles describe finished
    // connections only.
    std::lock_guard lock(tally.mutex);
    tally.latencies_us.insert(tally.latencies_us.end(), latencies.begin(), latencies.end());
    ++tally.completed;
}

// The anchor: answers each request with the receiver's OPTIONS reply bytes and the request's
// CSeq, decoding nothing else.
asio::awaitable<void> bare_connection(tcp::socket socket) {
    // Replies once for every CSeq found in what a single read returned, so the two pipelined
    // requests get two replies. GET_PARAMETER also gets the OPTIONS-shaped reply, which has no
    // body and which read_reply accepts.
    std::vector<char> chunk(4096);
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
        if (error) co_return;
        const std::string_view text(chunk.data(), n);
        std::string replies;
        for (std::size_t at = text.find("CSeq: "); at != std::string_view::npos; at = text.find("CSeq: ", at + 1)) {
            // The value runs from after CSeq: up to the next \r, so CSeq: 7\r yields 7.
            const std::string_view cseq = text.substr(at + 6, text.find('\r', at) - at - 6);
            replies += "RTSP/1.0 200 OK\r\nCSeq: ";
            replies += cseq;
            replies += "\r\nPublic: OPTIONS, ANNOUNCE, SETUP, RECORD, FLUSH, TEARDOWN, GET_PARAMETER, SET_PARAMETER\r\n"
                       "Server: AirTunes/220.68\r\n\r\n";
        }
        auto [write_error, written] =
            co_await asio::async_write(socket, asio::buffer(replies), asio::experimental::as_tuple(asio::use_awaitable));
        if (write_error) co_return;
    }
}

// The anchor of the large bodies: reads each request's body whole, then answers it.
asio::awaitable<void> buffering_connection(tcp::socket socket) {
    // The buffer lives across requests, so bytes read past one request's head are kept for the
    // next.
    asio::streambuf head;
    for (;;) {
        auto [error, head_bytes] =
            co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::experimental::as_tuple(asio::use_awaitable));
        if (error) co_return;
        const std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + head_bytes);
        head.consume(head_bytes);
        std::size_t length = 0;
        if (const auto at = text.find("Content-Length: "); at != std::string::npos) length = std::stoul(text.substr(at + 16));
        // The whole body is allocated before any reply, so 64 senders at 16 MiB each make this
        // server hold about 1 GiB at once; that cost is what the anchor exists to show.
        std::vector<char> body(length);
        // Body bytes that arrived together with the head are copied first; only the rest is read
        // from the socket.
        const std::size_t early = std::min(length, head.size());
        asio::buffer_copy(asio::buffer(body), head.data(), early);
        head.consume(early);
        auto [body_error, n] = co_await asio::async_read(socket, asio::buffer(body.data() + early, length - early),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
        if (body_error) co_return;
        // This reply carries no CSeq; read_reply returns 0 for it, which send_large_body still
        // counts as answered.
        const std::string reply = "RTSP/1.0 200 OK\r\nServer: AirTunes/220.68\r\n\r\n";
        auto [write_error, written] =
            co_await asio::async_write(socket, asio::buffer(reply), asio::experimental::as_tuple(asio::use_awaitable));
        if (write_error) co_return;
    }
}

enum class Serving { Receiver, Bare, BareBuffering };

// Accepts until the acceptor fails or closes, each connection in its own detached coroutine; only
// the two bare kinds reach this loop.
asio::awaitable<void> bare_server(tcp::acceptor& acceptor, Serving serving) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) co_return;
        asio::co_spawn(acceptor.get_executor(),
                       serving == Serving::Bare ? bare_connection(std::move(socket)) : buffering_connection(std::move(socket)),
                       asio::detached);
    }
}

// A server under test: the receiver, or a bare anchor.
class Server {
public:
    explicit Server(bool bare) : Server(bare ? Serving::Bare : Serving::Receiver) {}
    explicit Server(Serving serving) : runtime_(0), acceptor_(runtime_.executor()) {
        if (serving != Serving::Receiver) {
            acceptor_.open(tcp::v6());
            acceptor_.bind(tcp::endpoint(tcp::v6(), 0));
            // A backlog of 1,024 keeps room for all 1,000 clients connecting at the same moment.
            acceptor_.listen(1024);
            port_ = acceptor_.local_endpoint().port();
            asio::co_spawn(runtime_.executor(), bare_server(acceptor_, serving), asio::detached);
            return;
        }
        // The receiver's identity goes into a directory named by process id, removed again by the
        // destructor.
        dir_ = std::filesystem::temp_directory_path() / fmt::format("kestrovane-bench-{}", ::getpid());
        auto made = receiver::Receiver::create(
            runtime_, {}, dir_ / "identity",
            std::make_shared<receiver::testing::FakeMediaFactory>(std::make_shared<receiver::testing::FakeMediaJournal>()),
            receiver::ReceiverOptions{receiver::mdns::fake_responder_factory(
                                          std::make_shared<receiver::mdns::FakeResponderJournal>()),
                                      0, 0, {}});
        receiver_.emplace(std::move(*made));
        (void)receiver_->start();
        // Clients connect to the receiver's AirPlay control port instead of the unused acceptor.
        port_ = receiver_->control_ports()->airplay;
    }
    // Stops the receiver before its directory is removed; the acceptor is closed with errors
    // ignored, since it may never have been opened.
    ~Server() {
        if (receiver_) runtime_.block_on(receiver_->stop());
        asio::error_code ignored;
        acceptor_.close(ignored);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    tcp::endpoint endpoint() const { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_); }

private:
    // Declared first, so it exists before the acceptor that takes its executor and is destroyed
    // after it.
    async::Runtime runtime_;
    tcp::acceptor acceptor_;
    std::filesystem::path dir_;
    std::optional<receiver::Receiver> receiver_;
    std::uint16_t port_ = 0;
};

// Takes the element at the lower rank: p 0.99 over 40,000 values gives index 39,599. nth_element
// reorders the vector in place; an empty vector gives 0.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

void run_load(benchmark::State& state, bool bare) {
    raise_open_file_limit();
    Server server(bare);
    for (auto _ : state) {
        Tally tally;
        // The clients get their own io_context, run by two threads; run() returns on both once
        // every client coroutine has finished.
        asio::io_context clients;
        const auto deadline = Clock::now() + kTimeLimit;
        // Every client is spawned before any thread runs, so they all start together when run()
        // begins.
        for (int i = 0; i < kConnections; ++i) asio::co_spawn(clients, client(server.endpoint(), tally, deadline), asio::detached);
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&] { clients.run(); });
        for (auto& thread : threads) thread.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Manual time reports the clients' wall time alone, leaving out server start-up and
        // shutdown.
        state.SetIterationTime(seconds);
        // Replies counted on finished connections only, so dropped connections lower both requests
        // and requests per second.
        const double answered = static_cast<double>(tally.latencies_us.size());
        state.counters["connections"] = kConnections;
        state.counters["completed"] = tally.completed;
        state.counters["dropped"] = tally.dropped;
        state.counters["out_of_order"] = tally.out_of_order;
        state.counters["requests"] = answered;
        state.counters["requests_per_s"] = answered / seconds;
        // The p50 call's reordering still leaves all values in the vector, so p99 on the same
        // vector stays correct.
        state.counters["p50_us"] = percentile(tally.latencies_us, 0.50);
        state.counters["p99_us"] = percentile(tally.latencies_us, 0.99);
    }
}

void BM_ControlLoad(benchmark::State& state) { run_load(state, false); }
// One iteration: a second one would start a new load against a server still holding the first
// one's state.
BENCHMARK(BM_ControlLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Anchor_BareLoopback(benchmark::State& state) { run_load(state, true); }
BENCHMARK(BM_Anchor_BareLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Heap per idle connection: connections that have each been answered once and then sit still.
double idle_bytes_per_connection(bool bare) {
    raise_open_file_limit();
    Server server(bare);
    asio::io_context io;
    std::vector<tcp::socket> sockets;
    sockets.reserve(kConnections);
    // Returns free heap to the system so the baseline starts from a trimmed heap.
    malloc_trim(0);
    const std::size_t before = heap_in_use();
    for (int i = 0; i < kConnections; ++i) {
        tcp::socket& socket = sockets.emplace_back(io);
        socket.connect(server.endpoint());
        const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        asio::write(socket, asio::buffer(options));
        asio::streambuf buffer;
        asio::read_until(socket, buffer, "\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t after = heap_in_use();
    // 5,120,000 bytes over 1,000 connections gives 5,120 bytes, printed as 5.0 KiB.
    return static_cast<double>(after - before) / kConnections;
}

void BM_IdleConnectionHeap(benchmark::State& state) {
    // Argument 0 measures the receiver, 1 the bare anchor.
    const bool bare = state.range(0) == 1;
    double bytes = 0;
    for (auto _ : state) bytes = idle_bytes_per_connection(bare);
    state.counters["KiB_per_connection"] = bytes / 1024.0;
}
BENCHMARK(BM_IdleConnectionHeap)->ArgName("anchor")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Together 64 × 16 MiB, 1 GiB in transit at once.
constexpr int kLargeBodies = 64;
constexpr std::size_t kLargeBodyBytes = 16 * 1024 * 1024;

// Peak resident memory of the process since the last reset.
double peak_resident_mib() {
    // VmHWM is given in kB, so dividing by 1024 gives MiB: VmHWM:   524288 kB gives 512.0. stod
    // skips the leading spaces and stops at kB.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void reset_peak_resident() {
    malloc_trim(0);
    // Writing 5 to clear_refs resets the process's peak resident size, so the reading afterwards
    // covers only this run.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Head and body go out in one gathered write; the body vector is shared read-only by all senders.
// Any reply at all counts as answered.
asio::awaitable<void> send_large_body(tcp::endpoint server, const std::vector<char>& body, std::atomic<int>& answered) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_error] = co_await socket.async_connect(server, asio::experimental::as_tuple(asio::use_awaitable));
    if (connect_error) co_return;
    const std::string head =
        fmt::format("SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: {}\r\n\r\n", body.size());
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    auto [write_error, written] =
        co_await asio::async_write(socket, request, asio::experimental::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
    asio::streambuf reply;
    if (co_await read_reply(socket, reply) >= 0) ++answered;
}

void BM_LargeBodies(benchmark::State& state, Serving serving) {
    raise_open_file_limit();
    const std::vector<char> body(kLargeBodyBytes, 'b');
    for (auto _ : state) {
        // The server is built inside the loop and the peak is reset after it, so the start-up of
        // the server is left out of the reading.
        Server server(serving);
        reset_peak_resident();
        std::atomic<int> answered = 0;
        asio::io_context clients;
        for (int i = 0; i < kLargeBodies; ++i) asio::co_spawn(clients, send_large_body(server.endpoint(), body, answered), asio::detached);
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&] { clients.run(); });

        // While the bodies are in transit, a fresh connection asks OPTIONS.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        asio::io_context io;
        tcp::socket fresh(io);
        // This connection runs on the benchmark thread with blocking calls, apart from the
        // clients' two threads.
        fresh.connect(server.endpoint());
        const auto asked = Clock::now();
        asio::write(fresh, asio::buffer(std::string_view("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")));
        asio::streambuf reply;
        asio::read_until(fresh, reply, "\r\n\r\n");
        const double options_ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();

        // Waits until every sender has been answered or has failed, so the peak read next covers
        // all the bodies.
        for (auto& thread : threads) thread.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["answered"] = answered.load();
        state.counters["options_ms"] = options_ms;
        state.counters["peak_resident_MiB"] = peak_resident_mib();
    }
}
BENCHMARK_CAPTURE(BM_LargeBodies, receiver, Serving::Receiver)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeBodies, anchor_buffering, Serving::BareBuffering)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Every request logs two lines; they are formatted as always, then dropped instead of written
    // to a terminal, whose speed is not the receiver's.
    kestrovane::log::set_sink([](std::string_view) {});
    return kestrovane::bench::run_benchmarks(argc, argv, [](const kestrovane::bench::PerIterationReporter& times) {
        // Google Benchmark appends /iterations:1/manual_time to the names of these runs; the
        // lookups must match that exactly.
        const std::string load_name = "BM_ControlLoad/iterations:1/manual_time";
        const std::string bare_name = "BM_Anchor_BareLoopback/iterations:1/manual_time";
        const auto load = times.seconds(load_name);
        const auto anchor = times.seconds(bare_name);
        if (load && anchor) std::printf("control load: %.2fx the bare loopback server's time\n", *load / *anchor);
        const auto p99 = times.counter(load_name, "p99_us");
        const auto bare_p99 = times.counter(bare_name, "p99_us");
        if (p99 && bare_p99) {
            std::printf("control load: p99 %.1f ms, %.2fx the bare loopback server's %.1f ms\n", *p99 / 1000,
                        *p99 / *bare_p99, *bare_p99 / 1000);
        }
        // The idle results are named by their argument: anchor:0 for the receiver and anchor:1 for
        // the bare server.
        const auto idle = times.counter("BM_IdleConnectionHeap/anchor:0/iterations:1", "KiB_per_connection");
        const auto bare_idle = times.counter("BM_IdleConnectionHeap/anchor:1/iterations:1", "KiB_per_connection");
        if (idle && bare_idle) {
            std::printf("idle control connection: %.1f KiB, the bare server's %.1f KiB (clients included in both)\n", *idle,
                        *bare_idle);
        }
        const std::string large_name = "BM_LargeBodies/receiver/iterations:1/manual_time";
        const std::string buffering_name = "BM_LargeBodies/anchor_buffering/iterations:1/manual_time";
        const auto peak = times.counter(large_name, "peak_resident_MiB");
        const auto buffering_peak = times.counter(buffering_name, "peak_resident_MiB");
        if (peak && buffering_peak) {
            // The 512 MiB limit is only printed for comparison; nothing here checks the peak
            // against it.
            std::printf("64 bodies of 16 MiB: peak resident %.0f MiB (limit 512 MiB), %.2fx a server that buffers them "
                        "whole (%.0f MiB)\n",
                        *peak, *peak / *buffering_peak, *buffering_peak);
        }
        const auto options = times.counter(large_name, "options_ms");
        const auto buffering_options = times.counter(buffering_name, "options_ms");
        if (options && buffering_options) {
            std::printf("64 bodies of 16 MiB: OPTIONS on a fresh connection answered in %.1f ms meanwhile (the buffering "
                        "server: %.1f ms)\n",
                        *options, *buffering_options);
        }
    });
}
