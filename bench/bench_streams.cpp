// A session's streams through the receiver on loopback, into a media backend that only counts:
// the mirroring stream of the 720p and 1080p samples over a real TCP connection, framed and
// decrypted (MB/s of payload and access units/s), beside raw OpenSSL AES-128-CTR over the same
// payload bytes; and RTP audio packets/s through the UDP receiver, beside raw OpenSSL
// AES-128-CBC over the same payloads. The ratio printed at the end is ours over the anchor's rate.
//
// Each mirroring iteration is one new connection carrying the codec configuration and every
// access unit, encrypted beforehand with the connection's keystream; it ends when the backend has
// been handed the last access unit.

#include "bench/per_iteration_reporter.hpp"
#include "core/async/runtime.hpp"
#include "core/log.hpp"
#include "receiver/mdns/fake_responder.hpp"
#include "receiver/receiver.hpp"
#include "tools/test_sender/fixtures.hpp"
#include "tools/test_sender/media_packets.hpp"
#include "tools/test_sender/sender.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace {

namespace ts = kestrovane::test_sender;
namespace rx = kestrovane::receiver;
using namespace std::chrono_literals;

// Indexed by `state.range(0)` in the video benchmarks: Arg(0) reads and labels the 720p sample and
// Arg(1) the 1080p one.
const char* const kStems[] = {"h264-1280x720", "h264-1920x1080"};

