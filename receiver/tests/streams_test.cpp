// A session's streams end to end on loopback: the test sender plays the sender, the receiver runs
// with the recording media backend, and what reaches the backend is compared with what was sent.

#include "core/protocol/plist.hpp"
#include "receiver/audio_service.hpp"
#include "receiver/control_limits.hpp"
#include "receiver/tests/receiver_harness.hpp"
#include "receiver/tests/test_support.hpp"
#include "tools/test_sender/bodies.hpp"
#include "tools/test_sender/fixtures.hpp"
#include "tools/test_sender/media_packets.hpp"
#include "tools/test_sender/sender.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

namespace kestrovane::receiver {
namespace {

using namespace std::chrono_literals;
using testing::ReceiverHarness;
using testing::wait_until;
namespace ts = test_sender;

const std::filesystem::path fixtures = KESTROVANE_FIXTURES;

// Session events as short texts; status changes are left out.
std::vector<std::string> session_events(const std::vector<ReceiverEvent>& events) {
    std::vector<std::string> texts;
    for (const auto& event : events) {
        if (const auto* updated = std::get_if<SessionUpdated>(&event)) {
            texts.push_back(fmt::format("updated {} audio={}", protocol::phase_name(updated->session.phase),
                                        updated->session.audio_active));
        } else if (const auto* removed = std::get_if<SessionRemoved>(&event)) {
            texts.push_back("removed " + removed->session_id);
        } else if (const auto* error = std::get_if<ErrorEvent>(&event)) {
            texts.push_back("error " + error->message);
        }
    }
    return texts;
}

std::vector<ts::Bytes> as_bytes(const std::vector<std::vector<std::uint8_t>>& payloads) {
    return {payloads.begin(), payloads.end()};
}

class StreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto video = ts::read_video_sample(fixtures, "h264-1280x720");
        ASSERT_TRUE(video) << video.error();
        video_ = std::move(*video);
        auto audio = ts::read_audio_frames(fixtures);
        ASSERT_TRUE(audio) << audio.error();
        audio_ = std::move(*audio);
    }

    // Stopping removes the sessions, which ends their tasks. A failure shows what the receiver
    // logged and what the backend was handed.
    void TearDown() override {
        if (receiver_) harness_.run(receiver_->stop());
        if (!HasFailure()) return;
        for (const auto& line : harness_.log.lines()) std::fprintf(stderr, "%s\n", line.c_str());
        for (const auto& call : harness_.media->calls()) std::fprintf(stderr, "media: %s\n", call.c_str());
    }

    Receiver start(ReceiverConfig config = {}, std::optional<ReceiverOptions> options = std::nullopt) {
        receiver_ = harness_.start(std::move(config), std::move(options));
        port_ = receiver_->control_ports()->airplay;
        return *receiver_;
    }

    ts::Sender connect(const std::string& host = "127.0.0.1", const std::string& name = "Test Sender") {
        ts::SenderConfig config;
        config.host = host;
        config.port = port_;
        config.name = name;
        auto sender = ts::Sender::connect(ts::random_keys(config));
        if (!sender) throw std::runtime_error(sender.error());
        return std::move(*sender);
    }

    // SETUP for mirroring and of a type-110 stream; the data port of the stream.
    std::uint16_t setup_mirroring_stream(ts::Sender& sender, std::uint64_t stream_connection_id) {
        auto mirroring = sender.setup_mirroring();
        EXPECT_TRUE(mirroring && mirroring->reply.status == 200);
        auto stream = sender.setup_video_stream(stream_connection_id);
        EXPECT_TRUE(stream && stream->reply.status == 200 && stream->data_port > 0);
        return stream ? static_cast<std::uint16_t>(stream->data_port) : 0;
    }

    // SETUP for mirroring and of a type-96 stream; the data port of the stream.
    std::uint16_t setup_audio_stream(ts::Sender& sender) {
        EXPECT_TRUE(sender.setup_mirroring());
        auto audio = sender.setup_audio_stream();
        EXPECT_TRUE(audio && audio->reply.status == 200);
        return audio ? static_cast<std::uint16_t>(audio->data_port) : 0;
    }

    void send_video(ts::MirroringConnection& connection, std::size_t count) {
        ASSERT_TRUE(connection.send_codec_config(video_.avcc));
        for (std::size_t i = 0; i < count; ++i) {
            const auto& unit = video_.access_units[i];
            ASSERT_TRUE(connection.send_access_unit(unit, 1000 + i * 3000, ts::is_idr_access_unit(unit)));
        }
    }

    void send_audio(ts::Sender& sender, std::uint16_t data_port, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const ts::RtpHeader header{96, static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(i * 480)};
            ASSERT_TRUE(sender.send_audio(data_port, header, audio_[i]));
            if (i == 10) {  // a retransmission and a packet of another payload type: neither is delivered
                ASSERT_TRUE(sender.send_audio(data_port, header, audio_[i]));
                ASSERT_TRUE(sender.send_audio(data_port, {97, 5000, 0}, audio_[i]));
            }
            if (i % 16 == 15) std::this_thread::sleep_for(1ms);
        }
    }

    std::size_t delivered(const std::string& operation, const std::string& id) const {
        return harness_.media->payloads(operation, id).size();
    }

    ReceiverHarness harness_;
    std::optional<Receiver> receiver_;
    std::uint16_t port_ = 0;
    ts::VideoSample video_;
    std::vector<ts::Bytes> audio_;
};

