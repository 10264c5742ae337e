#pragma once
// Receiver sessions: one record per sender, behind its own asynchronous lock, and the table that
// finds them by identifier and by client address.
//
// Lock order: a session's lock may be held while the table's lock is taken (only removal does
// so); nothing takes a session's lock while holding the table's.

#include "core/async/async_mutex.hpp"
#include "core/async/cancellation_token.hpp"
#include "core/protocol/session_state.hpp"
#include "receiver/connection_context.hpp"
#include "receiver/events.hpp"
#include "receiver/media_backend.hpp"
#include "receiver/media_sockets.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovane::receiver {

struct ReceiverShared;

inline constexpr std::string_view default_display_name = "iPhone or iPad";

struct ReceiverSession {
    std::string id;  // UUID version 4, lower-case hyphenated; never changes
    std::string display_name;
    asio::ip::tcp::endpoint peer;  // the control connection that created or last reused the session
    PortList ports{};              // outlives `sockets`, which move into the session's tasks
    std::optional<MediaSockets> sockets;
    std::optional<std::uint64_t> stream_connection_id;
    std::optional<std::uint16_t> client_timing_port;
    std::optional<std::uint16_t> timing_local_port;
    std::optional<std::array<std::uint8_t, 16>> aes_key;
    std::optional<std::array<std::uint8_t, 16>> aes_iv;
    protocol::SessionState state;
    bool audio_stream = false;
    bool mirroring_stream = false;
    double volume = 0.0;
    std::shared_ptr<NativeMediaSession> media;
    async::CancellationToken session_token;  // a root of its own, not derived from the receiver's
    async::CancellationToken stream_token;   // child of session_token
    std::optional<async::CancellationToken> timing_token;
};

using SessionHandle = std::shared_ptr<async::Locked<ReceiverSession>>;

struct SessionMaps {
    std::unordered_map<std::string, SessionHandle> by_id;
    std::unordered_map<asio::ip::address, std::string> by_client;  // addresses as accepted, without a scope
};

using SessionTable = async::Locked<SessionMaps>;

// The view of a locked session. An IPv4-mapped address keeps its IPv6 form.
SessionView session_view(const ReceiverSession& session);

// The session under this identifier (exact comparison), or null.
asio::awaitable<SessionHandle> find_session(ReceiverShared& shared, std::string id);

// Removes the session: cancels its tokens, closes its media session, publishes sessionRemoved.
// False when no session was removed by this call.
asio::awaitable<bool> remove_session(ReceiverShared& shared, std::string id);

// Publishes sessionUpdated with the session's current view.
asio::awaitable<void> broadcast_session_update(ReceiverShared& shared, SessionHandle session);

// Every session's view: handles taken under the table's lock, each view a moment later.
asio::awaitable<std::vector<SessionView>> list_sessions(ReceiverShared& shared);

// What session creation takes from the configuration, read once per request.
struct SessionLimits {
    std::optional<std::uint64_t> max_sessions;
    bool wall_mode = false;
};

struct ClientSession {
    SessionHandle handle;  // null when the limit is reached or the media sockets cannot be reserved
    bool created = false;  // made by this call, not the client's existing session
};

// The session of the connection's client address, or a new one within the limit. The table's
// lock is held throughout.
asio::awaitable<ClientSession> find_or_create_session(ReceiverShared& shared, const ConnectionContext& context,
                                                      std::optional<std::string> client_name, SessionLimits limits);

}  // namespace kestrovane::receiver
