/*
 * Turns one decoded RTSP request of a control connection into a reply. handle_request logs the
 * request and takes a sender name. It then resolves the session from the Session header or the
 * connection's remembered id, or creates one on SETUP. Next it tries answer_at_once and, only when
 * that defers, answer_with_session, which reaches the per-method handlers. Session fields change
 * under the session's lock, and that lock is released before broadcast_session_update, which locks
 * it again. Handler errors become error replies, and a TEARDOWN that ends its session hands the id
 * back so the caller removes it after writing the reply.
 */
#include "receiver/request_dispatch.hpp"

#include "core/log.hpp"
#include "core/protocol/plist.hpp"
#include "core/protocol/sdp.hpp"
#include "core/text.hpp"
#include "receiver/control_server.hpp"
#include "receiver/device_info.hpp"
#include "receiver/setup.hpp"
#include "receiver/sockets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <cmath>
#include <limits>

namespace kestrovane::receiver {
namespace {

using protocol::Method;
using protocol::RtspRequest;
using protocol::RtspResponse;
using Answer = std::expected<HandledRequest, HandlerError>;

constexpr std::string_view rtsp_target = "kestrovane_receiver::rtsp";
constexpr std::string_view public_methods =
    "OPTIONS, ANNOUNCE, SETUP, RECORD, FLUSH, TEARDOWN, GET_PARAMETER, SET_PARAMETER";
// Values of a stream's "type" in a TEARDOWN body, as read by read_stream_types: the first stops
// the audio stream, the second the mirroring stream.
constexpr std::int64_t audio_stream_type = 96;
constexpr std::int64_t mirroring_stream_type = 110;

// The bytes are copied as they are, without UTF-8 checking; callers that need text pass the result
// through utf8_lossy.
std::string body_text(const RtspRequest& request) {
    return std::string(reinterpret_cast<const char*>(request.body.data()), request.body.size());
}

bool target_ends_with(const RtspRequest& request, std::string_view suffix) { return request.target.ends_with(suffix); }

// Nothing for a body that does not decode as a property-list dictionary, so callers treat a
// missing or foreign body as having no keys.
std::optional<protocol::PlistDictionary> body_dictionary(std::span<const std::uint8_t> body) {
    auto dictionary = protocol::decode_plist_dictionary(body);
    if (!dictionary) return std::nullopt;
    return std::move(*dictionary);
}

// A decimal floating-point number as the sender writes it: an optional sign, then digits with an
// optional fraction and exponent, or inf, infinity or nan in any letter case.
std::optional<double> parse_decimal(std::string_view text) {
    // The sign is taken off first so the inf/nan checks and the digit scan see only the magnitude;
    // "-inf" gives negative infinity and "+5" gives 5.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const std::string lower = text::ascii_lower(text);
    double value;
    if (lower == "inf" || lower == "infinity") {
        value = std::numeric_limits<double>::infinity();
    } else if (lower == "nan") {
        value = std::numeric_limits<double>::quiet_NaN();
    } else {
        std::size_t pos = 0;
        // Advances pos over a run of ASCII digits and returns how many it passed, so callers can
        // both move on and test for at least one digit.
        const auto digits = [&] {
            const std::size_t start = pos;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
            return pos - start;
        };
        // Digits before and after the point count together, so ".5" and "5." pass while "." and an
        // empty text return nothing.
        std::size_t mantissa = digits();
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            mantissa += digits();
        }
        if (mantissa == 0) return std::nullopt;
        // An exponent marker needs at least one digit after its optional sign: "1e" and "1e+"
        // fail, "1e-3" passes.
        if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
            ++pos;
            if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
            if (digits() == 0) return std::nullopt;
        }
        // Anything left over, such as "0x10" or "1.5dB", rejects the whole text rather than
        // reading a prefix.
        if (pos != text.size()) return std::nullopt;
        // strtod reads what is too large as infinity and what is too small as zero; the C
        // locale keeps the point the decimal separator whatever the user's locale says.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        // strtod_l needs a terminated string, and text is a view that may have none.
        const std::string digits_text(text);
        value = ::strtod_l(digits_text.c_str(), nullptr, c_locale);
    }
    // The sign removed at the start is applied to the result, so "-0" yields negative zero.
    return negative ? -value : value;
}