TEST_F(StreamsTest, MirroringAndAudioReachTheBackendByteForByteAndInOrder) {
    Receiver receiver = start();
    ts::Sender sender = connect();

    auto info = sender.get_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);

    auto mirroring = sender.setup_mirroring();
    ASSERT_TRUE(mirroring);
    ASSERT_EQ(mirroring->reply.status, 200);
    EXPECT_EQ(mirroring->event_port, 0);
    EXPECT_GT(mirroring->timing_port, 0);
    EXPECT_EQ(mirroring->reply.header("audio-jack-status"), "connected; type=digital");
    const std::string id = mirroring->session_id;

    // 2^63 and more travels as a negative integer and must still derive the right key.
    const std::uint64_t stream_connection_id = 0x8000'0000'0000'002AULL;
    auto stream = sender.setup_video_stream(stream_connection_id);
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->reply.status, 200);
    auto connection = sender.open_mirroring(static_cast<std::uint16_t>(stream->data_port), stream_connection_id);
    ASSERT_TRUE(connection) << connection.error();
    send_video(*connection, video_.access_units.size());
    ASSERT_TRUE(wait_until([&] { return delivered("decode_h264", id) == video_.access_units.size(); }));

    auto audio_setup = sender.setup_audio_stream();
    ASSERT_TRUE(audio_setup);
    ASSERT_EQ(audio_setup->reply.status, 200);
    send_audio(sender, static_cast<std::uint16_t>(audio_setup->data_port), audio_.size());
    ASSERT_TRUE(sender.send_datagram(static_cast<std::uint16_t>(audio_setup->control_port), ts::Bytes{0x80, 0xD4}));
    ASSERT_TRUE(wait_until([&] { return delivered("decode_aac_eld", id) == audio_.size(); }));

    auto volume = sender.set_volume("-15");
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->status, 200);
    auto read_volume = sender.get_volume();
    ASSERT_TRUE(read_volume);
    EXPECT_EQ(std::string(read_volume->body.begin(), read_volume->body.end()), "volume: -15.000000\r\n");

    auto audio_teardown = sender.teardown({96});
    ASSERT_TRUE(audio_teardown);
    EXPECT_EQ(audio_teardown->status, 200);
    auto teardown = sender.teardown({});
    ASSERT_TRUE(teardown);
    EXPECT_EQ(teardown->status, 200);
    EXPECT_TRUE(connection->closed_by_receiver(2s));

    const auto& media = *harness_.media;
    EXPECT_EQ(media.payloads("configure_avc", id), std::vector<std::vector<std::uint8_t>>{video_.avcc});
    EXPECT_EQ(as_bytes(media.payloads("decode_h264", id)), video_.access_units);
    EXPECT_EQ(as_bytes(media.payloads("decode_aac_eld", id)), audio_);
    EXPECT_EQ(media.count("decode_h264 " + id + " " + std::to_string(video_.access_units[0].size()) + " 1000 true"), 1u);
    EXPECT_EQ(media.count("decode_h264 " + id + " " + std::to_string(video_.access_units[1].size()) + " 4000 false"), 1u);
    EXPECT_EQ(media.count("decode_aac_eld " + id + " " + std::to_string(audio_[7].size()) + " 3360 7"), 1u);
    EXPECT_EQ(media.count("set_volume " + id + " -15"), 1u);

    const std::vector<std::string> expected = {
        // SETUP for mirroring: created, named, services started, answered
        "updated negotiating audio=false", "updated negotiating audio=false", "updated waiting audio=false",
        "updated waiting audio=false",
        // SETUP of the type-110 stream
        "updated waiting audio=false", "updated waiting audio=false",
        // the first delivered frame
        "updated streaming audio=false",
        // SETUP of the type-96 stream, then the first delivered audio frame
        "updated streaming audio=false", "updated streaming audio=false", "updated streaming audio=true",
        // SET_PARAMETER (named, applied), GET_PARAMETER (named)
        "updated streaming audio=true", "updated streaming audio=true", "updated streaming audio=true",
        // TEARDOWN of the audio stream (named, applied), then of the session
        "updated streaming audio=true", "updated streaming audio=false", "updated streaming audio=false",
        "removed " + id};
    EXPECT_EQ(session_events(harness_.drain_events()), expected);
}

