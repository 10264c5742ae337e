/*
 * Checks Session's H.264 path against FFmpeg's own software decode. A ReferenceDecoder opened on
 * the same avcC configuration decodes each fixture access unit to BGRA, and the picture the
 * session leaves pending must match it byte for byte. A RecordingPort stored as the session's
 * window collects the requests the session posts, and take_pending reads the pending picture under
 * frame_mutex as the window would. The tests call configure_avc before decode_h264, and they cover
 * repeated and new configurations, an undecodable unit, the 4096-pixel limit with pictures encoded
 * by libx264, and a decoder opened without VAAPI.
 */
#include "fixtures.hpp"
#include "native/media/session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libswscale/swscale.h>
}

namespace kestrovane::media {
namespace {

using testing::Bytes;
using testing::read_fixture;
using testing::read_records;

// Names a fixture pair, <name>.avcc and <name>.frames, together with the picture size its stream
// decodes to.
struct Stream {
    const char* name;
    int width;
    int height;
};

// Lets gtest print a parameter by its fixture name.
void PrintTo(const Stream& stream, std::ostream* out) { *out << stream.name; }

const Stream kStreams[] = {{"h264-1280x720", 1280, 720}, {"h264-1920x1080", 1920, 1080}};

// FFmpeg's own software decode of the stream, converted to BGRA: what the session must show.
class ReferenceDecoder {
public:
    // The extradata is allocated with av_mallocz, including AV_INPUT_BUFFER_PADDING_SIZE zeroed
    // bytes after the configuration, as FFmpeg requires for extradata. The context owns that
    // buffer and frees it along with the context.
    explicit ReferenceDecoder(const Bytes& avcc) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx_->extradata, avcc.data(), avcc.size());
        ctx_->extradata_size = static_cast<int>(avcc.size());
        EXPECT_EQ(avcodec_open2(ctx_, codec, nullptr), 0);
    }
    ~ReferenceDecoder() {
        // sws_freeContext accepts null, so destruction also works when decode was never called.
        sws_freeContext(sws_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }

    // The picture of one access unit (the streams have no reordering).
    const VideoFrame& decode(const Bytes& bytes) {
        // av_new_packet gives a buffer with FFmpeg's input padding. The packet is unreferenced
        // right after sending because the decoder holds its own reference to the data.
        av_new_packet(packet_, static_cast<int>(bytes.size()));
        std::memcpy(packet_->data, bytes.data(), bytes.size());
        EXPECT_EQ(avcodec_send_packet(ctx_, packet_), 0);
        av_packet_unref(packet_);
        EXPECT_EQ(avcodec_receive_frame(ctx_, frame_), 0);
        picture_.width = frame_->width;
        picture_.height = frame_->height;
        // BGRA rows are packed at 4 × width bytes, matching both the strides passed to sws_scale
        // and the size expect_same_picture demands. sws_getCachedContext reuses the converter
        // while the size and format stay the same.
        picture_.pixels.resize(std::size_t(frame_->width) * frame_->height * 4);
        sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, AVPixelFormat(frame_->format),
                                    frame_->width, frame_->height, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr,
                                    nullptr, nullptr);
        std::uint8_t* planes[1] = {picture_.pixels.data()};
        const int strides[1] = {4 * frame_->width};
        sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
        av_frame_unref(frame_);
        return picture_;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = av_frame_alloc();
    AVPacket* packet_ = av_packet_alloc();
    SwsContext* sws_ = nullptr;
    VideoFrame picture_;
};

class RecordingPort : public WindowPort {
public:
    // The mutex lets post and take run on different threads.
    void post(WindowRequest request) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    std::vector<WindowRequest> take() {
        std::lock_guard lock(mutex_);
        // Returns everything posted since the previous take and leaves the list empty.
        return std::exchange(requests_, {});
    }

private:
    std::mutex mutex_;
    std::vector<WindowRequest> requests_;
};

// The picture waiting for the window, as the window would take it.
VideoFrame take_pending(Session& session) {
    std::lock_guard lock(session.frame_mutex);
    EXPECT_TRUE(session.pending_set);
    // Clearing pending_set marks the picture as taken, so a later check sees only pictures decoded
    // after this one.
    session.pending_set = false;
    return session.pending;
}

void expect_same_picture(const VideoFrame& actual, const VideoFrame& expected, std::size_t index) {
    ASSERT_EQ(actual.width, expected.width) << "picture " << index;
    ASSERT_EQ(actual.height, expected.height) << "picture " << index;
    // Checking the size first makes the byte comparison one of whole, tightly packed pictures.
    ASSERT_EQ(actual.pixels.size(), std::size_t(actual.width) * actual.height * 4) << "picture " << index;
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing every pixel byte.
    EXPECT_TRUE(actual.pixels == expected.pixels) << "picture " << index << " differs from FFmpeg's decode";
}

// Decodes the first `count` access units in both; the reference's last picture.
VideoFrame decode_both(Session& session, ReferenceDecoder& reference, const std::vector<Bytes>& packets,
                       std::size_t count) {
    // Both decoders get the same units in the same order, so their state stays in step. newest is
    // overwritten on each pass and ends as the reference picture of unit count - 1.
    VideoFrame newest;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(session.decode_h264(packets[i].data(), packets[i].size(), i == 0), NATIVE_STATUS_OK);
        newest = reference.decode(packets[i]);
    }
    return newest;
}

