// Framing and decrypting a mirroring byte stream, beside raw OpenSSL AES-128-CTR over the same
// payload bytes, in the same run; prints the ratio for each payload size (goal: 0.9 or more).
//
// Both sides receive the stream in reads of at most 64 KiB, each copied into a buffer the way a
// socket read would be; that copy is the kernel's in the receiver, so neither side's clock counts
// it. Ours is timed over framing and decrypting each read's complete packets, the anchor over
// decrypting each read's payload bytes.
#include "core/protocol/mirroring.hpp"
#include "core/protocol/stream_cipher.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <map>

using kestrovane::protocol::MirroringCipher;
using kestrovane::protocol::MirroringFramer;
using kestrovane::protocol::MirroringPacketKind;
using kestrovane::protocol::StreamKey;

namespace {

constexpr std::size_t kStreamBytes = 8 << 20;
constexpr std::size_t kReadBytes = 65536;
const StreamKey kKey{.key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                     .iv = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF}};

struct Stream {
    std::vector<std::uint8_t> bytes;
    std::size_t payload_bytes = 0;
    // For the anchor: per 64 KiB read, the payload ranges (offset in the read, length) it holds.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> ranges_per_read;
};

// Video packets of one payload size, every 30th a key frame, about 8 MiB in all.
std::size_t packet_count(std::size_t payload) {
    return (kStreamBytes + 128 + payload - 1) / (128 + payload);
}

Stream make_stream(std::size_t payload) {
    Stream s;
    for (std::uint64_t n = 0; n < packet_count(payload); ++n) {
        std::uint8_t header[128] = {};
        for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(payload >> (8 * i));
        header[5] = n % 30 == 0 ? 0x10 : 0;
        for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        s.bytes.insert(s.bytes.end(), header, header + 128);
        const std::size_t start = s.bytes.size();
        s.bytes.resize(start + payload, static_cast<std::uint8_t>(n));
        s.payload_bytes += payload;
        for (std::size_t at = start; at < start + payload;) {
            const std::size_t read = at / kReadBytes;
            const std::size_t end = std::min(start + payload, (read + 1) * kReadBytes);
            if (s.ranges_per_read.size() <= read) s.ranges_per_read.resize(read + 1);
            s.ranges_per_read[read].emplace_back(at - read * kReadBytes, end - at);
            at = end;
        }
    }
    s.ranges_per_read.resize((s.bytes.size() + kReadBytes - 1) / kReadBytes);
    return s;
}

using Clock = std::chrono::steady_clock;

void BM_Ours(benchmark::State& state) {
    const Stream stream = make_stream(static_cast<std::size_t>(state.range(0)));
    MirroringFramer framer(16777216);
    MirroringCipher cipher(kKey);
    for (auto _ : state) {
        Clock::duration busy{};
        for (std::size_t at = 0; at < stream.bytes.size();) {
            auto space = framer.prepare();
            const std::size_t n = std::min({space.size(), kReadBytes, stream.bytes.size() - at});
            std::memcpy(space.data(), stream.bytes.data() + at, n);
            at += n;
            const auto start = Clock::now();
            auto packets = framer.commit(n);
            for (auto& packet : *packets) {
                if (std::holds_alternative<MirroringPacketKind::Video>(packet.kind)) {
                    cipher.apply_keystream(packet.payload);
                }
            }
            busy += Clock::now() - start;
            benchmark::DoNotOptimize(packets);
        }
        state.SetIterationTime(std::chrono::duration<double>(busy).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.payload_bytes));
}

void BM_RawOpenSsl(benchmark::State& state) {
    const Stream stream = make_stream(static_cast<std::size_t>(state.range(0)));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey.key.data(), kKey.iv.data());
    std::vector<std::uint8_t> read_buffer(kReadBytes);
    for (auto _ : state) {
        Clock::duration busy{};
        for (std::size_t read = 0; read < stream.ranges_per_read.size(); ++read) {
            const std::size_t at = read * kReadBytes;
            const std::size_t n = std::min(kReadBytes, stream.bytes.size() - at);
            std::memcpy(read_buffer.data(), stream.bytes.data() + at, n);
            const auto start = Clock::now();
            for (auto [offset, length] : stream.ranges_per_read[read]) {
                int written = 0;
                EVP_EncryptUpdate(ctx, read_buffer.data() + offset, &written, read_buffer.data() + offset,
                                  static_cast<int>(length));
            }
            busy += Clock::now() - start;
            benchmark::DoNotOptimize(read_buffer.data());
        }
        state.SetIterationTime(std::chrono::duration<double>(busy).count());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.payload_bytes));
}

void payload_sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {1 << 10, 16 << 10, 64 << 10, 256 << 10}) b->Arg(size);
}

// The ratio compares medians of five repetitions: the machine may be busy with other work.
BENCHMARK(BM_Ours)->Apply(payload_sizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_RawOpenSsl)->Apply(payload_sizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

// Keeps each median's throughput so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            const std::size_t size = std::stoul(run.run_name.args);
            const double bytes = static_cast<double>(packet_count(size) * size) * static_cast<double>(run.iterations);
            throughput_[size][run.run_name.function_name] = bytes / run.real_accumulated_time / 1e6;
        }
    }
    void print_ratios() const {
        fmt::print("\n{:>10} {:>14} {:>14} {:>8}\n", "payload", "ours MB/s", "OpenSSL MB/s", "ratio");
        for (const auto& [size, by_name] : throughput_) {
            if (!by_name.contains("BM_Ours") || !by_name.contains("BM_RawOpenSsl")) continue;  // filtered out
            const double ours = by_name.at("BM_Ours");
            const double raw = by_name.at("BM_RawOpenSsl");
            fmt::print("{:>10} {:>14.0f} {:>14.0f} {:>8.3f}\n", size, ours, raw, ours / raw);
        }
    }

private:
    std::map<std::size_t, std::map<std::string, double>> throughput_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