TEST_F(StreamsTest, TimingRequestsComeEveryThreeSecondsAndEchoTheSendersAnswer) {
    Receiver receiver = start();
    ts::Sender sender = connect();
    auto mirroring = sender.setup_mirroring();
    ASSERT_TRUE(mirroring && mirroring->reply.status == 200);

    ASSERT_TRUE(sender.timing().wait_for_requests(2, 6s));
    const auto exchanges = sender.timing().exchanges();
    const auto& first = exchanges[0].request;
    const auto& second = exchanges[1].request;
    ASSERT_EQ(first.size(), 32u);
    ASSERT_EQ(second.size(), 32u);
    EXPECT_EQ(first[0], 0x80);
    EXPECT_EQ(first[1], 0xD2);
    EXPECT_TRUE(std::all_of(first.begin() + 8, first.begin() + 24, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(exchanges[0].replied_transmit.begin(), exchanges[0].replied_transmit.end(), second.begin() + 8));
    EXPECT_FALSE(std::all_of(second.begin() + 16, second.begin() + 24, [](auto b) { return b == 0; }));
    const auto interval = exchanges[1].arrived - exchanges[0].arrived;
    EXPECT_GT(interval, 2500ms);
    EXPECT_LT(interval, 4500ms);
}

TEST_F(StreamsTest, TimingAndEventChannelsOverTcp) {
    Receiver receiver = start();
    ts::Sender sender = connect();
    ASSERT_TRUE(sender.setup_mirroring());
    auto audio = sender.setup_audio_stream();  // its reply carries the event and timing ports
    ASSERT_TRUE(audio && audio->reply.status == 200);
    auto ports = ts::read_setup_reply(audio->reply.body);
    ASSERT_TRUE(ports);

    auto timing = ts::Socket::connect_tcp(*sender.receiver_endpoint(static_cast<std::uint16_t>(ports->timing_port)), 2s);
    ASSERT_TRUE(timing);
    struct Case {
        std::size_t sent;
        std::size_t answered;
    };
    for (const auto c : {Case{10, 32}, Case{32, 32}, Case{100, 100}}) {
        ts::Bytes request(c.sent);
        for (std::size_t i = 0; i < c.sent; ++i) request[i] = static_cast<std::uint8_t>(0x40 + i);
        ASSERT_TRUE(timing->send_all(request));
        ts::Bytes reply;
        std::array<std::uint8_t, 256> chunk{};
        while (reply.size() < c.answered) {
            auto n = timing->receive(chunk, 2s);
            ASSERT_TRUE(n && *n > 0);
            reply.insert(reply.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        ASSERT_EQ(reply.size(), c.answered) << c.sent;
        EXPECT_EQ(reply[0], 0x01);
        EXPECT_TRUE(std::equal(reply.begin() + 1, reply.begin() + std::min<std::ptrdiff_t>(12, c.sent), request.begin() + 1));
        EXPECT_TRUE(std::equal(reply.begin() + 12, reply.begin() + 20, reply.begin() + 20));
    }

    auto event = ts::Socket::connect_tcp(*sender.receiver_endpoint(static_cast<std::uint16_t>(ports->event_port)), 2s);
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->send_all(ts::Bytes(5000, 0x55)));
    std::array<std::uint8_t, 16> chunk{};
    auto nothing = event->receive(chunk, 200ms);
    EXPECT_FALSE(nothing);  // never written to, never closed

    // Removing the session ends both connections.
    ASSERT_TRUE(sender.teardown({}));
    EXPECT_TRUE(ts::closed_by_peer(*timing, 2s));
    EXPECT_TRUE(ts::closed_by_peer(*event, 2s));
}

TEST_F(StreamsTest, ResetForMirroringEndsOnlyTheMirroringConnections) {
    Receiver receiver = start();
    ts::Sender sender = connect();
    const std::uint16_t data_port = setup_mirroring_stream(sender, 7);
    const std::string id = *sender.session_id();
    auto audio = sender.setup_audio_stream();
    ASSERT_TRUE(audio && audio->reply.status == 200);
    auto ports = ts::read_setup_reply(audio->reply.body);
    auto event = ts::Socket::connect_tcp(*sender.receiver_endpoint(static_cast<std::uint16_t>(ports->event_port)), 2s);
    ASSERT_TRUE(event);

    auto first = sender.open_mirroring(data_port, 7);
    ASSERT_TRUE(first);
    send_video(*first, 5);
    ASSERT_TRUE(wait_until([&] { return delivered("decode_h264", id) == 5; }));

    // The same session announces screen mirroring again.
    const std::uint16_t again = setup_mirroring_stream(sender, 8);
    EXPECT_EQ(again, data_port);
    EXPECT_TRUE(first->closed_by_receiver(2s));
    std::array<std::uint8_t, 16> chunk{};
    EXPECT_FALSE(event->receive(chunk, 200ms));  // the event connection stays

    auto calls = harness_.media->calls();
    const auto close = std::find(calls.begin(), calls.end(), "close " + id);
    ASSERT_NE(close, calls.end());
    EXPECT_NE(std::find(close, calls.end(), "show_presentation " + id), calls.end());

    // The listeners and the audio receiver still serve the session.
    auto second = sender.open_mirroring(data_port, 8);
    ASSERT_TRUE(second);
    send_video(*second, 5);
    ASSERT_TRUE(wait_until([&] { return delivered("decode_h264", id) == 10; }));
    const auto units = harness_.media->payloads("decode_h264", id);
    EXPECT_TRUE(std::equal(units.begin() + 5, units.end(), video_.access_units.begin()));
    ASSERT_TRUE(sender.setup_audio_stream());
    send_audio(sender, static_cast<std::uint16_t>(audio->data_port), 3);
    EXPECT_TRUE(wait_until([&] { return delivered("decode_aac_eld", id) == 3; }));
}

TEST_F(StreamsTest, VideoAfterItsStreamIsTornDownIsDroppedWhileTheConnectionStays) {
    Receiver receiver = start();
    ts::Sender sender = connect();
    const std::uint16_t data_port = setup_mirroring_stream(sender, 4);
    const std::string id = *sender.session_id();
    auto audio = sender.setup_audio_stream();
    ASSERT_TRUE(audio && audio->reply.status == 200);
    send_audio(sender, static_cast<std::uint16_t>(audio->data_port), 3);
    auto connection = sender.open_mirroring(data_port, 4);
    ASSERT_TRUE(connection);
    send_video(*connection, 2);
    ASSERT_TRUE(wait_until([&] { return delivered("decode_h264", id) == 2 && delivered("decode_aac_eld", id) == 3; }));

    // With audio playing, tearing the mirroring stream down leaves the session waiting.
    auto teardown = sender.teardown({110});
    ASSERT_TRUE(teardown && teardown->status == 200);
    const auto sessions = harness_.run(receiver.sessions());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].phase, protocol::SessionPhase::Waiting);

    for (std::size_t i = 2; i < 5; ++i) ASSERT_TRUE(connection->send_access_unit(video_.access_units[i], i, false));
    EXPECT_FALSE(connection->closed_by_receiver(300ms));
    EXPECT_EQ(delivered("decode_h264", id), 2u);
}

TEST_F(StreamsTest, FailingMediaCallsEndNeitherTheStreamsNorTheSession) {
    Receiver receiver = start();
    harness_.media->fail("configure_avc", "bad configuration");
    harness_.media->fail("decode_h264", "bad frame");
    harness_.media->fail("decode_aac_eld", "bad audio");
    ts::Sender sender = connect();
    const std::uint16_t data_port = setup_mirroring_stream(sender, 6);
    auto audio = sender.setup_audio_stream();
    ASSERT_TRUE(audio && audio->reply.status == 200);
    auto connection = sender.open_mirroring(data_port, 6);
    ASSERT_TRUE(connection);
    send_video(*connection, 3);
    send_audio(sender, static_cast<std::uint16_t>(audio->data_port), 3);
    ASSERT_TRUE(wait_until([&] {
        return harness_.log.count({"video frame delivery failed", "bad frame"}) == 3 &&
               harness_.log.count({"audio frame delivery failed", "bad audio"}) == 3;
    }));
    EXPECT_EQ(harness_.log.count({"video configuration failed", "bad configuration"}), 1u);
    // Every frame before the first delivered one is announced; none was delivered.
    EXPECT_EQ(harness_.log.count({"first mirroring video frame received"}), 3u);
    EXPECT_FALSE(connection->closed_by_receiver(100ms));
    const auto sessions = harness_.run(receiver.sessions());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].phase, protocol::SessionPhase::Waiting);
    EXPECT_FALSE(sessions[0].audio_active);
}