class H264Streams : public ::testing::TestWithParam<Stream> {};

TEST_P(H264Streams, EveryAccessUnitBecomesThePictureFfmpegDecodes) {
    const Stream stream = GetParam();
    const Bytes avcc = read_fixture(std::string(stream.name) + ".avcc");
    const auto packets = read_records(std::string(stream.name) + ".frames", 4);
    ReferenceDecoder reference(avcc);

    const auto session = Session::create("h264", "n", false);
    const auto port = std::make_shared<RecordingPort>();
    // Storing the port as the window makes the session post its requests there.
    session->window.store(port);
    ASSERT_EQ(session->configure_avc(avcc.data(), avcc.size()), NATIVE_STATUS_OK);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // true is passed only for a stream's first unit, here and in every other test.
        ASSERT_EQ(session->decode_h264(packets[i].data(), packets[i].size(), i == 0), NATIVE_STATUS_OK);
        expect_same_picture(take_pending(*session), reference.decode(packets[i]), i);
        // Only the first picture changes the size the window knows.
        const auto requests = port->take();
        // The first picture posts VideoSizeChanged before Repaint; later pictures of the same size
        // post only Repaint.
        if (i == 0) {
            EXPECT_EQ(requests, (std::vector{WindowRequest::VideoSizeChanged, WindowRequest::Repaint}));
        } else {
            EXPECT_EQ(requests, std::vector{WindowRequest::Repaint});
        }
    }
    // last_w and last_h are read under frame_mutex, as the pending picture is.
    std::lock_guard lock(session->frame_mutex);
    EXPECT_EQ(session->last_w, stream.width);
    EXPECT_EQ(session->last_h, stream.height);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, H264Streams, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::to_string(info.param.height) + "p"; });

// No window is stored, yet decoding still succeeds. After five units the pending picture is the
// fifth one (index 4), because none of the earlier pictures was taken.
TEST(H264Decoding, WithoutAWindowTheNewestPictureWaits) {
    const Bytes avcc = read_fixture("h264-1280x720.avcc");
    const auto packets = read_records("h264-1280x720.frames", 4);
    ReferenceDecoder reference(avcc);
    const auto session = Session::create("h264-no-window", "n", false);
    ASSERT_EQ(session->configure_avc(avcc.data(), avcc.size()), NATIVE_STATUS_OK);
    const VideoFrame newest = decode_both(*session, reference, packets, 5);
    expect_same_picture(take_pending(*session), newest, 4);
}