// Finite values get six decimals, so -20.5 becomes "-20.500000"; NaN and the infinities get fixed
// spellings.
std::string format_volume(double volume) {
    if (std::isnan(volume)) return "NaN";
    if (std::isinf(volume)) return volume < 0 ? "-inf" : "inf";
    return fmt::format("{:.6f}", volume);
}

// Lines split at line feeds, a carriage return ending a line removed, no empty piece after a
// final line feed.
std::vector<std::string_view> body_lines(std::string_view text) {
    // For "a\r\n\nb" the loop gives "a", "" and "b"; an empty text gives no lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Reads the id under the session's lock, for callers that need nothing else from the session.
asio::awaitable<std::string> id_of(SessionHandle session) {
    auto locked = co_await session->lock();
    co_return locked->id;
}

// Outcome of resolve_session: no session and not unavailable means the request simply has none,
// while unavailable means a SETUP could not get one and must be answered 503.
struct Resolved {
    SessionHandle session;
    bool unavailable = false;
    bool created = false;  // by this request's SETUP
};

asio::awaitable<Resolved> resolve_session(const Receiver& receiver, ConnectionContext& context,
                                          const RtspRequest& request, const std::optional<std::string>& client_name) {
    ReceiverShared& shared = receiver.shared();
    // The Session header may carry parameters after a semicolon, so "ABC; timeout=60" gives the id
    // "ABC"; a header naming a known session also becomes the connection's remembered id.
    if (const auto header = request.header("session")) {
        const std::string id(text::trim_white_space(header->substr(0, header->find(';'))));
        SessionHandle found = co_await find_session(shared, id);
        if (found) {
            context.session_id = id;
            co_return Resolved{found};
        }
    }
    // A header naming no known session, or no header at all, falls back to the id this connection
    // used before.
    if (context.session_id) {
        SessionHandle found = co_await find_session(shared, *context.session_id);
        if (found) co_return Resolved{found};
    }
    // Only SETUP may create a session; any other method goes on with none.
    if (request.method.kind() != Method::Kind::Setup) co_return Resolved{};

    const ReceiverConfig config = receiver.config();
    ClientSession found =
        co_await find_or_create_session(shared, context, client_name, SessionLimits{config.max_sessions, config.wall_mode});
    // An empty handle from find_or_create_session, because the session limit is reached or media
    // sockets could not be reserved, makes handle_request answer 503.
    if (!found.handle) co_return Resolved{nullptr, true};
    // Remembered so that later requests on this connection without a Session header reach the same
    // session.
    context.session_id = co_await id_of(found.handle);
    co_return Resolved{found.handle, false, found.created};
}

Answer handle_announce(RtspResponse reply, const RtspRequest& request) {
    const std::string body = body_text(request);
    // Only a body that is valid UTF-8 and fails to parse as a session description is refused; a
    // body that is not UTF-8 is accepted without a check.
    if (text::is_valid_utf8(body) && !protocol::SessionDescription::parse(body)) {
        return std::unexpected(HandlerError::bad_request());
    }
    return HandledRequest{std::move(reply).with_header("Audio-Jack-Status", "connected; type=analog"), std::nullopt};
}

// A body listing no stream types tears down the whole session, and its id goes back for removal
// after the reply. Otherwise only the listed streams stop, and the id goes back only if that moves
// the session's state to Closed.
asio::awaitable<Answer> handle_teardown(const Receiver& receiver, RtspResponse reply, const RtspRequest& request,
                                        SessionHandle session) {
    auto locked = co_await session->lock();
    const std::string id = locked->id;
    reply = std::move(reply).with_header("Session", id);
    const auto types = read_stream_types(request.body);
    if (types.empty()) co_return HandledRequest{std::move(reply), id};

    if (std::ranges::find(types, audio_stream_type) != types.end()) {
        locked->audio_stream = false;
        locked->state.apply(protocol::SessionEvent::AudioStopped);
    }
    if (std::ranges::find(types, mirroring_stream_type) != types.end()) {
        locked->mirroring_stream = false;
        locked->state.apply(protocol::SessionEvent::MirroringStopped);
    }
    const bool closed = locked->state.phase == protocol::SessionPhase::Closed;
    // Released before broadcast_session_update, which locks the same session again.
    locked.unlock();
    co_await broadcast_session_update(receiver.shared(), session);
    co_return HandledRequest{std::move(reply), closed ? std::optional(id) : std::nullopt};
}

asio::awaitable<Answer> handle_get_parameter(RtspResponse reply, const RtspRequest& request, SessionHandle session) {
    const std::string body = text::utf8_lossy(body_text(request));
    // Only a body that is exactly "volume" after trimming gets a value, such as "volume:
    // -15.000000\r\n"; any other body gets an empty success reply.
    if (text::trim_white_space(body) == "volume") {
        auto locked = co_await session->lock();
        const double volume = locked->volume;
        locked.unlock();
        const std::string text = "volume: " + format_volume(volume) + "\r\n";
        co_return HandledRequest{std::move(reply).with_body("text/parameters", {text.begin(), text.end()}), std::nullopt};
    }
    co_return HandledRequest{std::move(reply), std::nullopt};
}

asio::awaitable<Answer> handle_set_parameter(const Receiver& receiver, RtspResponse reply, const RtspRequest& request,
                                             SessionHandle session) {
    const std::string body = text::utf8_lossy(body_text(request));
    // Each "volume: <number>" line is applied in turn, so with two such lines the last one stays.
    // Lines with no colon, another key or an unreadable number are skipped. For example "volume:
    // -30" stores -30 and passes -30 to the media backend.
    for (const std::string_view line : body_lines(body)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (text::trim_white_space(line.substr(0, colon)) != "volume") continue;
        const auto volume = parse_decimal(text::trim_white_space(line.substr(colon + 1)));
        if (!volume) continue;
        auto locked = co_await session->lock();
        locked->volume = *volume;
        // The media pointer is copied out so that the session lock is not held while the backend
        // call runs on the blocking pool.
        auto media = locked->media;
        locked.unlock();
        const double decibels = *volume;
        auto set_volume = async::run_blocking(receiver.shared().blocking, [media, decibels] { return media->set_volume(decibels); });
        co_await std::move(set_volume);  // a failing media call leaves the stored volume set
    }
    // The Session header and the update event are sent even when the body held no volume line.
    const std::string id = co_await id_of(session);
    reply = std::move(reply).with_header("Session", id);
    co_await broadcast_session_update(receiver.shared(), session);
    co_return HandledRequest{std::move(reply), std::nullopt};
}

// Only logs the mode: "Some(x)" for a string "audioMode" value x, otherwise "None".
void handle_audio_mode(std::span<const std::uint8_t> body) {
    std::string mode = "None";
    if (const auto dictionary = body_dictionary(body)) {
        if (const auto* value = dictionary->find("audioMode")) {
            if (const auto* text = value->get_if<std::string>()) mode = fmt::format("Some({})", *text);
        }
    }
    log::debug(rtsp_target, "AirPlay audio mode changed", {log::field("mode", mode)});
}

// Targets are matched by suffix, so any path before it is accepted; unknown targets get not_found.
Answer handle_post(const Receiver& receiver, RtspResponse reply, const RtspRequest& request) {
    if (target_ends_with(request, "/pair-setup")) {
        // The reply body is the raw bytes of the receiver identity's public key.
        const auto& key = receiver.identity().public_key();
        return HandledRequest{std::move(reply).with_body("application/octet-stream", {key.begin(), key.end()}),
                              std::nullopt};
    }
    if (target_ends_with(request, "/feedback")) return HandledRequest{std::move(reply), std::nullopt};
    if (target_ends_with(request, "/audioMode")) {
        handle_audio_mode(request.body);
        return HandledRequest{std::move(reply), std::nullopt};
    }
    if (target_ends_with(request, "/command")) {
        log::debug(rtsp_target, "AirPlay command acknowledged", {log::field("body_bytes", request.body.size())});
        return HandledRequest{std::move(reply), std::nullopt};
    }
    return std::unexpected(HandlerError::not_found());
}

Answer handle_get(const Receiver& receiver, RtspResponse reply, const RtspRequest& request) {
    if (!target_ends_with(request, "/info")) return std::unexpected(HandlerError::not_found());
    // A failure while building the info property list is passed on as this handler's error.
    auto body = build_info_plist(receiver);
    if (!body) return std::unexpected(body.error());
    return HandledRequest{std::move(reply).with_body("application/x-apple-binary-plist", std::move(*body)), std::nullopt};
}

// The answer when nothing has to be waited for: the methods that use no session, and the others
// when the request has none. Nothing when the answer needs the session.
std::optional<Answer> answer_at_once(const Receiver& receiver, const RtspRequest& request, bool has_session,
                                     RtspResponse& reply) {
    // Methods that need a session return nothing when one is present, which sends handle_request
    // on to answer_with_session. Without a session they get a bare success reply, and RECORD also
    // gets its latency header.
    switch (request.method.kind()) {
        case Method::Kind::Options:
            return HandledRequest{std::move(reply).with_header("Public", public_methods), std::nullopt};
        case Method::Kind::Announce:
            return handle_announce(std::move(reply), request);
        case Method::Kind::Get:
            return handle_get(receiver, std::move(reply), request);
        case Method::Kind::Post:
            return handle_post(receiver, std::move(reply), request);
        case Method::Kind::Pause:
        case Method::Kind::Other:
            return std::unexpected(HandlerError::not_implemented());
        case Method::Kind::Record:
            if (has_session) return std::nullopt;
            return HandledRequest{std::move(reply).with_header("Audio-Latency", "2205"), std::nullopt};
        case Method::Kind::Flush:
        case Method::Kind::Teardown:
        case Method::Kind::GetParameter:
        case Method::Kind::SetParameter:
            if (has_session) return std::nullopt;
            return HandledRequest{std::move(reply), std::nullopt};
        case Method::Kind::Setup:  // always has a session by now
            return std::nullopt;
    }
    // Reached only for a method kind outside the listed cases.
    return std::unexpected(HandlerError::not_implemented());
}

// The answer of a method that uses the request's session.
asio::awaitable<Answer> answer_with_session(const Receiver& receiver, ConnectionContext& context,
                                            const RtspRequest& request, SessionHandle session, RtspResponse reply) {
    switch (request.method.kind()) {
        case Method::Kind::Setup: {
            // handle_setup builds the whole reply itself, so the prepared reply is not used for
            // SETUP.
            auto setup = co_await handle_setup(receiver, context, request, session);
            if (!setup) co_return std::unexpected(setup.error());
            co_return HandledRequest{std::move(*setup), std::nullopt};
        }
        case Method::Kind::Record: {
            const std::string id = co_await id_of(session);
            co_return HandledRequest{std::move(reply).with_header("Audio-Latency", "2205").with_header("Session", id),
                                     std::nullopt};
        }
        case Method::Kind::Flush: {
            const std::string id = co_await id_of(session);
            co_return HandledRequest{std::move(reply).with_header("Session", id), std::nullopt};
        }
        case Method::Kind::Teardown:
            co_return co_await handle_teardown(receiver, std::move(reply), request, session);
        case Method::Kind::GetParameter:
            co_return co_await handle_get_parameter(std::move(reply), request, session);
        case Method::Kind::SetParameter:
            co_return co_await handle_set_parameter(receiver, std::move(reply), request, session);
        default:
            break;
    }
    co_return std::unexpected(HandlerError::not_implemented());  // answered at once instead
}

}  // namespace

