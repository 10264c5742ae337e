#pragma once
// One sender, step by step: the control connection, the SETUPs of a mirroring session, the
// mirroring connection, the audio packets, the timing answers, volume and TEARDOWN. The end-to-end
// tests drive the steps one at a time; `run_session` plays them all for the command-line tool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/test_sender/fixtures.hpp"
#include "tools/test_sender/media_packets.hpp"
#include "tools/test_sender/net.hpp"
#include "tools/test_sender/rtsp_client.hpp"
#include "tools/test_sender/timing_answerer.hpp"

namespace kestrovane::test_sender {

struct SenderConfig {
    std::string host = "127.0.0.1"; // the receiver's numeric address; also the family of our sockets
    std::uint16_t port = 47000;     // its AirPlay control port
    std::string name = "Kestrovane Test Sender";
    Key16 key{};                    // the session's stream key (sent as ekey)
    Key16 iv{};                     // the audio IV (sent as eiv)
};

// Fresh random key and IV.
SenderConfig random_keys(SenderConfig config);

struct MirroringSetupReply {
    RtspReply reply;
    std::string session_id;
    std::int64_t event_port = -1;
    std::int64_t timing_port = -1;
};

struct StreamSetupReply {
    RtspReply reply;
    std::int64_t data_port = -1;
    std::int64_t control_port = -1; // audio only
};

// The sender's side of one mirroring connection: every video payload goes through the
// connection's keystream, codec configurations go out as they are.
class MirroringConnection {
public:
    MirroringConnection(Socket socket, std::uint64_t stream_connection_id, const Key16& key)
        : socket_(std::move(socket)), keystream_(stream_connection_id, key) {}

    std::expected<void, std::string> send_codec_config(std::span<const std::uint8_t> avcc, std::uint64_t timestamp = 0);
    std::expected<void, std::string> send_access_unit(std::span<const std::uint8_t> access_unit, std::uint64_t timestamp,
                                                      bool is_idr);
    std::expected<void, std::string> send_raw(std::span<const std::uint8_t> bytes);
    // True once the receiver has closed the connection (waits up to `timeout`).
    bool closed_by_receiver(std::chrono::milliseconds timeout);

private:
    Socket socket_;
    CtrStream keystream_;
};

class Sender {
public:
    static std::expected<Sender, std::string> connect(const SenderConfig& config);

    RtspClient& control() { return *control_; }
    TimingAnswerer& timing() { return *timing_; }
    const SenderConfig& config() const { return config_; }
    const std::optional<std::string>& session_id() const { return session_id_; }

    std::expected<RtspReply, std::string> get_info();
    // SETUP announcing screen mirroring with our timing port, ekey and eiv.
    std::expected<MirroringSetupReply, std::string> setup_mirroring();
    // SETUP of a type-110 stream; the identifier goes into the property list as its 64-bit
    // pattern, so one of 2^63 or more is written as a negative integer.
    std::expected<StreamSetupReply, std::string> setup_video_stream(std::uint64_t stream_connection_id);
    std::expected<StreamSetupReply, std::string> setup_audio_stream();
    std::expected<RtspReply, std::string> set_volume(const std::string& value);
    std::expected<RtspReply, std::string> get_volume();
    // TEARDOWN of the listed stream types; none ends the whole session.
    std::expected<RtspReply, std::string> teardown(const std::vector<std::int64_t>& stream_types);

    std::expected<MirroringConnection, std::string> open_mirroring(std::uint16_t data_port,
                                                                   std::uint64_t stream_connection_id) const;
    std::expected<Endpoint, std::string> receiver_endpoint(std::uint16_t port) const;
    // One RTP packet with an AES-128-CBC payload to the audio data port.
    std::expected<void, std::string> send_audio(std::uint16_t data_port, const RtpHeader& header,
                                                std::span<const std::uint8_t> frame);
    std::expected<void, std::string> send_datagram(std::uint16_t port, std::span<const std::uint8_t> bytes);

private:
    Sender(SenderConfig config, RtspClient control, std::unique_ptr<TimingAnswerer> timing, Socket audio);
    HeaderList session_headers() const;

    SenderConfig config_;
    std::unique_ptr<RtspClient> control_;
    std::unique_ptr<TimingAnswerer> timing_;
    Socket audio_;
    std::optional<std::string> session_id_;
};

struct SessionPlan {
    std::filesystem::path fixtures;
    std::string video_stem = "h264-1280x720";
    std::uint64_t stream_connection_id = 0x8000'0000'0000'0001ULL;
    // How long to let the receiver work through the media before the TEARDOWNs.
    std::chrono::milliseconds settle{500};
};

// Plays a whole session; every line of the report says what was sent or what came back. The
// result is an error text when a step could not be made or a reply was not what a sender expects.
std::expected<void, std::string> run_session(const SenderConfig& config, const SessionPlan& plan,
                                             const std::function<void(const std::string&)>& report);

}  // namespace kestrovane::test_sender