TEST(H264Decoding, TheSameConfigurationAgainKeepsTheDecoderState) {
    const Bytes avcc = read_fixture("h264-1280x720.avcc");
    const auto packets = read_records("h264-1280x720.frames", 4);
    ReferenceDecoder reference(avcc);
    const auto session = Session::create("h264-same-config", "n", false);
    ASSERT_EQ(session->configure_avc(avcc.data(), avcc.size()), NATIVE_STATUS_OK);
    // These ten units give the decoder the earlier pictures that unit 10 depends on.
    decode_both(*session, reference, packets, 10);
    // A re-opened decoder could not decode the next predicted picture correctly.
    ASSERT_EQ(session->configure_avc(avcc.data(), avcc.size()), NATIVE_STATUS_OK);
    ASSERT_EQ(session->decode_h264(packets[10].data(), packets[10].size(), false), NATIVE_STATUS_OK);
    expect_same_picture(take_pending(*session), reference.decode(packets[10]), 10);
}

TEST(H264Decoding, ANewConfigurationReopensTheDecoderForTheNewStream) {
    const Bytes avcc720 = read_fixture("h264-1280x720.avcc");
    const auto packets720 = read_records("h264-1280x720.frames", 4);
    const Bytes avcc1080 = read_fixture("h264-1920x1080.avcc");
    const auto packets1080 = read_records("h264-1920x1080.frames", 4);
    ReferenceDecoder reference1080(avcc1080);

    const auto session = Session::create("h264-new-config", "n", false);
    const auto port = std::make_shared<RecordingPort>();
    session->window.store(port);
    ASSERT_EQ(session->configure_avc(avcc720.data(), avcc720.size()), NATIVE_STATUS_OK);
    ASSERT_EQ(session->decode_h264(packets720[0].data(), packets720[0].size(), true), NATIVE_STATUS_OK);
    // Discards the 720p requests, so the next take holds only those of the new stream's first
    // picture.
    port->take();
    ASSERT_EQ(session->configure_avc(avcc1080.data(), avcc1080.size()), NATIVE_STATUS_OK);
    ASSERT_EQ(session->decode_h264(packets1080[0].data(), packets1080[0].size(), true), NATIVE_STATUS_OK);
    expect_same_picture(take_pending(*session), reference1080.decode(packets1080[0]), 0);
    EXPECT_EQ(port->take(), (std::vector{WindowRequest::VideoSizeChanged, WindowRequest::Repaint}));
}

TEST(H264Decoding, AnUndecodablePacketFailsAndTheNextOneDecodes) {
    const Bytes avcc = read_fixture("h264-1280x720.avcc");
    const auto packets = read_records("h264-1280x720.frames", 4);
    ReferenceDecoder reference(avcc);
    // The stream's own parameter sets, as one access unit in length-prefixed form: no picture.
    Bytes parameter_sets;
    // The configuration is an AVCDecoderConfigurationRecord. Six header bytes come first, with the
    // SPS count in the low five bits of byte 5; each SPS then follows behind a two-byte big-endian
    // length. After that come one PPS-count byte and the PPSs in the same form. Each set is
    // re-emitted behind a four-byte big-endian length, whose top two bytes are 0 because the
    // length came from two bytes.
    std::size_t pos = 6;
    for (int list = 0; list < 2; ++list) {
        const int count = list == 0 ? (avcc[5] & 0x1F) : avcc[pos++];
        for (int i = 0; i < count; ++i) {
            const std::size_t length = (avcc[pos] << 8) | avcc[pos + 1];
            pos += 2;
            parameter_sets.insert(parameter_sets.end(), {0, 0, std::uint8_t(length >> 8), std::uint8_t(length)});
            parameter_sets.insert(parameter_sets.end(), avcc.begin() + pos, avcc.begin() + pos + length);
            pos += length;
        }
    }
    const auto session = Session::create("h264-bad-packet", "n", false);
    const auto port = std::make_shared<RecordingPort>();
    session->window.store(port);
    ASSERT_EQ(session->configure_avc(avcc.data(), avcc.size()), NATIVE_STATUS_OK);
    // A unit holding only parameter sets makes no picture, so decode_h264 fails, posts nothing and
    // leaves nothing pending. The next real unit then decodes as usual.
    EXPECT_EQ(session->decode_h264(parameter_sets.data(), parameter_sets.size(), false),
              NATIVE_STATUS_DECODE_FAILURE);
    EXPECT_TRUE(port->take().empty());
    {
        std::lock_guard lock(session->frame_mutex);
        EXPECT_FALSE(session->pending_set);
    }
    ASSERT_EQ(session->decode_h264(packets[0].data(), packets[0].size(), true), NATIVE_STATUS_OK);
    expect_same_picture(take_pending(*session), reference.decode(packets[0]), 0);
}

