// A session's audio path per AAC-ELD frame: decode, resample to 16-bit stereo at 44,100 Hz, gain
// and the ALSA write (on ALSA's "null" device unless KESTROVANE_AUDIO_DEVICE names another), as a
// share of the 10.9 ms of sound a 480-sample frame holds. The anchor is FFmpeg's decode of the
// same frames alone; the ratio printed at the end is the session's time over the anchor's.

#include "bench/per_iteration_reporter.hpp"
#include "native/media/session.hpp"
#include "native/media/tests/fixtures.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using kestrovane::media::Session;
using kestrovane::media::testing::Bytes;

constexpr double kFrameSeconds = 480.0 / 44100.0;

const std::vector<Bytes>& frames() {
    static const auto all = kestrovane::media::testing::read_records("aac-eld-44100-stereo-480.frames", 2);
    return all;
}

void BM_Session_DecodeResampleWrite(benchmark::State& state) {
    const auto session = Session::create("bench-audio", "bench", false);
    session->set_volume(static_cast<double>(state.range(0)));
    std::size_t next = 0;
    for (auto _ : state) {
        const Bytes& frame = frames()[next];
        next = (next + 1) % frames().size();
        if (session->decode_aac_eld(frame.data(), frame.size()) != NATIVE_STATUS_OK) {
            state.SkipWithError("decode or write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// 0 dB leaves the samples untouched; -6 dB runs the gain loop.
BENCHMARK(BM_Session_DecodeResampleWrite)->Arg(0)->Arg(-6)->Unit(benchmark::kMicrosecond);

void BM_Anchor_FfmpegDecode(benchmark::State& state) {
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    const std::uint8_t config[] = {0xF8, 0xE8, 0x50, 0x00};
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof config + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, config, sizeof config);
    ctx->extradata_size = sizeof config;
    if (avcodec_open2(ctx, codec, nullptr) < 0) state.SkipWithError("no AAC decoder");
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::size_t next = 0;
    for (auto _ : state) {
        const Bytes& bytes = frames()[next];
        next = (next + 1) % frames().size();
        av_new_packet(packet, static_cast<int>(bytes.size()));
        std::memcpy(packet->data, bytes.data(), bytes.size());
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
    }
    state.SetItemsProcessed(state.iterations());
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_Anchor_FfmpegDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("KESTROVANE_AUDIO_DEVICE", "null", 0);
    return kestrovane::bench::run_benchmarks(argc, argv, [](const kestrovane::bench::PerIterationReporter& times) {
        const auto anchor = times.seconds("BM_Anchor_FfmpegDecode");
        for (const auto& [name, seconds] : times.all()) {
            std::printf("%-40s %6.2f%% of a frame's %.1f ms", name.c_str(), 100.0 * seconds / kFrameSeconds,
                        kFrameSeconds * 1000);
            if (anchor && !name.starts_with("BM_Anchor")) std::printf(", %5.2fx the anchor's time", seconds / *anchor);
            std::printf("\n");
        }
    });
}