// Header names are tried in this fixed order, and the first with a non-blank value wins. Only when
// none has one is the body decoded, and its keys are then tried in order too. For example, a blank
// x-apple-device-name and a client-name of "Phone" give "Phone".
std::optional<std::string> client_names(const RtspRequest& request) {
    for (const std::string_view name : {"x-apple-device-name", "x-apple-client-name", "device-name", "client-name"}) {
        if (const auto value = request.header(name)) {
            const auto trimmed = text::trim_white_space(*value);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    const auto dictionary = body_dictionary(request.body);
    if (!dictionary) return std::nullopt;
    for (const std::string_view key : {"name", "deviceName", "clientName"}) {
        const auto* value = dictionary->find(key);
        const auto* text = value ? value->get_if<std::string>() : nullptr;
        if (text == nullptr) continue;
        const auto trimmed = text::trim_white_space(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::vector<std::int64_t> read_stream_types(std::span<const std::uint8_t> body) {
    std::vector<std::int64_t> types;
    const auto dictionary = body_dictionary(body);
    const auto* streams = dictionary ? dictionary->find("streams") : nullptr;
    const auto* array = streams ? streams->get_if<protocol::PlistArray>() : nullptr;
    if (array == nullptr) return types;
    // Elements that are not dictionaries, that lack an integer "type", or whose integer gives no
    // 64-bit value are skipped. So streams [{type: 96}, "x", {type: 110}] give [96, 110].
    for (const auto& element : *array) {
        const auto* stream = element.get_if<protocol::PlistDictionary>();
        const auto* type = stream ? stream->find("type") : nullptr;
        const auto* integer = type ? type->get_if<protocol::PlistInteger>() : nullptr;
        if (integer && integer->to_i64()) types.push_back(*integer->to_i64());
    }
    return types;
}

// The receiver is taken by value so that the coroutine frame keeps its own handle across
// suspensions.
asio::awaitable<HandledRequest> handle_request(Receiver receiver, ConnectionContext& context, RtspRequest request) {
    const auto cseq = request.cseq();
    const std::string peer = endpoint_text(context.peer);
    const std::string method(request.method.as_str());
    // The optional CSeq is logged as "Some(n)" or "None".
    const std::string cseq_text = cseq ? fmt::format("Some({})", *cseq) : "None";
    log::info(rtsp_target, "RTSP request",
              {log::field("peer", peer), log::field("method", method), log::field("target", request.target),
               log::field("cseq", cseq_text), log::field("body_bytes", request.body.size())});

    const auto client_name = client_names(request);
    // Only a named or remembered session, or a SETUP, has a session to look for.
    const bool looks_for_session =
        context.session_id || request.header("session") || request.method.kind() == Method::Kind::Setup;
    Resolved resolved;
    // resolve_session may store the found or created id in context.session_id for later requests
    // on this connection.
    if (looks_for_session) resolved = co_await resolve_session(receiver, context, request, client_name);
    if (resolved.unavailable) {
        co_return HandledRequest{build_error_reply(cseq, 503, "Service Unavailable"), std::nullopt};
    }
    SessionHandle session = resolved.session;
    // A name sent with any request that has a session renames that session; the lock is released
    // before the update is broadcast.
    if (session && client_name) {
        auto locked = co_await session->lock();
        locked->display_name = *client_name;
        locked.unlock();
        co_await broadcast_session_update(receiver.shared(), session);
    }

    RtspResponse reply = RtspResponse::ok(cseq);
    // answer_at_once moves the reply only when it returns an answer, so when it returns nothing
    // the reply is still intact for answer_with_session.
    std::optional<Answer> answered = answer_at_once(receiver, request, session != nullptr, reply);
    if (!answered) answered = co_await answer_with_session(receiver, context, request, session, std::move(reply));
    HandledRequest handled;
    if (answered->has_value()) {
        handled = std::move(**answered);
    } else {
        const HandlerError& error = answered->error();
        log::warn(rtsp_target, "request failed",
                  {log::field("method", method), log::field("target", request.target), log::field("error", error.text())});
        // The handler error's own status and reason become the reply's status line, and the CSeq
        // is kept so the sender can match the reply to its request.
        handled = HandledRequest{build_error_reply(cseq, error.status(), error.reason()), std::nullopt};
        // A refused SETUP tells the sender no session identifier, so a session it made itself
        // would only hold its media sockets until that address came back: it goes again. A
        // session the sender already had stays.
        if (resolved.created) co_await receiver.remove_session(co_await id_of(session));
    }
    log::info(rtsp_target, "RTSP response",
              {log::field("peer", peer), log::field("method", method), log::field("target", request.target),
               log::field("cseq", cseq_text), log::field("status", handled.response.status),
               log::field("response_bytes", handled.response.body.size())});
    co_return handled;
}

}  // namespace kestrovane::receiver