// One grey key frame of the given size in Annex-B form, with its parameter sets as the
// configuration (the decoder takes either form); empty when FFmpeg has no libx264.
std::pair<Bytes, Bytes> encode_grey_picture(int width, int height) {
    // Without libx264 the result is an empty pair, and if the encoder fails to open, both halves
    // also stay empty; the caller therefore tests unit.empty().
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return {};
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 30};
    // The global header flag puts the parameter sets in extradata rather than in the picture's
    // unit; that extradata is returned as the configuration.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "x264-params", "log-level=none", 0);
    Bytes config, unit;
    if (avcodec_open2(ctx, codec, &options) == 0) {
        config.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        // 128 in every plane is mid grey with neutral chroma. The 4:2:0 chroma planes have half
        // the rows, and each memset covers linesize × rows, row padding included.
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? height : height / 2;
            std::memset(frame->data[plane], 128, std::size_t(frame->linesize[plane]) * rows);
        }
        AVPacket* packet = av_packet_alloc();
        avcodec_send_frame(ctx, frame);
        // Sending null flushes the encoder, so the loop collects every packet it held back, which
        // here amounts to the one key frame.
        avcodec_send_frame(ctx, nullptr);
        while (avcodec_receive_packet(ctx, packet) == 0) {
            unit.insert(unit.end(), packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
    av_dict_free(&options);
    avcodec_free_context(&ctx);
    return {config, unit};
}

// 4112 is 4096 plus one 16-pixel step, just past the limit on either side.
TEST(H264Decoding, PicturesUpTo4096PixelsEachWayAreShownLargerOnesRefused) {
    struct Case {
        int width;
        int height;
        NativeStatus status;
    };
    const Case cases[] = {
        {4096, 16, NATIVE_STATUS_OK},
        {16, 4096, NATIVE_STATUS_OK},
        {4112, 16, NATIVE_STATUS_DECODE_FAILURE},
        {16, 4112, NATIVE_STATUS_DECODE_FAILURE},
    };
    for (const auto& c : cases) {
        const auto [config, unit] = encode_grey_picture(c.width, c.height);
        // GTEST_SKIP inside the loop ends the whole test, not only this case.
        if (unit.empty()) GTEST_SKIP() << "FFmpeg has no libx264 encoder";
        const auto session = Session::create("h264-size", "n", false);
        ASSERT_EQ(session->configure_avc(config.data(), config.size()), NATIVE_STATUS_OK);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(session->decode_h264(unit.data(), unit.size(), true), c.status) << c.width << "x" << c.height;
        // FFmpeg decodes every one of them; the refusal is the module's own, without a log line.
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Kestrovane media:"), std::string::npos);
        std::lock_guard lock(session->frame_mutex);
        // A refused picture leaves nothing pending. An accepted one is pending at exactly the
        // encoded size, at 4 bytes per pixel.
        EXPECT_EQ(session->pending_set, c.status == NATIVE_STATUS_OK);
        if (c.status == NATIVE_STATUS_OK) {
            EXPECT_EQ(session->pending.width, c.width);
            EXPECT_EQ(session->pending.height, c.height);
            EXPECT_EQ(session->pending.pixels.size(), std::size_t(c.width) * c.height * 4);
        }
    }
}

// Without a VAAPI device, configure must still succeed in software and print nothing with the
// module's log prefix. When hardware_active reports a device, that check does not apply and the
// test skips.
TEST(H264Decoding, WithoutAVaapiDeviceTheDecoderOpensInSoftwareSilently) {
    const Bytes avcc = read_fixture("h264-1280x720.avcc");
    H264Decoder decoder;
    ::testing::internal::CaptureStderr();
    const NativeStatus status = decoder.configure(avcc.data(), avcc.size());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, NATIVE_STATUS_OK);
    if (decoder.hardware_active()) GTEST_SKIP() << "this machine has a VAAPI device";
    EXPECT_EQ(logged.find("Kestrovane media:"), std::string::npos) << logged;
}

}  // namespace
}  // namespace kestrovane::media
