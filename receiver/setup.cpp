/*
 * Handles SETUP for a session that dispatch has located. handle_setup reads the session's ports
 * and identifier and answers the RAOP form from its Transport header alone. Otherwise it decodes
 * the body as a property-list dictionary. A mirroring request resets the session, then stores the
 * timing port, IV and key, and each requested stream sets session flags and adds a reply entry
 * built by stream_reply. When mirroring is involved, the presentation is shown and the session's
 * sockets are taken once to start its services. The timing synchroniser is then restarted before
 * the reply's ports are chosen. The session lock is taken in short spans and released before
 * broadcasts, removal and the start of the services.
 */
#include "receiver/setup.hpp"

#include "core/async/runtime.hpp"
#include "core/io_error.hpp"
#include "core/log.hpp"
#include "receiver/session_services.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrovane::receiver {
namespace {

constexpr std::string_view rtsp_target = "kestrovane_receiver::rtsp";
// Type 96 gets the audio reply and 110 the mirroring reply. Any other type, including a missing
// one (read as 0), gets the echoed reply.
constexpr std::int64_t audio_stream_type = 96;
constexpr std::int64_t mirroring_stream_type = 110;

using protocol::PlistArray;
using protocol::PlistData;
using protocol::PlistDictionary;
using protocol::PlistInteger;
using protocol::PlistValue;

// An integer is taken only within the signed 64-bit range; anything else counts as absent.
std::optional<std::int64_t> integer_at(const PlistDictionary& dictionary, std::string_view key) {
    const PlistValue* value = dictionary.find(key);
    if (value == nullptr) return std::nullopt;
    const auto* integer = value->get_if<PlistInteger>();
    return integer != nullptr ? integer->to_i64() : std::nullopt;
}

const PlistData* data_at(const PlistDictionary& dictionary, std::string_view key) {
    const PlistValue* value = dictionary.find(key);
    return value != nullptr ? value->get_if<PlistData>() : nullptr;
}

// Accepts a boolean, or an integer exactly 1. An integer 2, a string or a missing key all read as
// false.
bool mirroring_flag(const PlistDictionary& request) {
    const PlistValue* value = request.find("isScreenMirroringSession");
    if (value == nullptr) return false;
    if (const bool* flag = value->get_if<bool>()) return *flag;
    const auto* integer = value->get_if<PlistInteger>();
    return integer != nullptr && integer->to_i64() == 1;
}

// The dictionary elements of "streams", in order.
std::vector<const PlistDictionary*> requested_streams(const PlistDictionary& request) {
    std::vector<const PlistDictionary*> streams;
    const PlistValue* value = request.find("streams");
    const auto* array = value != nullptr ? value->get_if<PlistArray>() : nullptr;
    if (array == nullptr) return streams;
    for (const auto& element : *array) {
        // Elements that are not dictionaries are dropped, so they neither change the session nor
        // get an entry in the reply's streams.
        if (const auto* stream = element.get_if<PlistDictionary>()) streams.push_back(stream);
    }
    return streams;
}

std::string optional_text(std::optional<std::int64_t> value) {
    // Formats the log fields as Some(n) or None; for example, a 16-byte ekey logs as Some(16).
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::optional<std::int64_t> data_length(const PlistDictionary& dictionary, std::string_view key) {
    const PlistData* data = data_at(dictionary, key);
    if (data == nullptr) return std::nullopt;
    // Only the data's length is reported, not its bytes.
    return static_cast<std::int64_t>(data->size());
}

// Audio answers with fixed fields, taking its ports from positions 8 and 9 of the list. Mirroring
// answers with its type and position 4. Any other type echoes the request's dictionary with
// positions 2 and 3 written over its own dataPort and controlPort, and adds an audioBufferSize of
// 0 only if absent.
PlistDictionary stream_reply(std::int64_t type, const PlistDictionary& requested, const PortList& ports) {
    if (type == audio_stream_type) {
        return {{"type", type}, {"dataPort", ports[8]}, {"controlPort", ports[9]}, {"audioBufferSize", 0}};
    }
    if (type == mirroring_stream_type) return {{"type", type}, {"dataPort", ports[4]}};
    PlistDictionary reply = requested;
    reply.set("dataPort", ports[2]);
    reply.set("controlPort", ports[3]);
    if (reply.find("audioBufferSize") == nullptr) reply.set("audioBufferSize", 0);
    return reply;
}

}  // namespace

std::expected<std::array<std::uint8_t, 16>, HandlerError> unwrap_stream_key(std::span<const std::uint8_t> ekey) {
    std::array<std::uint8_t, 16> key{};
    if (ekey.size() != key.size()) return std::unexpected(HandlerError::bad_request());
    std::copy(ekey.begin(), ekey.end(), key.begin());
    return key;
}

void log_setup(const std::string& session_id, bool is_mirroring, const PlistDictionary& request) {
    std::vector<std::int64_t> types;
    for (const auto* stream : requested_streams(request)) {
        if (const auto type = integer_at(*stream, "type")) types.push_back(*type);
    }
    log::info(rtsp_target, "AirPlay SETUP",
              {log::field("session_id", session_id), log::field("is_mirroring", is_mirroring),
               log::field("stream_types", types),
               log::field("client_timing_port", optional_text(integer_at(request, "timingPort"))),
               log::field("ekey_bytes", optional_text(data_length(request, "ekey"))),
               log::field("eiv_bytes", optional_text(data_length(request, "eiv")))});
}

asio::awaitable<void> reset_session_for_mirroring(ReceiverSession& session, const Receiver& receiver) {
    session.stream_token.cancel();
    // A fresh child of session_token replaces the cancelled one, so anything that later reads
    // stream_token gets a live token.
    session.stream_token = session.session_token.child();
    session.state.apply(protocol::SessionEvent::Reset);
    session.aes_key.reset();
    session.aes_iv.reset();
    session.stream_connection_id.reset();
    session.client_timing_port.reset();
    session.timing_local_port.reset();
    session.mirroring_stream = false;
    session.audio_stream = false;
    auto media = session.media;
    // The shared_ptr is copied into the job so the media session stays alive while close runs on
    // the blocking pool.
    auto close = async::run_blocking(receiver.shared().blocking, [media] { media->close(); });
    co_await std::move(close);
    // The timing token is taken out, leaving nothing for the next start_timing_sync to cancel.
    if (auto timing = std::exchange(session.timing_token, std::nullopt)) timing->cancel();
}

asio::awaitable<std::expected<protocol::RtspResponse, HandlerError>> handle_setup(Receiver receiver,
                                                                                 ConnectionContext& context,
                                                                                 const protocol::RtspRequest& request,
                                                                                 SessionHandle session) {
    (void)context;
    const auto cseq = request.cseq();
    PortList ports;
    {
        auto locked = co_await session->lock();
        ports = locked->ports;
    }
    std::string id;
    {
        auto locked = co_await session->lock();
        id = locked->id;
    }

    // The RAOP form: fixed headers only; the session is not changed and nothing starts.
    if (const auto transport = request.header("transport")) {
        // The Session header is the identifier with ";timeout=60" appended. The Transport header
        // echoes the request's own value with server_port set to ports[2]-ports[3].
        co_return protocol::RtspResponse::ok(cseq)
            .with_header("Transport", fmt::format("{};server_port={}-{};mode=record", *transport, ports[2], ports[3]))
            .with_header("Session", fmt::format("{};timeout=60", id))
            .with_header("Audio-Jack-Status", "connected; type=analog");
    }

    auto body = protocol::decode_plist_dictionary(request.body);
    // A body that is not a property-list dictionary fails with bad_request before the session is
    // touched.
    if (!body) co_return std::unexpected(HandlerError::bad_request());
    const bool is_mirroring = mirroring_flag(*body);
    log_setup(id, is_mirroring, *body);

    if (is_mirroring) {
        // One lock spans the reset and all three field updates, so no other request sees the
        // session half reset.
        auto locked = co_await session->lock();
        co_await reset_session_for_mirroring(*locked, receiver);
        const auto timing_port = integer_at(*body, "timingPort");
        // The reset has already cleared client_timing_port, so a value such as 70000 or -1 leaves
        // it empty, and start_timing_sync then starts nothing.
        if (timing_port && *timing_port >= 0 && *timing_port <= 65535) {
            locked->client_timing_port = static_cast<std::uint16_t>(*timing_port);
        }
        // An eiv of any length other than 16 is ignored, while a wrong-length ekey fails the whole
        // request. Both checks come after the reset, which stays in effect.
        if (const PlistData* iv = data_at(*body, "eiv"); iv != nullptr && iv->size() == 16) {
            locked->aes_iv.emplace();
            std::copy(iv->begin(), iv->end(), locked->aes_iv->begin());
        }
        if (const PlistData* ekey = data_at(*body, "ekey")) {
            auto key = unwrap_stream_key(*ekey);
            if (!key) co_return std::unexpected(key.error());
            locked->aes_key = *key;
        }
    }

    PlistArray reply_streams;
    bool mirroring_stream_seen = false;
    for (const auto* stream : requested_streams(*body)) {
        const std::int64_t type = integer_at(*stream, "type").value_or(0);
        if (type == audio_stream_type) {
            auto locked = co_await session->lock();
            locked->audio_stream = true;
        } else if (type == mirroring_stream_type) {
            mirroring_stream_seen = true;
            {
                auto locked = co_await session->lock();
                locked->mirroring_stream = true;
            }
            if (const auto connection_id = integer_at(*stream, "streamConnectionID")) {
                auto locked = co_await session->lock();
                locked->stream_connection_id = static_cast<std::uint64_t>(*connection_id);
            }
        }
        // Every dictionary stream gets a reply entry, whatever its type.
        reply_streams.emplace_back(stream_reply(type, *stream, ports));
    }

    const bool mirroring_reply = is_mirroring || mirroring_stream_seen;
    if (mirroring_reply) {
        auto locked = co_await session->lock();
        // The presentation is shown for every mirroring SETUP. For a non-mirroring SETUP with a
        // 110 stream, it is shown only while the services have not yet been started.
        if (is_mirroring || locked->sockets) {
            auto media = locked->media;
            auto show = async::run_blocking(receiver.shared().blocking, [media] { return media->show_presentation(); });
            const MediaResult shown = co_await std::move(show);
            if (!shown) {
                // The lock is released first because remove_session takes the session's lock
                // itself. The failure is logged, published as an ErrorEvent, and ends the session.
                locked.unlock();
                log::warn(rtsp_target, "could not show the presentation",
                          {log::field("error", shown.error()), log::field("session_id", id)});
                const std::string message = media_error_text(shown.error());
                receiver.shared().publish(ErrorEvent{message});
                co_await receiver.remove_session(id);
                co_return std::unexpected(HandlerError{HandlerError::Kind::Media, message});
            }
        }
        locked.unlock();

        auto taken = co_await session->lock();
        // Taking the sockets out with exchange means only the first SETUP to reach this point
        // starts the services; later ones find nullopt and skip the block.
        std::optional<MediaSockets> sockets = std::exchange(taken->sockets, std::nullopt);
        if (sockets) {
            taken->state.apply(protocol::SessionEvent::SetupCompleted);
            // Released before broadcasting, because the update takes the session's view under its
            // lock.
            taken.unlock();
            co_await broadcast_session_update(receiver.shared(), session);
            auto again = co_await session->lock();
            // The token is copied out under the lock, and the services start without the lock
            // held.
            async::CancellationToken session_token = again->session_token;
            again.unlock();
            start_session_services(receiver, session, std::move(*sockets), std::move(session_token));
        }
    }

    if (is_mirroring) {
        const auto started = co_await start_timing_sync(receiver, session);
        // A bind or port-read failure becomes an Io error after the reset and any service start
        // have already happened.
        if (!started) co_return std::unexpected(HandlerError{HandlerError::Kind::Io, io_error_text(started.error())});
    }

    std::int64_t event_port = ports[0];
    std::int64_t timing_port = ports[1];
    if (mirroring_reply) {
        auto locked = co_await session->lock();
        event_port = 0;
        // Mirroring replies report event port 0. As the timing port they report the synchroniser's
        // socket port, falling back to ports[7] when none is recorded, as with a timing port of 0.
        timing_port = locked->timing_local_port.value_or(ports[7]);
    }
    const PlistDictionary reply_body{
        {"streams", std::move(reply_streams)}, {"eventPort", event_port}, {"timingPort", timing_port}};
    auto encoded = protocol::encode_binary_plist(reply_body);
    // A failure to encode the reply is reported as bad_request.
    if (!encoded) co_return std::unexpected(HandlerError::bad_request());

    auto reply = protocol::RtspResponse::ok(cseq)
                     .with_header("Session", id)
                     .with_body("application/x-apple-binary-plist", std::move(*encoded));
    if (mirroring_reply) reply = std::move(reply).with_header("Audio-Jack-Status", "connected; type=digital");
    // Broadcast for every AirPlay-form SETUP that gets this far, even when no session field
    // changed.
    co_await broadcast_session_update(receiver.shared(), session);
    co_return reply;
}

}  // namespace kestrovane::receiver