TEST_F(StreamsTest, TwoSendersGetSeparateSessionsAndPorts) {
    Receiver receiver = start();
    ts::Sender first = connect("127.0.0.1", "First");
    ts::Sender second = connect("::1", "Second");
    const std::uint16_t first_port = setup_mirroring_stream(first, 1);
    const std::uint16_t second_port = setup_mirroring_stream(second, 2);
    ASSERT_NE(*first.session_id(), *second.session_id());
    EXPECT_NE(first_port, second_port);

    auto first_connection = first.open_mirroring(first_port, 1);
    auto second_connection = second.open_mirroring(second_port, 2);
    ASSERT_TRUE(first_connection && second_connection);
    send_video(*first_connection, 10);
    send_video(*second_connection, 20);
    for (auto* sender : {&first, &second}) {
        auto audio = sender->setup_audio_stream();
        ASSERT_TRUE(audio && audio->reply.status == 200);
        send_audio(*sender, static_cast<std::uint16_t>(audio->data_port), sender == &first ? 30 : 40);
    }
    const std::string a = *first.session_id();
    const std::string b = *second.session_id();
    ASSERT_TRUE(wait_until([&] {
        return delivered("decode_h264", a) == 10 && delivered("decode_h264", b) == 20 &&
               delivered("decode_aac_eld", a) == 30 && delivered("decode_aac_eld", b) == 40;
    }));
    const auto sessions = harness_.run(receiver.sessions());
    ASSERT_EQ(sessions.size(), 2u);
    std::set<std::string> addresses;
    for (const auto& view : sessions) addresses.insert(view.client_address);
    EXPECT_EQ(addresses, (std::set<std::string>{"::1", "::ffff:127.0.0.1"}));
}

TEST_F(StreamsTest, AnOversizedMirroringPacketEndsOnlyItsConnection) {
    Receiver receiver = start();
    ts::Sender sender = connect();
    const std::uint16_t data_port = setup_mirroring_stream(sender, 9);
    auto bad = sender.open_mirroring(data_port, 9);
    auto good = sender.open_mirroring(data_port, 9);
    ASSERT_TRUE(bad && good);
    ASSERT_TRUE(bad->send_raw(ts::mirroring_header(0, 0, 0, 16 * 1024 * 1024 + 1)));
    EXPECT_TRUE(bad->closed_by_receiver(2s));
    EXPECT_EQ(harness_.log.count({"invalid mirroring stream", "mirroring payload exceeds configured limit (16777217 bytes)"}), 1u);
    send_video(*good, 3);
    EXPECT_TRUE(wait_until([&] { return delivered("decode_h264", *sender.session_id()) == 3; }));
}

TEST_F(StreamsTest, AudioPayloadsOfLessThanAWholeBlock) {
    Receiver receiver = start();
    ts::Sender sender = connect();
    const std::uint16_t port = setup_audio_stream(sender);
    ASSERT_NE(port, 0);
    // 4 bytes are too short to be a frame; 5 bytes hold no whole block and pass as they are;
    // of 17 bytes the first 16 are decrypted and the last passes as it is.
    const std::vector<ts::Bytes> frames = {ts::Bytes(4, 0xA4), ts::Bytes(5, 0xA5), ts::Bytes(17, 0xB7)};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(sender.send_audio(port, {96, static_cast<std::uint16_t>(i), 0}, frames[i]));
    }
    const std::string id = *sender.session_id();
    ASSERT_TRUE(wait_until([&] { return delivered("decode_aac_eld", id) == 2; }));
    EXPECT_EQ(as_bytes(harness_.media->payloads("decode_aac_eld", id)), (std::vector<ts::Bytes>{frames[1], frames[2]}));
    EXPECT_EQ(harness_.log.count({"ignored short AirPlay audio packet", "bytes=4", "sequence=0"}), 1u);
}

TEST_F(StreamsTest, InvalidRtpDatagramsAreDroppedWithoutEnteringTheDuplicateWindow) {
    Receiver receiver = start();
    ts::Sender sender = connect();
    const std::uint16_t port = setup_audio_stream(sender);
    ASSERT_NE(port, 0);

    // Each datagram carries payload type 96 and its own sequence number where a valid packet
    // would, and is broken in one way.
    struct Case {
        std::uint16_t sequence;
        std::function<void(ts::Bytes&)> break_it;
        std::string error;
    };
    const std::vector<Case> cases = {
        {1, [](ts::Bytes& d) { d.resize(11); }, "RTP packet is too short (11 bytes)"},
        {2, [](ts::Bytes& d) { d[0] = 0x40; }, "unsupported RTP version 1"},
        {3, [](ts::Bytes& d) { d.resize(20); d[0] = 0x8F; }, "RTP CSRC list extends beyond packet"},
        {4, [](ts::Bytes& d) { d[0] = 0x90; d[12] = 0; d[13] = 0; d[14] = 0x7F; d[15] = 0xFF; }, "RTP header extension is invalid"},
        {5, [](ts::Bytes& d) { d[0] = 0xA0; d.back() = 0; }, "RTP padding is invalid"},
    };
    for (const auto& c : cases) {
        ts::Bytes datagram = ts::rtp_packet({96, c.sequence, 0}, audio_[0]);
        c.break_it(datagram);
        ASSERT_TRUE(sender.send_datagram(port, datagram));
    }
    // The same sequence numbers in valid packets are new to the window, so every one is delivered.
    for (const auto& c : cases) ASSERT_TRUE(sender.send_audio(port, {96, c.sequence, 0}, audio_[c.sequence]));

    const std::string id = *sender.session_id();
    ASSERT_TRUE(wait_until([&] { return delivered("decode_aac_eld", id) == cases.size(); }));
    std::vector<ts::Bytes> expected;
    for (const auto& c : cases) {
        expected.push_back(audio_[c.sequence]);
        EXPECT_EQ(harness_.log.count({"DEBUG", "ignored invalid RTP audio packet", c.error}), 1u) << c.error;
    }
    EXPECT_EQ(as_bytes(harness_.media->payloads("decode_aac_eld", id)), expected);
}

bool budget_waiters_reach(const async::ByteBudget& budget, std::size_t count) {
    return wait_until([&] { return budget.waiting() == count; });
}

