// RTSP decoding throughput on a typical control stream, and a 16 MiB body arriving in small reads.
// The anchor is copying the same bytes in the same reads into a buffer, the least any decoder
// does; the ratio printed at the end is the decoder's time over the anchor's.

#include "core/protocol/rtsp.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using kestrovane::protocol::RtspDecoder;

// Both the request stream and the anchor's copy are cut into pieces of at most this many bytes.
constexpr std::size_t kReadSize = 65536;  // what a control connection reads at most
constexpr std::uint64_t kHeaderLimit = 65536;
// The large-body request's Content-Length is exactly this limit, so that run sits right on the
// decoder's body limit and must still decode its one request.
constexpr std::uint64_t kBodyLimit = 16777216;

// A mirroring SETUP's binary property list (keys, stream key and IV, one type-110 stream).
constexpr char kSetupBody[] =
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xdd\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x24\x25\x58\x64\x65\x76\x69\x63\x65\x49\x44\x53\x65\x69\x76"
    "\x54\x65\x6b\x65\x79\x5f\x10\x18\x69\x73\x53\x63\x72\x65\x65\x6e\x4d\x69\x72\x72\x6f\x72\x69\x6e"
    "\x67\x53\x65\x73\x73\x69\x6f\x6e\x55\x6d\x6f\x64\x65\x6c\x54\x6e\x61\x6d\x65\x56\x6f\x73\x4e\x61"
    "\x6d\x65\x59\x6f\x73\x56\x65\x72\x73\x69\x6f\x6e\x5b\x73\x65\x73\x73\x69\x6f\x6e\x55\x55\x49\x44"
    "\x5d\x73\x6f\x75\x72\x63\x65\x56\x65\x72\x73\x69\x6f\x6e\x57\x73\x74\x72\x65\x61\x6d\x73\x5a\x74"
    "\x69\x6d\x69\x6e\x67\x50\x6f\x72\x74\x5e\x74\x69\x6d\x69\x6e\x67\x50\x72\x6f\x74\x6f\x63\x6f\x6c"
    "\x5f\x10\x11\x41\x41\x3a\x42\x42\x3a\x43\x43\x3a\x44\x44\x3a\x45\x45\x3a\x46\x46\x4f\x10\x10\x10"
    "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x4f\x10\x10\x00\x01\x02\x03\x04\x05"
    "\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x09\x5a\x69\x50\x68\x6f\x6e\x65\x31\x34\x2c\x35\x56\x69"
    "\x50\x68\x6f\x6e\x65\x59\x69\x50\x68\x6f\x6e\x65\x20\x4f\x53\x54\x31\x37\x2e\x35\x5f\x10\x24\x35"
    "\x45\x31\x41\x37\x42\x32\x43\x2d\x33\x44\x34\x45\x2d\x34\x46\x36\x30\x2d\x38\x41\x39\x42\x2d\x30"
    "\x43\x31\x44\x32\x45\x33\x46\x34\x41\x35\x42\x56\x35\x35\x30\x2e\x31\x30\xa1\x19\xd3\x1a\x1b\x1c"
    "\x1d\x1e\x23\x5f\x10\x12\x73\x74\x72\x65\x61\x6d\x43\x6f\x6e\x6e\x65\x63\x74\x69\x6f\x6e\x49\x44"
    "\x5d\x74\x69\x6d\x65\x73\x74\x61\x6d\x70\x49\x6e\x66\x6f\x54\x74\x79\x70\x65\x13\x79\x2b\x93\x94"
    "\x55\xb3\xba\xc0\xa2\x1f\x21\xd1\x06\x20\x55\x53\x75\x62\x53\x75\xd1\x06\x22\x55\x42\x65\x50\x78"
    "\x54\x10\x6e\x11\xd4\x31\x53\x4e\x54\x50\x00\x08\x00\x23\x00\x2c\x00\x30\x00\x35\x00\x50\x00\x56"
    "\x00\x5b\x00\x62\x00\x6c\x00\x78\x00\x86\x00\x8e\x00\x99\x00\xa8\x00\xbc\x00\xcf\x00\xe2\x00\xe3"
    "\x00\xee\x00\xf5\x00\xff\x01\x04\x01\x2b\x01\x32\x01\x34\x01\x3b\x01\x50\x01\x5e\x01\x63\x01\x6c"
    "\x01\x6f\x01\x72\x01\x78\x01\x7b\x01\x81\x01\x83\x01\x86\x00\x00\x00\x00\x00\x00\x02\x01\x00\x00"
    "\x00\x00\x00\x00\x00\x26\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x8a";

// Each round is three requests, so the request stream holds 3000 of them.
constexpr int kRounds = 1000;

// OPTIONS, SETUP and GET_PARAMETER as a sender sends them, `rounds` times over.
std::string request_stream(int rounds) {
    // The explicit length keeps the body's zero bytes, which a plain C-string constructor would
    // stop at; the minus one drops the literal's terminating NUL.
    const std::string body(kSetupBody, sizeof kSetupBody - 1);
    std::string stream;
    // cseq runs across all rounds, so the requests carry CSeq 1 to 3 * rounds without repeating.
    for (int i = 0, cseq = 0; i < rounds; ++i) {
        stream += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) +
                  "\r\nUser-Agent: AirPlay/550.10\r\nX-Apple-Device-ID: 0xaabbccddeeff\r\n"
                  "X-Apple-Session-ID: 5e1a7b2c-3d4e-4f60-8a9b-0c1d2e3f4a5b\r\n\r\n";
        // Content-Length comes from body.size(), so the header always matches the embedded
        // property list.
        stream += "SETUP rtsp://192.168.1.20/8473629184756 RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) +
                  "\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: " +
                  std::to_string(body.size()) +
                  "\r\nUser-Agent: AirPlay/550.10\r\nX-Apple-Device-ID: 0xaabbccddeeff\r\n"
                  "X-Apple-Session-ID: 5e1a7b2c-3d4e-4f60-8a9b-0c1d2e3f4a5b\r\n\r\n" +
                  body;
        // The body "volume\r\n" is eight bytes, which is what the fixed Content-Length: 8 states.
        stream += "GET_PARAMETER rtsp://192.168.1.20/8473629184756 RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) +
                  "\r\nContent-Type: text/parameters\r\nContent-Length: 8\r\nUser-Agent: AirPlay/550.10\r\n"
                  "X-Apple-Session-ID: 5e1a7b2c-3d4e-4f60-8a9b-0c1d2e3f4a5b\r\n\r\nvolume\r\n";
    }
    return stream;
}

