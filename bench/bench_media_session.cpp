// What one native media session costs without a window: the heap it holds once created, after its
// audio has started and after a 720p or 1080p stream has been decoded (decoder state plus the
// BGRA pictures it keeps), and the time to decode and convert one access unit against the 33.3 ms
// a 30 fps picture may take. The anchor is FFmpeg's decode of the same access units without the
// conversion to BGRA; the ratio printed at the end is the session's time over the anchor's.

#include "bench/h264_streams.hpp"
#include "bench/per_iteration_reporter.hpp"
#include "desktop/allocator.hpp"
#include "native/media/session.hpp"
#include "native/media/tests/fixtures.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kestrovane::media::Session;
using kestrovane::media::testing::read_records;

constexpr double kPictureSeconds = 1.0 / 30.0;

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

enum Load { Idle, Audio, Video720, Video1080 };

void feed(Session& session, Load load) {
    if (load == Audio) {
        static const auto frames = read_records("aac-eld-44100-stereo-480.frames", 2);
        for (const auto& frame : frames) session.decode_aac_eld(frame.data(), frame.size());
    } else if (load == Video720 || load == Video1080) {
        const auto& s = kestrovane::bench::h264_stream(load == Video720 ? 720 : 1080);
        session.configure_avc(s.avcc.data(), s.avcc.size());
        for (const auto& packet : s.packets) session.decode_h264(packet.data(), packet.size(), false);
    }
}

void BM_MemoryPerSession(benchmark::State& state) {
    const auto load = static_cast<Load>(state.range(0));
    constexpr int kSessions = 4;
    double bytes = 0;
    for (auto _ : state) {
        std::vector<std::shared_ptr<Session>> sessions;
        const std::size_t before = heap_in_use();
        for (int i = 0; i < kSessions; ++i) {
            sessions.push_back(Session::create("bench-memory-" + std::to_string(i), "bench", false));
            feed(*sessions.back(), load);
        }
        bytes = static_cast<double>(heap_in_use() - before) / kSessions;
    }
    state.counters["MiB_per_session"] = bytes / (1024.0 * 1024.0);
}
BENCHMARK(BM_MemoryPerSession)
    ->ArgName("idle0_audio1_720p2_1080p3")
    ->DenseRange(Idle, Video1080)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Session_DecodeConvert(benchmark::State& state) {
    kestrovane::bench::session_decode(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Session_DecodeConvert)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond);

void BM_Anchor_FfmpegDecode(benchmark::State& state) {
    kestrovane::bench::ffmpeg_decode(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Anchor_FfmpegDecode)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    kestrovane::desktop::set_up_allocator();
    setenv("KESTROVANE_AUDIO_DEVICE", "null", 0);
    return kestrovane::bench::run_benchmarks(argc, argv, [](const kestrovane::bench::PerIterationReporter& times) {
        for (const std::string size : {"720", "1080"}) {
            const auto session = times.seconds("BM_Session_DecodeConvert/" + size);
            const auto anchor = times.seconds("BM_Anchor_FfmpegDecode/" + size);
            if (!session || !anchor) continue;
            std::printf("%sp: %6.2f%% of a picture's 33.3 ms, %5.2fx the anchor's time\n", size.c_str(),
                        100.0 * *session / kPictureSeconds, *session / *anchor);
        }
    });
}