TEST_F(StreamsTest, LargeBodiesAndPayloadsWaitForRoomWhileOtherRequestsAreAnswered) {
    ReceiverOptions options = harness_.options();
    options.transit_budget_bytes = 3 * 1024 * 1024;
    Receiver receiver = start({}, options);
    const async::ByteBudget& budget = receiver.shared().transit;
    ts::Sender sender = connect();
    const std::uint16_t data_port = setup_mirroring_stream(sender, 4);
    auto mirroring = sender.open_mirroring(data_port, 4);
    ASSERT_TRUE(mirroring);

    // A body of 1 MiB takes its room as soon as its header is in (twice its size: as received and
    // as decoded), and keeps it while it arrives.
    const std::string head = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 1048576\r\n\r\n";
    const std::string body(1048576, 'x');
    test_sender::RtspClient large = testing::rtsp_connect(port_);
    testing::rtsp_send(large, head + body.substr(0, 100000));
    ASSERT_TRUE(
        wait_until([&] { return budget.available() == options.transit_budget_bytes - 2 * (head.size() + body.size()); }));

    // A video frame of 1 MiB does not fit beside it: the mirroring connection reads no further.
    const ts::Bytes frame(1048576, 0x5A);
    auto sending = std::async(std::launch::async, [&] { return mirroring->send_access_unit(frame, 1000, true); });
    ASSERT_TRUE(budget_waiters_reach(budget, 1));

    // Requests of any size that needs no room are answered meanwhile, on a fresh connection too.
    test_sender::RtspClient fresh = testing::rtsp_connect(port_);
    EXPECT_EQ(testing::rtsp_request(fresh, "OPTIONS", "*", 1).status, 200);
    EXPECT_EQ(testing::rtsp_request(fresh, "POST", "/command", 2, {}, std::string(60000, 'c')).status, 200);
    const std::string id = *sender.session_id();
    EXPECT_EQ(delivered("decode_h264", id), 0u);

    // Once the body is whole and answered, its room goes to the frame, which arrives intact.
    testing::rtsp_send(large, body.substr(100000));
    const auto reply = large.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    ASSERT_TRUE(sending.get());
    ASSERT_TRUE(wait_until([&] { return delivered("decode_h264", id) == 1; }));
    EXPECT_EQ(as_bytes(harness_.media->payloads("decode_h264", id)), std::vector<ts::Bytes>{frame});
    EXPECT_TRUE(wait_until([&] { return budget.available() == options.transit_budget_bytes; }));
}

// Long enough that a test thread which sends a byte every fifth of it is never late; short
// enough for a test.
constexpr std::chrono::milliseconds test_stall_limit = 2s;
constexpr std::size_t stall_test_budget = 3 * 1024 * 1024;
constexpr std::string_view stall_warning = "sender stalled; connection closed";

class StallTest : public StreamsTest {
protected:
    Receiver start_with_short_stall_limit() {
        ReceiverOptions options = harness_.options();
        options.transit_budget_bytes = stall_test_budget;
        options.transit_stall_limit = test_stall_limit;
        return start({}, options);
    }

    static std::string head(std::size_t length) {
        return fmt::format("SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: {}\r\n\r\n", length);
    }
    // The room a body of that length holds: twice its request, as received and as decoded.
    static std::size_t body_room(std::size_t length) { return 2 * (head(length).size() + length); }
};

TEST_F(StallTest, BodiesStalledWhileHoldingRoomAreCutAfterTheLimitAndTheirRoomServesOthers) {
    Receiver receiver = start_with_short_stall_limit();
    const async::ByteBudget& budget = receiver.shared().transit;

    // Two bodies of 512 KiB each, from two senders, take their room (twice their size) and arrive
    // only in part.
    const std::size_t stalled_length = 512 * 1024;
    const std::vector<std::string> stalled_addresses = {"127.0.0.2", "127.0.0.3"};
    std::vector<test_sender::RtspClient> stalled;
    for (const auto& address : stalled_addresses) {
        stalled.push_back(testing::rtsp_connect(port_, address));
        testing::rtsp_send(stalled.back(), head(stalled_length) + std::string(stalled_length / 2, 's'));
    }
    ASSERT_TRUE(wait_until([&] { return budget.available() == stall_test_budget - 2 * body_room(stalled_length); }));

    // A body of 1 MiB needs the room of both.
    const std::string body(1024 * 1024, 'b');
    test_sender::RtspClient waiting = testing::rtsp_connect(port_);
    testing::rtsp_send(waiting, head(body.size()));
    auto sending = std::async(std::launch::async, [&] { return waiting.send_raw(ts::Bytes(body.begin(), body.end())); });
    ASSERT_TRUE(budget_waiters_reach(budget, 1));

    // Bytes that keep coming, however slowly, keep the stalled bodies' room for longer than the
    // limit; the body waiting for room all that time is not cut either.
    const auto trickle_until = std::chrono::steady_clock::now() + test_stall_limit * 3 / 2;
    while (std::chrono::steady_clock::now() < trickle_until) {
        std::this_thread::sleep_for(test_stall_limit / 5);
        for (auto& client : stalled) testing::rtsp_send(client, "s");
    }
    EXPECT_EQ(harness_.log.count({stall_warning}), 0u);
    EXPECT_EQ(budget.waiting(), 1u);

    // Once they stop, both are cut after the limit, and the waiting body is read and answered.
    const auto reply = waiting.read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    ASSERT_TRUE(sending.get());
    EXPECT_EQ(harness_.log.count({"WARN", stall_warning}), 2u);
    for (std::size_t i = 0; i < stalled.size(); ++i) {
        auto& client = stalled[i];
        EXPECT_TRUE(client.closed_by_peer(5s));
        const std::string peer =
            fmt::format("peer=[::ffff:{}]:{}", stalled_addresses[i], client.local_endpoint().port());
        EXPECT_EQ(harness_.log.count({stall_warning, peer, "waiting_for=\"request body\"",
                                      fmt::format("bytes={}", head(stalled_length).size() + stalled_length)}),
                  1u)
            << peer;
    }
    EXPECT_TRUE(wait_until([&] { return budget.available() == stall_test_budget; }));
}

