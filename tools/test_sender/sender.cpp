/*
 * Drives the sender side of a mirroring session against a receiver. Sender owns the RTSP control
 * client, the timing answerer and one UDP socket that carries every outgoing datagram. Its request
 * methods add the device name and, once a successful mirroring SETUP has returned a Session
 * header, that session id. MirroringConnection wraps the TCP data connection and runs access-unit
 * payloads through its keystream. run_session calls the steps in one fixed order and stops at the
 * first transport failure or unexpected status.
 */
#include "tools/test_sender/sender.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <thread>

#include "tools/test_sender/bodies.hpp"

namespace kestrovane::test_sender {
namespace {

constexpr std::string_view kPlistType = "application/x-apple-binary-plist";

int family_of(const std::string& host) {
    return host.find(':') == std::string::npos ? AF_INET : AF_INET6;
}

// Turns any status other than 200 into an error naming the step, e.g. "GET /info answered 403
// Forbidden".
std::expected<void, std::string> expect_ok(const RtspReply& reply, std::string_view what) {
    if (reply.status != 200) return std::unexpected(fmt::format("{} answered {} {}", what, reply.status, reply.reason));
    return {};
}

}  // namespace

// Takes the config by value, fills key and iv from OpenSSL's random generator and returns the
// changed copy.
SenderConfig random_keys(SenderConfig config) {
    RAND_bytes(config.key.data(), static_cast<int>(config.key.size()));
    RAND_bytes(config.iv.data(), static_cast<int>(config.iv.size()));
    return config;
}

std::expected<void, std::string> MirroringConnection::send_codec_config(std::span<const std::uint8_t> avcc,
                                                                        std::uint64_t timestamp) {
    // A codec configuration goes out unencrypted, so it does not consume any keystream.
    return socket_.send_all(mirroring_packet(1, 0, timestamp, avcc));
}

std::expected<void, std::string> MirroringConnection::send_access_unit(std::span<const std::uint8_t> access_unit,
                                                                       std::uint64_t timestamp, bool is_idr) {
    Bytes packet = mirroring_packet(0, is_idr ? 0x10 : 0x00, timestamp, access_unit);
    // Everything after the first 128 bytes of the packet goes through keystream_, and the same
    // keystream_ object serves every access unit in the order they are sent.
    keystream_.apply(std::span(packet).subspan(128));
    return socket_.send_all(packet);
}

std::expected<void, std::string> MirroringConnection::send_raw(std::span<const std::uint8_t> bytes) {
    return socket_.send_all(bytes);
}

bool MirroringConnection::closed_by_receiver(std::chrono::milliseconds timeout) {
    return closed_by_peer(socket_, timeout);
}

// The control client sits behind a unique_ptr, so the reference returned by control() stays valid
// when the Sender itself is moved.
Sender::Sender(SenderConfig config, RtspClient control, std::unique_ptr<TimingAnswerer> timing, Socket audio)
    : config_(std::move(config)),
      control_(std::make_unique<RtspClient>(std::move(control))),
      timing_(std::move(timing)),
      audio_(std::move(audio)) {}

// Parses the endpoint, opens the control connection, then starts the timing answerer and binds the
// audio socket in the host's family; the first failure returns its error and the objects already
// made are released.
std::expected<Sender, std::string> Sender::connect(const SenderConfig& config) {
    auto endpoint = Endpoint::parse(config.host, config.port);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto control = RtspClient::connect(*endpoint);
    if (!control) return std::unexpected(control.error());
    auto timing = TimingAnswerer::start(family_of(config.host));
    if (!timing) return std::unexpected(timing.error());
    auto audio = Socket::bind_udp(family_of(config.host));
    if (!audio) return std::unexpected(audio.error());
    return Sender(config, std::move(*control), std::move(*timing), std::move(*audio));
}

// The device name is always sent; Session is added only after setup_mirroring has stored an id.
HeaderList Sender::session_headers() const {
    HeaderList headers{{"X-Apple-Device-Name", config_.name}};
    if (session_id_) headers.emplace_back("Session", *session_id_);
    return headers;
}

std::expected<RtspReply, std::string> Sender::get_info() {
    // Carries only the device name, never Session, even after a session exists.
    return control_->request("GET", "/info", {{"X-Apple-Device-Name", config_.name}});
}

std::expected<MirroringSetupReply, std::string> Sender::setup_mirroring() {
    HeaderList headers = session_headers();
    headers.emplace_back("Content-Type", std::string(kPlistType));
    auto reply = control_->request("SETUP", fmt::format("rtsp://{}/{}", config_.host, 1),
                                   headers, mirroring_setup_body(timing_->port(), config_.key, config_.iv));
    if (!reply) return std::unexpected(reply.error());
    // Ports start at -1 and the session id empty, so a non-200 reply comes back as a value with
    // those defaults for the caller to check; only a transport failure or an unreadable body is an
    // error.
    MirroringSetupReply result{*reply, {}, -1, -1};
    if (reply->status != 200) return result;
    if (auto session = reply->header("session")) {
        result.session_id = *session;
        // Stored so that every later request from session_headers carries this Session header.
        session_id_ = *session;
    }
    auto ports = read_setup_reply(reply->body);
    if (!ports) return std::unexpected(ports.error());
    result.event_port = ports->event_port;
    result.timing_port = ports->timing_port;
    return result;
}

std::expected<StreamSetupReply, std::string> Sender::setup_video_stream(std::uint64_t stream_connection_id) {
    HeaderList headers = session_headers();
    headers.emplace_back("Content-Type", std::string(kPlistType));
    auto reply = control_->request("SETUP", fmt::format("rtsp://{}/{}", config_.host, 1), headers,
                                   stream_setup_body(110, static_cast<std::int64_t>(stream_connection_id)));
    if (!reply) return std::unexpected(reply.error());
    StreamSetupReply result{*reply, -1, -1};
    if (reply->status != 200) return result;
    auto ports = read_setup_reply(reply->body);
    if (!ports) return std::unexpected(ports.error());
    // Only the first listed stream is read; a reply listing none leaves data_port at -1.
    if (!ports->streams.empty()) result.data_port = ports->streams.front().data_port;
    return result;
}

std::expected<StreamSetupReply, std::string> Sender::setup_audio_stream() {
    HeaderList headers = session_headers();
    headers.emplace_back("Content-Type", std::string(kPlistType));
    auto reply = control_->request("SETUP", fmt::format("rtsp://{}/{}", config_.host, 1), headers,
                                   stream_setup_body(96, std::nullopt));
    if (!reply) return std::unexpected(reply.error());
    StreamSetupReply result{*reply, -1, -1};
    if (reply->status != 200) return result;
    auto ports = read_setup_reply(reply->body);
    if (!ports) return std::unexpected(ports.error());
    if (!ports->streams.empty()) {
        result.data_port = ports->streams.front().data_port;
        result.control_port = ports->streams.front().control_port;
    }
    return result;
}

std::expected<RtspReply, std::string> Sender::set_volume(const std::string& value) {
    HeaderList headers = session_headers();
    headers.emplace_back("Content-Type", "text/parameters");
    // Example: value "-15.000000" gives the body "volume: -15.000000\r\n".
    const std::string body = fmt::format("volume: {}\r\n", value);
    return control_->request("SET_PARAMETER", fmt::format("rtsp://{}/{}", config_.host, 1), headers,
                             Bytes(body.begin(), body.end()));
}

std::expected<RtspReply, std::string> Sender::get_volume() {
    HeaderList headers = session_headers();
    headers.emplace_back("Content-Type", "text/parameters");
    const std::string body = "volume\r\n";
    return control_->request("GET_PARAMETER", fmt::format("rtsp://{}/{}", config_.host, 1), headers,
                             Bytes(body.begin(), body.end()));
}

std::expected<RtspReply, std::string> Sender::teardown(const std::vector<std::int64_t>& stream_types) {
    HeaderList headers = session_headers();
    Bytes body;
    // With an empty list no body and no Content-Type are sent, and request_with_cseq then adds no
    // Content-Length either.
    if (!stream_types.empty()) {
        headers.emplace_back("Content-Type", std::string(kPlistType));
        body = teardown_body(stream_types);
    }
    return control_->request("TEARDOWN", fmt::format("rtsp://{}/{}", config_.host, 1), headers, body);
}

std::expected<Endpoint, std::string> Sender::receiver_endpoint(std::uint16_t port) const {
    return Endpoint::parse(config_.host, port);
}

std::expected<MirroringConnection, std::string> Sender::open_mirroring(std::uint16_t data_port,
                                                                       std::uint64_t stream_connection_id) const {
    auto endpoint = receiver_endpoint(data_port);
    if (!endpoint) return std::unexpected(endpoint.error());
    // Connects with a five-second time-out and no chosen local address.
    auto socket = Socket::connect_tcp(*endpoint, std::chrono::seconds(5));
    if (!socket) return std::unexpected(socket.error());
    return MirroringConnection(std::move(*socket), stream_connection_id, config_.key);
}

std::expected<void, std::string> Sender::send_audio(std::uint16_t data_port, const RtpHeader& header,
                                                    std::span<const std::uint8_t> frame) {
    // The frame is encrypted with the session key and IV first and then wrapped in the RTP header.
    return send_datagram(data_port, rtp_packet(header, encrypt_audio(frame, config_.key, config_.iv)));
}

std::expected<void, std::string> Sender::send_datagram(std::uint16_t port, std::span<const std::uint8_t> bytes) {
    auto endpoint = receiver_endpoint(port);
    if (!endpoint) return std::unexpected(endpoint.error());
    // Every datagram leaves from the one audio_ socket, whatever the destination port.
    return audio_.send_to(bytes, *endpoint);
}

std::expected<void, std::string> run_session(const SenderConfig& config, const SessionPlan& plan,
                                             const std::function<void(const std::string&)>& report) {
    // Fixtures are read before any connection is made, so a missing sample fails without touching
    // the network.
    auto video = read_video_sample(plan.fixtures, plan.video_stem);
    if (!video) return std::unexpected(video.error());
    auto audio = read_audio_frames(plan.fixtures);
    if (!audio) return std::unexpected(audio.error());

    auto sender = Sender::connect(config);
    if (!sender) return std::unexpected(sender.error());
    report(fmt::format("connected to {}:{} from {}", config.host, config.port,
                       sender->control().local_endpoint().to_string()));

    auto info = sender->get_info();
    if (!info) return std::unexpected(info.error());
    if (auto ok = expect_ok(*info, "GET /info"); !ok) return ok;
    report(fmt::format("GET /info: {} {}, {} bytes of {}", info->status, info->reason, info->body.size(),
                       info->header("content-type").value_or("no content type")));

    auto mirroring = sender->setup_mirroring();
    if (!mirroring) return std::unexpected(mirroring.error());
    if (auto ok = expect_ok(mirroring->reply, "SETUP (mirroring)"); !ok) return ok;
    report(fmt::format("SETUP mirroring (timingPort {}, 16-byte ekey and eiv): session {}, eventPort {}, timingPort {}",
                       sender->timing().port(), mirroring->session_id, mirroring->event_port, mirroring->timing_port));

    auto stream = sender->setup_video_stream(plan.stream_connection_id);
    if (!stream) return std::unexpected(stream.error());
    if (auto ok = expect_ok(stream->reply, "SETUP (type 110)"); !ok) return ok;
    report(fmt::format("SETUP type 110, streamConnectionID {}: dataPort {}", plan.stream_connection_id, stream->data_port));
    // Ports are carried as signed 64-bit numbers with -1 meaning absent; only 1 to 65535 may be
    // narrowed to uint16_t.
    if (stream->data_port <= 0 || stream->data_port > 65535) return std::unexpected(std::string("no mirroring data port"));

    auto connection = sender->open_mirroring(static_cast<std::uint16_t>(stream->data_port), plan.stream_connection_id);
    if (!connection) return std::unexpected(connection.error());
    // The codec configuration goes first with timestamp 0, ahead of every access unit.
    if (auto sent = connection->send_codec_config(video->avcc); !sent) return sent;
    std::size_t video_bytes = 0;
    for (std::size_t i = 0; i < video->access_units.size(); ++i) {
        const auto& unit = video->access_units[i];
        // Timestamps step by 3000 per unit: unit 4 is sent with 12000.
        if (auto sent = connection->send_access_unit(unit, i * 3000, is_idr_access_unit(unit)); !sent) return sent;
        video_bytes += unit.size();
    }
    report(fmt::format("mirroring: avcC of {} bytes, {} access units ({} bytes) encrypted with AES-128-CTR",
                       video->avcc.size(), video->access_units.size(), video_bytes));

    auto audio_setup = sender->setup_audio_stream();
    if (!audio_setup) return std::unexpected(audio_setup.error());
    if (auto ok = expect_ok(audio_setup->reply, "SETUP (type 96)"); !ok) return ok;
    report(fmt::format("SETUP type 96: dataPort {}, controlPort {}", audio_setup->data_port, audio_setup->control_port));
    if (audio_setup->data_port <= 0 || audio_setup->data_port > 65535) return std::unexpected(std::string("no audio data port"));
    const auto data_port = static_cast<std::uint16_t>(audio_setup->data_port);
    std::size_t packets = 0;
    for (std::size_t i = 0; i < audio->size(); ++i) {
        // Sequence i is truncated to 16 bits and the timestamp steps by 480: packet 10 gets
        // sequence 10 and timestamp 4800.
        const RtpHeader header{96, static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(i * 480)};
        if (auto sent = sender->send_audio(data_port, header, (*audio)[i]); !sent) return sent;
        ++packets;
        // packets counts only the regular packets, not the two extra ones sent here.
        if (i == 10) { // a retransmission and a packet of another payload type, which the receiver drops
            if (auto sent = sender->send_audio(data_port, header, (*audio)[i]); !sent) return sent;
            RtpHeader other = header;
            other.payload_type = 97;
            other.sequence = 60000;
            if (auto sent = sender->send_audio(data_port, other, (*audio)[i]); !sent) return sent;
        }
        // A 1 ms pause after every sixteenth packet (i = 15, 31, …) spaces the burst of datagrams.
        if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The datagram is sent only when the SETUP reported a usable control port, and its send result
    // is discarded.
    if (audio_setup->control_port > 0 && audio_setup->control_port <= 65535) {
        const Bytes control{0x80, 0xD4, 0x00, 0x07};
        (void)sender->send_datagram(static_cast<std::uint16_t>(audio_setup->control_port), control);
    }
    report(fmt::format("audio: {} RTP packets of AES-128-CBC AAC-ELD frames, one duplicate, one of payload type 97",
                       packets));

    // The volume replies are only reported, not checked with expect_ok; only a transport failure
    // stops the run here.
    auto volume = sender->set_volume("-15.000000");
    if (!volume) return std::unexpected(volume.error());
    report(fmt::format("SET_PARAMETER volume -15: {} {}", volume->status, volume->reason));
    auto read_volume = sender->get_volume();
    if (!read_volume) return std::unexpected(read_volume.error());
    report(fmt::format("GET_PARAMETER volume: {} {} \"{}\"", read_volume->status, read_volume->reason,
                       std::string(read_volume->body.begin(), read_volume->body.end())));

    // The wait lets the receiver process the media and send timing requests before the answered
    // exchanges are counted.
    std::this_thread::sleep_for(plan.settle);
    const auto exchanges = sender->timing().exchanges();
    report(fmt::format("timing: {} requests answered", exchanges.size()));

    // The audio stream is torn down first, then the whole session with an empty list; neither
    // status is checked.
    auto audio_teardown = sender->teardown({96});
    if (!audio_teardown) return std::unexpected(audio_teardown.error());
    report(fmt::format("TEARDOWN type 96: {} {}", audio_teardown->status, audio_teardown->reason));
    auto teardown = sender->teardown({});
    if (!teardown) return std::unexpected(teardown.error());
    report(fmt::format("TEARDOWN session: {} {}", teardown->status, teardown->reason));
    report(fmt::format("mirroring connection closed by the receiver: {}",
                       connection->closed_by_receiver(std::chrono::milliseconds(1000)) ? "yes" : "no"));
    return {};
}

}  // namespace kestrovane::test_sender