// Counts what it is handed; the bench thread waits for a count.
class Counter {
public:
    // The count changes under the lock, but waiters are notified after it is released, so a woken
    // waiter can take the mutex straight away.
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    std::uint64_t value() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Targets are absolute counts, so a caller reads `value()` before sending. The predicate is
    // checked under the lock before any sleep, so units counted before the wait began still count.
    // The call returns false only when `limit` passes short of `target`.
    bool wait_for(std::uint64_t target, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= target; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

// Counters shared by every NullSession and the bench threads. They are never reset, so each
// iteration waits for its target above the value read at its start.
Counter video_units;
Counter audio_frames;

// A media backend that succeeds at every call and does no work. Only H.264 and AAC-ELD decode
// calls are counted, so timing stops once the receiver has handed over a unit.
class NullSession final : public rx::NativeMediaSession {
public:
    rx::MediaResult show_presentation() override { return {}; }
    rx::MediaResult configure_avc(std::span<const std::uint8_t>) override { return {}; }
    rx::MediaResult decode_h264(std::span<const std::uint8_t>, std::uint64_t, bool) override {
        video_units.add();
        return {};
    }
    rx::MediaResult decode_aac_eld(std::span<const std::uint8_t>, std::uint32_t, std::uint16_t) override {
        audio_frames.add();
        return {};
    }
    rx::MediaResult set_volume(double) override { return {}; }
    rx::MediaResult focus_window() override { return {}; }
    void close() override {}
};

class NullFactory final : public rx::NativeMediaFactory {
public:
    // Each session the receiver asks for is a fresh NullSession, and all of them feed the same
    // global counters.
    std::shared_ptr<rx::NativeMediaSession> create(const rx::NativeSessionConfig&) override {
        return std::make_shared<NullSession>();
    }
};

// One running receiver for the whole run, on system-assigned ports.
struct Bench {
    // Aborts when the receiver cannot be created or started, since no receiver benchmark could run
    // without it. Keys are drawn once, so every sender in the run uses the same ones.
    Bench() {
        kestrovane::log::set_min_level(kestrovane::log::Level::Warn);
        std::filesystem::create_directories(dir);
        rx::ReceiverOptions options{rx::mdns::fake_responder_factory(std::make_shared<rx::mdns::FakeResponderJournal>()),
                                    0, 0, {}};
        auto created = rx::Receiver::create(runtime, {}, dir / "identity", std::make_shared<NullFactory>(), options);
        if (!created || !created->start()) std::abort();
        receiver.emplace(*created);
        config.port = receiver->control_ports()->airplay;
        config = ts::random_keys(config);
    }
    // Stops the receiver on the runtime before removing the directory that holds its identity.
    ~Bench() {
        runtime.block_on(receiver->stop());
        std::filesystem::remove_all(dir);
    }

    // Members are destroyed in reverse order, so the receiver is gone before the runtime it runs
    // on.
    kestrovane::async::Runtime runtime{4};
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "kestrovane-bench-streams";
    std::optional<rx::Receiver> receiver;
    ts::SenderConfig config;
};

// Built on first use, so a run filtered down to the anchor benchmarks never starts a receiver.
Bench& bench() {
    static Bench instance;
    return instance;
}

ts::VideoSample sample(std::int64_t index) {
    auto video = ts::read_video_sample(KESTROVANE_FIXTURES, kStems[index]);
    if (!video) std::abort();
    return std::move(*video);
}

std::size_t payload_bytes(const ts::VideoSample& video) {
    std::size_t bytes = 0;
    for (const auto& unit : video.access_units) bytes += unit.size();
    return bytes;
}

// Connecting, SETUP and building the wire bytes happen once, outside the timed loop. Only opening
// the connection, sending and waiting for the backend are timed.
void BM_Receiver_Mirroring(benchmark::State& state) {
    const ts::VideoSample video = sample(state.range(0));
    auto sender = ts::Sender::connect(bench().config);
    if (!sender || !sender->setup_mirroring()) return state.SkipWithError("SETUP failed");
    const std::uint64_t stream_connection_id = 0x1234;
    auto stream = sender->setup_video_stream(stream_connection_id);
    if (!stream || stream->data_port <= 0) return state.SkipWithError("SETUP of the stream failed");

    // What one connection carries, encrypted with a keystream that starts with the connection.
    ts::Bytes wire = ts::mirroring_packet(1, 0, 0, video.avcc);
    // A single keystream runs on across every packet in order. The wire must therefore go out
    // whole, as sent here, on a connection opened with this same connection id.
    ts::CtrStream keystream(stream_connection_id, bench().config.key);
    for (std::size_t i = 0; i < video.access_units.size(); ++i) {
        ts::Bytes packet = ts::mirroring_packet(0, ts::is_idr_access_unit(video.access_units[i]) ? 0x10 : 0, i * 3000,
                                                video.access_units[i]);
        // Leaves the first 128 bytes of each packet unencrypted and encrypts the rest in place.
        keystream.apply(std::span(packet).subspan(128));
        wire.insert(wire.end(), packet.begin(), packet.end());
    }

    for (auto _ : state) {
        // Each iteration opens a new connection, whose keystream starts again, so the same
        // pre-encrypted wire is valid every time.
        const std::uint64_t target = video_units.value() + video.access_units.size();
        auto connection = sender->open_mirroring(static_cast<std::uint16_t>(stream->data_port), stream_connection_id);
        if (!connection || !connection->send_raw(wire)) return state.SkipWithError("send failed");
        // A missing unit ends the benchmark after 10 s instead of hanging it.
        if (!video_units.wait_for(target, 10s)) return state.SkipWithError("access units lost");
    }
    // Only access unit payload is counted, not framing or the configuration packet, so the MB/s
    // figure matches the anchor's bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes(video)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * video.access_units.size()));
    state.SetLabel(kStems[state.range(0)]);
    (void)sender->teardown({});
}
// Real time is used because the work happens on receiver threads, not on the bench thread's CPU.
BENCHMARK(BM_Receiver_Mirroring)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor encrypts the same payload bytes in place, with a fixed key and a zero IV.
// Re-initialising each iteration restarts the keystream, as a new connection does.
void BM_Anchor_OpenSslCtr(benchmark::State& state) {
    const ts::VideoSample video = sample(state.range(0));
    const ts::Key16 key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const ts::Key16 iv{};
    // A copy, so that encrypting in place leaves the sample itself untouched.
    std::vector<ts::Bytes> units = video.access_units;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        EVP_EncryptInit_ex(context, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
        for (auto& unit : units) {
            int written = 0;
            EVP_EncryptUpdate(context, unit.data(), &written, unit.data(), static_cast<int>(unit.size()));
        }
        // Keeps the compiler from dropping the encryption, whose results are never read.
        benchmark::DoNotOptimize(units.front().data());
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes(video)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * video.access_units.size()));
    state.SetLabel(kStems[state.range(0)]);
}
BENCHMARK(BM_Anchor_OpenSslCtr)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<ts::Bytes> audio_sample() {
    auto frames = ts::read_audio_frames(KESTROVANE_FIXTURES);
    if (!frames) std::abort();
    return std::move(*frames);
}

// Each frame is encrypted once, before timing. Only sending the datagrams and waiting for the
// backend's count are timed.
void BM_Receiver_Audio(benchmark::State& state) {
    const auto frames = audio_sample();
    auto sender = ts::Sender::connect(bench().config);
    if (!sender || !sender->setup_mirroring()) return state.SkipWithError("SETUP failed");
    auto audio = sender->setup_audio_stream();
    if (!audio || audio->data_port <= 0) return state.SkipWithError("SETUP of the stream failed");
    const auto port = static_cast<std::uint16_t>(audio->data_port);
    std::vector<ts::Bytes> payloads;
    for (const auto& frame : frames) payloads.push_back(ts::encrypt_audio(frame, bench().config.key, bench().config.iv));

    // The sequence number runs on across iterations and wraps as a 16-bit value.
    std::uint16_t sequence = 0;
    for (auto _ : state) {
        const std::uint64_t target = audio_frames.value() + payloads.size();
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            const ts::RtpHeader header{96, sequence++, static_cast<std::uint32_t>(i * 480)};
            if (!sender->send_datagram(port, ts::rtp_packet(header, payloads[i]))) return state.SkipWithError("send failed");
        }
        if (!audio_frames.wait_for(target, 10s)) return state.SkipWithError("audio packets lost");
    }
    // Only packets per second are reported here; no byte rate is set.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * payloads.size()));
    (void)sender->teardown({});
}
BENCHMARK(BM_Receiver_Audio)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each frame is decrypted on its own, with the key and zero IV set again for it and padding off.
// Only its whole 16-byte blocks are decrypted, so a 100-byte frame yields 96 bytes.
void BM_Anchor_OpenSslCbc(benchmark::State& state) {
    const auto frames = audio_sample();
    const ts::Key16 key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const ts::Key16 iv{};
    // Every frame must be at most 2048 bytes to fit this output buffer.
    std::vector<std::uint8_t> out(2048);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        for (const auto& frame : frames) {
            EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
            EVP_CIPHER_CTX_set_padding(context, 0);
            int written = 0;
            EVP_DecryptUpdate(context, out.data(), &written, frame.data(), static_cast<int>(frame.size() / 16 * 16));
            benchmark::DoNotOptimize(out.data());
        }
    }
    EVP_CIPHER_CTX_free(context);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_Anchor_OpenSslCbc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The summary sets the anchor's seconds per iteration over ours, which equals our rate over the
// anchor's. For example, an anchor at 2 ms and ours at 8 ms prints 0.250. A line is left out
// unless both benchmarks ran with a positive time. The names must match the ones Google Benchmark
// reports, including the `/real_time` suffix added by `UseRealTime`.
int main(int argc, char** argv) {
    return kestrovane::bench::run_benchmarks(argc, argv, [](const kestrovane::bench::PerIterationReporter& times) {
        const auto ratio = [&](const std::string& ours, const std::string& anchor, const char* what) {
            const auto a = times.seconds(ours);
            const auto b = times.seconds(anchor);
            if (a && b) std::printf("%-34s %6.3f of the anchor's rate (%s)\n", ours.c_str(), *b / *a, what);
        };
        ratio("BM_Receiver_Mirroring/0/real_time", "BM_Anchor_OpenSslCtr/0/real_time", "720p, through TCP, framer and AES-128-CTR");
        ratio("BM_Receiver_Mirroring/1/real_time", "BM_Anchor_OpenSslCtr/1/real_time", "1080p, through TCP, framer and AES-128-CTR");
        ratio("BM_Receiver_Audio/real_time", "BM_Anchor_OpenSslCbc/real_time", "RTP packets through UDP and AES-128-CBC");
    });
}