TEST_F(StallTest, AStalledMirroringPayloadIsCutAfterTheLimitWhileAnotherSessionsFramesGoOn) {
    Receiver receiver = start_with_short_stall_limit();
    const async::ByteBudget& budget = receiver.shared().transit;

    // A packet of 2 MiB takes its room and arrives only in part.
    ts::Sender stalling = connect("127.0.0.1");
    auto stalled = stalling.open_mirroring(setup_mirroring_stream(stalling, 1), 1);
    ASSERT_TRUE(stalled);
    const std::uint32_t stalled_payload = 2 * 1024 * 1024;
    ts::Bytes partial = ts::mirroring_header(0, 0x10, 1000, stalled_payload);
    partial.resize(partial.size() + stalled_payload / 2, 0x33);
    ASSERT_TRUE(stalled->send_raw(partial));
    const std::size_t stalled_room = 128 + stalled_payload;
    ASSERT_TRUE(wait_until([&] { return budget.available() == stall_test_budget - stalled_room; }));

    // Another session's frames of 1.5 MiB do not fit beside it.
    ts::Sender sender = connect("::1");
    auto mirroring = sender.open_mirroring(setup_mirroring_stream(sender, 2), 2);
    ASSERT_TRUE(mirroring);
    const std::vector<ts::Bytes> frames = {ts::Bytes(1536 * 1024, 0x01), ts::Bytes(1536 * 1024, 0x02),
                                           ts::Bytes(1536 * 1024, 0x03)};
    auto sending = std::async(std::launch::async, [&] {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (!mirroring->send_access_unit(frames[i], 1000 + i * 3000, i == 0)) return false;
        }
        return true;
    });
    ASSERT_TRUE(budget_waiters_reach(budget, 1));

    // The stalled connection is cut after the limit; the frames take its room and arrive whole.
    const std::string id = *sender.session_id();
    ASSERT_TRUE(wait_until([&] { return delivered("decode_h264", id) == frames.size(); }, 20s));
    ASSERT_TRUE(sending.get());
    EXPECT_EQ(as_bytes(harness_.media->payloads("decode_h264", id)), frames);
    EXPECT_TRUE(stalled->closed_by_receiver(5s));
    EXPECT_EQ(harness_.log.count({"WARN", stall_warning, "127.0.0.1", "waiting_for=\"mirroring payload\"",
                                  fmt::format("bytes={}", stalled_room)}),
              1u);
    EXPECT_EQ(delivered("decode_h264", *stalling.session_id()), 0u);
    // Only the stream was lost: the session stays, as after any lost mirroring connection.
    EXPECT_EQ(harness_.run(receiver.sessions()).size(), 2u);
    EXPECT_TRUE(wait_until([&] { return budget.available() == stall_test_budget; }));
}

// A control connection from 127.0.0.1 with a receive buffer of a few KiB, whose replies are never
// read: the receiver can write little to it before its writes wait.
ts::Socket deaf_connection(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    ts::Socket socket(fd);
    const int small = 4096;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int small_segments = 536;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &small_segments, sizeof small_segments) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        throw std::runtime_error("deaf connection failed");
    }
    return socket;
}

void send_text(ts::Socket& socket, std::string_view text) {
    const auto sent = socket.send_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!sent) throw std::runtime_error(sent.error());
}

TEST_F(StallTest, APeerThatReadsNoRepliesIsCutAfterTheLimitAndItsHandledBodysRoomServesOthersMeanwhile) {
    Receiver receiver = start_with_short_stall_limit();
    const async::ByteBudget& budget = receiver.shared().transit;

    // A body of 1 MiB takes its room; all but its last byte arrives.
    ts::Socket deaf = deaf_connection(port_);
    const std::size_t length = 1024 * 1024;
    send_text(deaf, head(length) + std::string(length - 1, 'd'));
    ASSERT_TRUE(wait_until([&] { return budget.available() == stall_test_budget - body_room(length); }));

    // Another sender's body of 1 MiB does not fit beside it.
    test_sender::RtspClient other = testing::rtsp_connect(port_, "127.0.0.2");
    testing::rtsp_send(other, head(length));
    auto sending = std::async(std::launch::async, [&] { return other.send_raw(ts::Bytes(length, 'o')); });
    ASSERT_TRUE(budget_waiters_reach(budget, 1));

    // The last byte comes in one read with pipelined requests, whose replies fill far more than the
    // peer takes: the receiver's writes to it wait, with the body handled.
    std::string rest = "d";
    for (int cseq = 2; rest.size() + 64 < control_read_bytes; ++cseq) {
        rest += fmt::format("GET /info RTSP/1.0\r\nCSeq: {}\r\n\r\n", cseq);
    }
    send_text(deaf, rest);

    // The handled body's room is the other's at once, while the peer is not yet cut.
    const auto reply = other.read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(harness_.log.count({stall_warning}), 0u);
    ASSERT_TRUE(sending.get());

    // Its replies make no progress for the limit: the peer is cut (and only then read from, as
    // reading would be progress).
    const std::string peer = fmt::format("peer=[::ffff:127.0.0.1]:{}", deaf.local_endpoint().value().port());
    EXPECT_TRUE(wait_until(
        [&] { return harness_.log.count({"WARN", stall_warning, peer, "waiting_for=\"reply to be read\""}) == 1; }));
    EXPECT_TRUE(ts::closed_by_peer(deaf, 5s));
    EXPECT_TRUE(wait_until([&] { return budget.available() == stall_test_budget; }));
}