std::string large_body_request() {
    // One header followed by kBodyLimit bytes of 'b', about 16 MiB in all.
    std::string stream = "POST /command RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(kBodyLimit) + "\r\n\r\n";
    stream.append(kBodyLimit, 'b');
    return stream;
}

// The last piece is shortened to what remains: for a 100-byte stream read in 64-byte pieces, the
// piece at 64 is 36 bytes long. Callers only pass at < stream.size().
std::span<const std::uint8_t> piece(const std::string& stream, std::size_t at, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(stream.data()) + at, std::min(size, stream.size() - at)};
}

// A fresh decoder per iteration keeps no partly decoded request over from the previous pass. Each
// push returns the requests completed by that piece, and their counts are summed.
void decode_in_reads(benchmark::State& state, const std::string& stream, std::size_t read_size, int requests) {
    for (auto _ : state) {
        RtspDecoder decoder(kHeaderLimit, kBodyLimit);
        std::size_t decoded = 0;
        for (std::size_t at = 0; at < stream.size(); at += read_size) {
            auto result = decoder.push(piece(stream, at, read_size));
            // A decoding error ends this pass and marks the benchmark as failed with the decoder's
            // message.
            if (!result) {
                state.SkipWithError(result.error().message().c_str());
                break;
            }
            decoded += result->size();
        }
        // Every expected request must come out; a request lost or never completed across the piece
        // boundaries fails the run.
        if (decoded != static_cast<std::size_t>(requests)) state.SkipWithError("requests lost");
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
    // kIsRate divides the total by elapsed time, so this counter reads as requests per second.
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(requests) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// The anchor: the same reads appended to one growing buffer, each byte copied once.
void copy_in_reads(benchmark::State& state, const std::string& stream, std::size_t read_size) {
    for (auto _ : state) {
        // The buffer starts empty each iteration, so its reallocations as it grows are part of the
        // anchor's cost.
        std::vector<std::uint8_t> buffer;
        for (std::size_t at = 0; at < stream.size(); at += read_size) {
            const auto bytes = piece(stream, at, read_size);
            buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        }
        // DoNotOptimize and ClobberMemory keep the compiler from dropping copies whose result is
        // never read.
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

void BM_DecodeRequestStream(benchmark::State& state) {
    // Static, so the stream is built once and not rebuilt for every run of this benchmark.
    static const std::string stream = request_stream(kRounds);
    decode_in_reads(state, stream, kReadSize, 3 * kRounds);
}
BENCHMARK(BM_DecodeRequestStream);

void BM_Anchor_CopyRequestStream(benchmark::State& state) {
    static const std::string stream = request_stream(kRounds);
    copy_in_reads(state, stream, kReadSize);
}
BENCHMARK(BM_Anchor_CopyRequestStream);

void BM_DecodeLargeBodyInSmallReads(benchmark::State& state) {
    static const std::string stream = large_body_request();
    // The argument is the piece size: 1, 64 or 1460 bytes per push.
    decode_in_reads(state, stream, static_cast<std::size_t>(state.range(0)), 1);
}
// The anchor is registered with the same arguments and unit, so each decode figure has an anchor
// figure in the same unit.
BENCHMARK(BM_DecodeLargeBodyInSmallReads)->Arg(1)->Arg(64)->Arg(1460)->Unit(benchmark::kMillisecond);

void BM_Anchor_CopyLargeBodyInSmallReads(benchmark::State& state) {
    static const std::string stream = large_body_request();
    copy_in_reads(state, stream, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_Anchor_CopyLargeBodyInSmallReads)->Arg(1)->Arg(64)->Arg(1460)->Unit(benchmark::kMillisecond);

// Keeps each run's time so that every decoder figure can be set against its anchor.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Times are keyed by full run name, such as BM_DecodeLargeBodyInSmallReads/64, and stored
        // before the console output is printed.
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        for (const auto& [name, time] : times_) {
            if (!name.starts_with("BM_Decode")) continue;
            // The anchor's name keeps the suffix: BM_DecodeLargeBodyInSmallReads/64 is set against
            // BM_Anchor_CopyLargeBodyInSmallReads/64, and BM_DecodeRequestStream against
            // BM_Anchor_CopyRequestStream.
            const std::string anchor = "BM_Anchor_Copy" + name.substr(std::string("BM_Decode").size());
            const auto found = times_.find(anchor);
            // A decoder run whose anchor was filtered out or took no measurable time is left out
            // of the ratios.
            if (found == times_.end() || found->second <= 0) continue;
            // A ratio above 1 means decoding took longer than copying the same bytes in the same
            // pieces.
            std::printf("%-40s %6.2fx the anchor's time\n", name.c_str(), time / found->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown command-line arguments end the program with status 1 before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Ratios can only be printed after all runs, because each one needs both a decoder time and
    // its anchor's time.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
