#pragma once
// The H.264 fixtures as the benchmarks feed them, one access unit per iteration, and the two ways
// of decoding them the benchmarks compare: through a native session without a window (decode and
// conversion to BGRA) and FFmpeg's own software decode (the anchor).

#include "native/media/session.hpp"
#include "native/media/tests/fixtures.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kestrovane::bench {

struct H264Stream {
    media::testing::Bytes avcc;
    std::vector<media::testing::Bytes> packets;
};

// The 720p or 1080p fixture.
inline const H264Stream& h264_stream(int height) {
    using media::testing::read_fixture;
    using media::testing::read_records;
    static const H264Stream s720{read_fixture("h264-1280x720.avcc"), read_records("h264-1280x720.frames", 4)};
    static const H264Stream s1080{read_fixture("h264-1920x1080.avcc"), read_records("h264-1920x1080.frames", 4)};
    return height == 720 ? s720 : s1080;
}

// The stream's access units in turn, round and round (its first one is a key frame).
class PacketCycle {
public:
    explicit PacketCycle(const H264Stream& stream) : stream_(stream) {}
    const media::testing::Bytes& next() {
        const auto& packet = stream_.packets[next_];
        next_ = (next_ + 1) % stream_.packets.size();
        return packet;
    }

private:
    const H264Stream& stream_;
    std::size_t next_ = 0;
};

inline void session_decode(benchmark::State& state, int height) {
    const H264Stream& s = h264_stream(height);
    const auto session = media::Session::create("bench-video", "bench", false);
    session->configure_avc(s.avcc.data(), s.avcc.size());
    PacketCycle packets(s);
    for (auto _ : state) {
        const auto& packet = packets.next();
        if (session->decode_h264(packet.data(), packet.size(), false) != NATIVE_STATUS_OK) {
            state.SkipWithError("decode failed");
            break;
        }
    }
}

inline void ffmpeg_decode(benchmark::State& state, int height) {
    const H264Stream& s = h264_stream(height);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(s.avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, s.avcc.data(), s.avcc.size());
    ctx->extradata_size = static_cast<int>(s.avcc.size());
    if (avcodec_open2(ctx, codec, nullptr) < 0) state.SkipWithError("no H.264 decoder");
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    PacketCycle packets(s);
    for (auto _ : state) {
        const auto& bytes = packets.next();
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

}  // namespace kestrovane::bench