TEST_F(StallTest, APeerTricklingBodiesOnManyConnectionsHoldsHalfTheBudgetAtMostAndOthersGoOn) {
    Receiver receiver = start_with_short_stall_limit();
    const async::ByteBudget& budget = receiver.shared().transit;

    // One sender declares bodies of 256 KiB on four connections: two take their room, within half
    // the budget; the other two wait for room of that sender's own.
    const std::size_t trickled_length = 256 * 1024;
    std::vector<test_sender::RtspClient> trickling;
    std::vector<std::size_t> sent;
    for (int i = 0; i < 4; ++i) {
        trickling.push_back(testing::rtsp_connect(port_, "127.0.0.2"));
        testing::rtsp_send(trickling.back(), head(trickled_length) + "t");
        sent.push_back(1);
    }
    const auto holding = [&] { return (stall_test_budget - budget.available()) / body_room(trickled_length); };
    ASSERT_TRUE(wait_until([&] { return holding() + budget.waiting() == trickling.size(); }));
    EXPECT_EQ(holding(), 2u);

    // Another sender's body of 900 KiB fits only beside two of them, and is answered while the
    // first sender keeps trickling, longer than the limit, none of whose connections is cut.
    const std::size_t length = 900 * 1024;
    test_sender::RtspClient other = testing::rtsp_connect(port_, "127.0.0.3");
    auto answered = std::async(std::launch::async, [&] {
        testing::rtsp_send(other, head(length) + std::string(length, 'o'));
        return other.read_reply();
    });
    const auto trickle_until = std::chrono::steady_clock::now() + test_stall_limit * 3 / 2;
    while (std::chrono::steady_clock::now() < trickle_until) {
        std::this_thread::sleep_for(test_stall_limit / 5);
        for (std::size_t i = 0; i < trickling.size(); ++i) {
            testing::rtsp_send(trickling[i], "t");
            ++sent[i];
        }
    }
    ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
    const auto reply = answered.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(harness_.log.count({stall_warning}), 0u);

    // Each of the first sender's bodies is whole in the end and answered, in turn.
    std::vector<std::future<std::expected<test_sender::RtspReply, std::string>>> finished;
    for (std::size_t i = 0; i < trickling.size(); ++i) {
        finished.push_back(std::async(std::launch::async, [&, i] {
            testing::rtsp_send(trickling[i], std::string(trickled_length - sent[i], 't'));
            return trickling[i].read_reply();
        }));
    }
    for (auto& body : finished) {
        const auto whole = body.get();
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_EQ(whole->status, 200);
    }
    EXPECT_TRUE(wait_until([&] { return budget.available() == stall_test_budget; }));
}

protocol::PlistDictionary mirroring_body(std::int64_t timing_port, std::size_t key_bytes) {
    return {{"isScreenMirroringSession", true},
            {"timingPort", timing_port},
            {"ekey", protocol::PlistData(key_bytes, 0x11)},
            {"eiv", protocol::PlistData(16, 0x22)}};
}

asio::awaitable<PortList> ports_of(Receiver receiver, std::string id) {
    SessionHandle session = co_await receiver.find_session(id);
    auto locked = co_await session->lock();
    co_return locked->ports;
}

// The reply to a SETUP body on a fresh session, and whether it showed the presentation.
struct SetupOutcome {
    protocol::PlistDictionary reply;
    std::optional<std::string> audio_jack_status;
    std::size_t shown = 0;
    PortList ports{};
};

TEST_F(StreamsTest, SetupAnswersEachStreamTypeWithItsPorts) {
    Receiver receiver = start();
    const auto setup = [&](const protocol::PlistDictionary& body, int times = 1) {
        ts::Sender sender = connect();
        SetupOutcome outcome;
        for (int i = 0; i < times; ++i) {
            auto reply = sender.control().request("SETUP", "rtsp://127.0.0.1/1", {}, *protocol::encode_binary_plist(body));
            EXPECT_TRUE(reply && reply->status == 200);
            outcome.reply = *protocol::decode_plist_dictionary(reply->body);
            outcome.audio_jack_status = reply->header("audio-jack-status");
            const std::string id = *reply->header("session");
            outcome.ports = harness_.run(ports_of(receiver, id));
            outcome.shown = harness_.media->count("show_presentation " + id);
        }
        EXPECT_TRUE(sender.teardown({}));
        return outcome;
    };
    using protocol::PlistArray;
    using protocol::PlistDictionary;
    const auto streams = [](PlistDictionary stream) { return PlistDictionary{{"streams", PlistArray{std::move(stream)}}}; };

    // Audio only: no presentation, the plain reply.
    auto audio = setup(streams({{"type", 96}}));
    const PortList& a = audio.ports;
    EXPECT_EQ(audio.reply, (PlistDictionary{{"streams", PlistArray{PlistDictionary{{"type", 96},
                                                                                   {"dataPort", a[8]},
                                                                                   {"controlPort", a[9]},
                                                                                   {"audioBufferSize", 0}}}},
                                            {"eventPort", a[0]},
                                            {"timingPort", a[1]}}));
    EXPECT_EQ(audio.shown, 0u);
    EXPECT_FALSE(audio.audio_jack_status);

    // A type-110 stream without the mirroring flag shows and starts once, even when sent twice;
    // without a timing exchange the reply names slot 7.
    auto video = setup(streams({{"type", 110}, {"streamConnectionID", 5}}), 2);
    const PortList& v = video.ports;
    EXPECT_EQ(video.reply, (PlistDictionary{{"streams", PlistArray{PlistDictionary{{"type", 110}, {"dataPort", v[4]}}}},
                                            {"eventPort", 0},
                                            {"timingPort", 0}}));
    EXPECT_EQ(video.shown, 1u);
    EXPECT_EQ(video.audio_jack_status, "connected; type=digital");

    // Another type, or none: the request's own dictionary with the ports set or added in place.
    auto other = setup(streams({{"foo", "bar"}, {"controlPort", 1}}));
    const PortList& o = other.ports;
    EXPECT_EQ(other.reply, (PlistDictionary{{"streams", PlistArray{PlistDictionary{{"foo", "bar"},
                                                                                   {"controlPort", o[3]},
                                                                                   {"dataPort", o[2]},
                                                                                   {"audioBufferSize", 0}}}},
                                            {"eventPort", o[0]},
                                            {"timingPort", o[1]}}));

    // The log names every stream type, as a plain list.
    setup({{"streams", PlistArray{PlistDictionary{{"type", 100}}, PlistDictionary{{"type", 101}}}}});
    EXPECT_EQ(harness_.log.count({"AirPlay SETUP", "is_mirroring=false stream_types=[100, 101] client_timing_port=None "
                                                   "ekey_bytes=None eiv_bytes=None"}),
              1u);

    // The mirroring flag as an integer counts only when it is 1.
    EXPECT_EQ(setup({{"isScreenMirroringSession", 1}}).shown, 1u);
    EXPECT_EQ(setup({{"isScreenMirroringSession", 2}}).shown, 0u);
    EXPECT_EQ(setup({{"isScreenMirroringSession", "true"}}).shown, 0u);
}

