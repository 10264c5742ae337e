// What showing a picture costs: decode → BGRA → paint of the 1080p (and 720p) fixture in a
// presentation window, one access unit at a time until the window has painted it, so each
// iteration is also the latency from decode_h264 to the painted picture; painting alone (a
// decoded picture handed over again and again); beside them, in the same run, the session
// decoding without a window and FFmpeg's own software decode of the same stream (the anchor).
// The summary prints frames per second, the ratio to the anchor and what painting adds on top
// of decoding (goal: under 25 %); the memory an open presentation session holds is a counter.
// Needs an X display (run it under xvfb-run).

#include "bench/h264_streams.hpp"
#include "bench/per_iteration_reporter.hpp"
#include "desktop/allocator.hpp"
#include "native/media/presentation_window.hpp"
#include "native/media/session.hpp"
#include "native/media/tests/pictures.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrovane::media::PresentationPort;
using kestrovane::media::Session;
using kestrovane::bench::h264_stream;
using kestrovane::bench::PacketCycle;

// A session whose window is open; empty (with the reason in `error`) when there is none.
std::shared_ptr<Session> open_session(const std::string& id, std::string& error) {
    if (std::getenv("DISPLAY") == nullptr) {
        error = "DISPLAY is not set (run under xvfb-run)";
        return nullptr;
    }
    auto session = Session::create(id, "Bench", false);
    if (session->open_window() != NATIVE_STATUS_OK) {
        error = "no presentation window";
        return nullptr;
    }
    return session;
}

std::shared_ptr<PresentationPort> port_of(Session& session) {
    return std::dynamic_pointer_cast<PresentationPort>(session.window.load());
}

// Waits (spinning, so the wait adds no scheduler latency) until the window painted more than `count` pictures.
bool wait_painted(const PresentationPort& port, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (port.pictures_painted() <= count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void BM_DecodePaint(benchmark::State& state) {
    const auto& s = h264_stream(static_cast<int>(state.range(0)));
    std::string error;
    const auto session = open_session("bench-paint", error);
    if (!session) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto port = port_of(*session);
    session->configure_avc(s.avcc.data(), s.avcc.size());
    // The first picture resizes the window to the video; the timed pictures paint at that size.
    for (const auto& packet : s.packets) session->decode_h264(packet.data(), packet.size(), false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PacketCycle packets(s);
    for (auto _ : state) {
        const auto& packet = packets.next();
        const std::uint64_t painted = port->pictures_painted();
        if (session->decode_h264(packet.data(), packet.size(), false) != NATIVE_STATUS_OK ||
            !wait_painted(*port, painted)) {
            state.SkipWithError("a picture was not decoded or not painted");
            break;
        }
    }
    session->close();
}
BENCHMARK(BM_DecodePaint)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// Painting alone: a decoded picture handed to the window again and again, timed from the
// hand-over to the painted picture.
void BM_PaintOnly(benchmark::State& state) {
    const auto& s = h264_stream(static_cast<int>(state.range(0)));
    const auto decoder = Session::create("bench-paint-source", "Bench", false);
    decoder->configure_avc(s.avcc.data(), s.avcc.size());
    for (const auto& packet : s.packets) decoder->decode_h264(packet.data(), packet.size(), false);
    kestrovane::media::VideoFrame picture;
    {
        std::lock_guard lock(decoder->frame_mutex);
        picture = decoder->pending;
    }
    std::string error;
    const auto session = open_session("bench-paint-only", error);
    if (!session) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto port = port_of(*session);
    kestrovane::media::testing::hand_over(*session, picture);
    wait_painted(*port, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sized to the video
    for (auto _ : state) {
        kestrovane::media::VideoFrame copy = picture;
        const std::uint64_t painted = port->pictures_painted();
        const auto start = std::chrono::steady_clock::now();
        // The picture it replaces is an earlier copy of this loop's: it is freed after the clock stops.
        const kestrovane::media::VideoFrame replaced = kestrovane::media::testing::hand_over(*session, std::move(copy));
        if (!wait_painted(*port, painted)) {
            state.SkipWithError("a picture was not painted");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    session->close();
}
BENCHMARK(BM_PaintOnly)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_DecodeWithoutWindow(benchmark::State& state) {
    kestrovane::bench::session_decode(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_DecodeWithoutWindow)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Anchor_FfmpegSoftwareDecode(benchmark::State& state) {
    kestrovane::bench::ffmpeg_decode(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Anchor_FfmpegSoftwareDecode)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Resident memory, shared memory segments of the windows' back buffers included.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Open presentation sessions that have shown a 1080p stream: decoder state, the three pictures
// and the window's back buffer.
void BM_MemoryPerPresentationSession(benchmark::State& state) {
    constexpr int kSessions = 3;
    const auto& s = h264_stream(1080);
    double heap = 0;
    double resident = 0;
    for (auto _ : state) {
        std::vector<std::shared_ptr<Session>> sessions;
        const std::size_t heap_before = heap_in_use();
        const std::size_t resident_before = resident_bytes();
        for (int i = 0; i < kSessions; ++i) {
            std::string error;
            sessions.push_back(open_session("bench-memory-" + std::to_string(i), error));
            if (!sessions.back()) {
                state.SkipWithError(error.c_str());
                return;
            }
            const auto port = port_of(*sessions.back());
            sessions.back()->configure_avc(s.avcc.data(), s.avcc.size());
            for (const auto& packet : s.packets) {
                const std::uint64_t painted = port->pictures_painted();
                sessions.back()->decode_h264(packet.data(), packet.size(), false);
                wait_painted(*port, painted);
            }
        }
        heap = static_cast<double>(heap_in_use() - heap_before) / kSessions;
        resident = static_cast<double>(resident_bytes() - resident_before) / kSessions;
        for (auto& session : sessions) session->close();
    }
    state.counters["heap_MiB_per_session"] = heap / (1024.0 * 1024.0);
    state.counters["resident_MiB_per_session"] = resident / (1024.0 * 1024.0);
}
BENCHMARK(BM_MemoryPerPresentationSession)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    kestrovane::desktop::set_up_allocator();
    setenv("KESTROVANE_AUDIO_DEVICE", "null", 0);
    return kestrovane::bench::run_benchmarks(argc, argv, [](const kestrovane::bench::PerIterationReporter& times) {
        for (const std::string size : {"720", "1080"}) {
            const auto paint = times.seconds("BM_DecodePaint/" + size + "/real_time");
            const auto painting = times.seconds("BM_PaintOnly/" + size + "/manual_time");
            const auto decode = times.seconds("BM_DecodeWithoutWindow/" + size + "/real_time");
            const auto anchor = times.seconds("BM_Anchor_FfmpegSoftwareDecode/" + size + "/real_time");
            if (!paint || !painting || !decode || !anchor) continue;
            std::printf(
                "%sp: decode+BGRA+paint %.1f frames/s, FFmpeg decode %.1f frames/s, ratio %.2fx; "
                "painting alone %.2f ms = %.1f%% on top of FFmpeg's decoding (goal < 25%%); "
                "decode_h264 to painted picture %.2f ms\n",
                size.c_str(), 1.0 / *paint, 1.0 / *anchor, *paint / *anchor, 1000.0 * *painting,
                100.0 * *painting / *anchor, 1000.0 * *paint);
        }
    });
}
