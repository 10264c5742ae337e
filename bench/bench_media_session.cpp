// What one native media session costs without a window: the heap it holds once created, after its
// audio has started and after a 720p or 1080p stream has been decoded (decoder state plus the
// BGRA pictures it keeps), and the time to decode and convert one access unit against the 33.3 ms
// a 30 fps picture may take. The anchor is FFmpeg's decode of the same access units without the
// conversion to BGRA; the ratio printed at the end is the session's time over the anchor's.

#include "bench/per_iteration_reporter.hpp"
#include "native/media/session.hpp"
#include "native/media/tests/fixtures.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using kestrovane::media::Session;
using kestrovane::media::testing::Bytes;
using kestrovane::media::testing::read_fixture;
using kestrovane::media::testing::read_records;

constexpr double kPictureSeconds = 1.0 / 30.0;

struct Stream {
    Bytes avcc;
    std::vector<Bytes> packets;
};

const Stream& stream(int height) {
    static const Stream s720{read_fixture("h264-1280x720.avcc"), read_records("h264-1280x720.frames", 4)};
    static const Stream s1080{read_fixture("h264-1920x1080.avcc"), read_records("h264-1920x1080.frames", 4)};
    return height == 720 ? s720 : s1080;
}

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
        const Stream& s = stream(load == Video720 ? 720 : 1080);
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
    const Stream& s = stream(static_cast<int>(state.range(0)));
    const auto session = Session::create("bench-video", "bench", false);
    session->configure_avc(s.avcc.data(), s.avcc.size());
    std::size_t next = 0;
    for (auto _ : state) {
        const Bytes& packet = s.packets[next];
        next = (next + 1) % s.packets.size();
        if (session->decode_h264(packet.data(), packet.size(), false) != NATIVE_STATUS_OK) {
            state.SkipWithError("decode failed");
            break;
        }
    }
}
BENCHMARK(BM_Session_DecodeConvert)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond);

void BM_Anchor_FfmpegDecode(benchmark::State& state) {
    const Stream& s = stream(static_cast<int>(state.range(0)));
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(s.avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, s.avcc.data(), s.avcc.size());
    ctx->extradata_size = static_cast<int>(s.avcc.size());
    if (avcodec_open2(ctx, codec, nullptr) < 0) state.SkipWithError("no H.264 decoder");
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::size_t next = 0;
    for (auto _ : state) {
        const Bytes& bytes = s.packets[next];
        next = (next + 1) % s.packets.size();
        av_new_packet(packet, static_cast<int>(bytes.size()));
        std::memcpy(packet->data, bytes.data(), bytes.size());
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_Anchor_FfmpegDecode)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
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