TEST_F(StreamsTest, SetupRefusesWhatItCannotUse) {
    Receiver receiver = start();
    struct Case {
        std::string name;
        ts::Bytes body;
        int status;
    };
    const std::string xml_array = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
    const std::vector<Case> cases = {
        {"an array, not a dictionary", ts::Bytes(xml_array.begin(), xml_array.end()), 400},
        {"no property list", ts::Bytes{'n', 'o', 'p', 'e'}, 400},
        {"a 15-byte key", *protocol::encode_binary_plist(mirroring_body(0, 15)), 400},
        {"a 17-byte key", *protocol::encode_binary_plist(mirroring_body(0, 17)), 400},
        {"a timing port above 65535", *protocol::encode_binary_plist(mirroring_body(70000, 16)), 200},
        {"a negative timing port", *protocol::encode_binary_plist(mirroring_body(-1, 16)), 200},
    };
    for (const auto& c : cases) {
        ts::Sender sender = connect();
        auto reply = sender.control().request("SETUP", "rtsp://127.0.0.1/1", {}, c.body);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        if (c.status == 200) {
            // No timing exchange: the reply names slot 7, port 0, and no request is sent.
            auto ports = ts::read_setup_reply(reply->body);
            ASSERT_TRUE(ports) << c.name;
            EXPECT_EQ(ports->timing_port, 0) << c.name;
        }
    }
    EXPECT_EQ(harness_.log.count({"AirPlay timing sync started"}), 0u);
}

TEST_F(StreamsTest, VideoWithoutAKeyIsDropped) {
    Receiver receiver = start();
    ts::Sender sender = connect();
    auto refused = sender.control().request("SETUP", "rtsp://127.0.0.1/1", {},
                                            *protocol::encode_binary_plist(mirroring_body(0, 15)));
    ASSERT_TRUE(refused && refused->status == 400);
    auto stream = sender.setup_video_stream(3);
    ASSERT_TRUE(stream && stream->reply.status == 200);
    auto connection = sender.open_mirroring(static_cast<std::uint16_t>(stream->data_port), 3);
    ASSERT_TRUE(connection);
    send_video(*connection, 2);
    ASSERT_TRUE(wait_until(
        [&] { return harness_.log.count({"dropping encrypted video before key negotiation completed"}) == 2; }));
    EXPECT_EQ(harness_.media->count("decode_h264"), 0u);
    EXPECT_EQ(harness_.media->count("configure_avc"), 1u);  // codec configurations need no key
}

TEST_F(StreamsTest, SessionLimitRefusesANewClientButNotAKnownOne) {
    ReceiverConfig config;
    config.max_sessions = 1;
    Receiver receiver = start(config);
    ts::Sender first = connect("127.0.0.1");
    ASSERT_EQ(first.setup_mirroring()->reply.status, 200);
    ts::Sender other = connect("::1");
    auto refused = other.setup_mirroring();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reply.status, 503);
    EXPECT_EQ(refused->reply.reason, "Service Unavailable");
    ts::Sender again = connect("127.0.0.1");
    EXPECT_EQ(again.setup_mirroring()->reply.status, 200);
    EXPECT_EQ(harness_.run(receiver.sessions()).size(), 1u);
}

TEST_F(StreamsTest, FailingMediaBackendRemovesTheSession) {
    Receiver receiver = start();
    harness_.media->fail("show_presentation", "no display");
    ts::Sender sender = connect();
    auto reply = sender.setup_mirroring();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->reply.status, 500);
    EXPECT_EQ(reply->reply.reason, "Internal Server Error");
    EXPECT_EQ(harness_.log.count({"could not show the presentation", "no display"}), 1u);
    EXPECT_TRUE(harness_.run(receiver.sessions()).empty());
    const auto events = session_events(harness_.drain_events());
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "error media backend error: no display");
    EXPECT_TRUE(events.back().starts_with("removed "));
}

TEST(DuplicateWindow, RemembersThe512MostRecentSequenceNumbers) {
    DuplicateWindow window;
    EXPECT_TRUE(window.admit(7));
    EXPECT_FALSE(window.admit(7));
    for (std::uint16_t s = 1000; s < 1511; ++s) ASSERT_TRUE(window.admit(s));
    EXPECT_FALSE(window.admit(7));  // 512 numbers entered, 7 among them
    ASSERT_TRUE(window.admit(2000));
    EXPECT_TRUE(window.admit(7));  // pushed out by the 513th
    EXPECT_FALSE(window.admit(2000));
}

// The command-line tool's whole session against the receiver on its fixed ports.
TEST(FixedPortsStreams, TheTestSenderPlaysAWholeSession) {
    ReceiverHarness harness;
    ReceiverOptions options = harness.options();
    options.airplay_port = 47000;
    options.raop_port = 47001;
    options.media_port_blocks = default_media_port_blocks;
    Receiver receiver = harness.create({}, options);
    ASSERT_TRUE(receiver.start());

    ts::SenderConfig config;
    config.port = receiver.control_ports()->airplay;
    ts::SessionPlan plan;
    plan.fixtures = fixtures;
    plan.settle = 200ms;
    std::vector<std::string> report;
    const auto result = ts::run_session(ts::random_keys(config), plan, [&](const std::string& line) { report.push_back(line); });
    ASSERT_TRUE(result) << result.error();
    const auto said = [&](std::string_view text) {
        return std::any_of(report.begin(), report.end(), [&](const auto& line) { return line.find(text) != std::string::npos; });
    };
    // The first fixed block that binds: a block whose ports are still in TIME_WAIT from an
    // earlier test is passed over.
    const auto block = std::find_if(default_media_port_blocks.begin(), default_media_port_blocks.end(),
                                    [&](std::uint16_t base) { return said(fmt::format("dataPort {}", base + 4)); });
    ASSERT_NE(block, default_media_port_blocks.end());
    EXPECT_TRUE(said(fmt::format("dataPort {}, controlPort {}", *block + 8, *block + 9)));
    EXPECT_TRUE(said("TEARDOWN session: 200 OK"));
    EXPECT_TRUE(said("closed by the receiver: yes"));
    harness.run(receiver.stop());
}

}  // namespace
}  // namespace kestrovane::receiver
