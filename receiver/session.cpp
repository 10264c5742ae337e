/*
 * Keeps the receiver's session table, indexed both by session id and by client IP, along with the
 * per-session operations built on it. Sessions are reused per client address.
 * find_or_create_session returns the session already recorded for a peer's IP, or else reserves
 * media sockets, creates a media backend session on the blocking pool and records it under a fresh
 * UUID. find_or_create_session and list_sessions release the table lock before locking a session,
 * while remove_session takes the table lock while already holding the session's. Creation and
 * removal are published as events only after the locks are released.
 */
#include "receiver/session.hpp"

#include "core/async/runtime.hpp"
#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "receiver/receiver_shared.hpp"

namespace kestrovane::receiver {
namespace {

constexpr std::string_view session_target = "kestrovane_receiver::session";

// The sender's IP address without port, and without the interface of a link-local IPv6 peer:
// the same sender reached over another interface is the same client.
asio::ip::address client_ip(const asio::ip::tcp::endpoint& peer) {
    if (!peer.address().is_v6()) return peer.address();
    asio::ip::address_v6 address = peer.address().to_v6();
    address.scope_id(0);
    return address;
}

}  // namespace

// The client field is the peer's address without port or IPv6 scope, the same key the table uses
// per client.
SessionView session_view(const ReceiverSession& session) {
    return SessionView{session.id, session.display_name, client_ip(session.peer).to_string(), session.state.phase,
                       session.state.audio_active};
}

// Null when no session has this id.
asio::awaitable<SessionHandle> find_session(ReceiverShared& shared, std::string id) {
    auto table = co_await shared.sessions.lock();
    const auto found = table->by_id.find(id);
    co_return found == table->by_id.end() ? nullptr : found->second;
}

asio::awaitable<bool> remove_session(ReceiverShared& shared, std::string id) {
    SessionHandle handle = co_await find_session(shared, id);
    if (!handle) co_return false;

    // The session lock is taken before the table lock and held until the media is closed, so
    // anyone waiting on this session resumes only after teardown.
    auto session = co_await handle->lock();
    {
        auto table = co_await shared.sessions.lock();
        if (table->by_id.erase(id) == 0) co_return false;  // another removal got there first
        table->by_client.erase(client_ip(session->peer));
    }
    // Cancelling the session token also reaches stream_token, which was made as its child; the
    // timing token is cancelled separately when present.
    session->session_token.cancel();
    if (session->timing_token) session->timing_token->cancel();
    auto media = session->media;
    auto close = async::run_blocking(shared.blocking, [media] { media->close(); });
    co_await std::move(close);
    session.unlock();

    // Published only after the session lock is released.
    shared.publish(SessionRemoved{id});
    co_return true;
}

asio::awaitable<void> broadcast_session_update(ReceiverShared& shared, SessionHandle handle) {
    auto session = co_await handle->lock();
    SessionView view = session_view(*session);
    session.unlock();
    shared.publish(SessionUpdated{std::move(view)});
}

asio::awaitable<std::vector<SessionView>> list_sessions(ReceiverShared& shared) {
    // Handles are copied under the table lock, and each session is locked only after the table
    // lock is released, so building views never holds both locks.
    std::vector<SessionHandle> handles;
    {
        auto table = co_await shared.sessions.lock();
        handles.reserve(table->by_id.size());
        for (const auto& [id, handle] : table->by_id) handles.push_back(handle);
    }
    std::vector<SessionView> views;
    views.reserve(handles.size());
    for (const auto& handle : handles) {
        auto session = co_await handle->lock();
        views.push_back(session_view(*session));
    }
    co_return views;
}

asio::awaitable<ClientSession> find_or_create_session(ReceiverShared& shared, const ConnectionContext& context,
                                                      std::optional<std::string> client_name, SessionLimits limits) {
    auto table = co_await shared.sessions.lock();

    // A recorded IP whose id is no longer in by_id falls through to creating a new session.
    const auto client = table->by_client.find(client_ip(context.peer));
    if (client != table->by_client.end()) {
        const auto existing = table->by_id.find(client->second);
        if (existing != table->by_id.end()) {
            SessionHandle handle = existing->second;
            // Released before waiting on the session lock, since remove_session takes these two
            // locks in the other order.
            table.unlock();
            auto session = co_await handle->lock();
            // The peer is updated because the same client may come back from another port; no
            // update event is sent for a reused session.
            session->peer = context.peer;
            if (client_name) session->display_name = *client_name;
            co_return ClientSession{handle, false};
        }
    }

    // There is no limit when max_sessions is empty, and a limit of 2 refuses a third session. The
    // table lock stays held through socket reservation and media creation, so two concurrent
    // SETUPs cannot both pass this check.
    if (limits.max_sessions && table->by_id.size() >= *limits.max_sessions) co_return ClientSession{};

    auto sockets = reserve_media_sockets(shared.executor, shared.media_port_blocks);
    if (!sockets) {
        log::warn(session_target, "could not reserve media sockets", {log::field("error", io_error_text(sockets.error()))});
        co_return ClientSession{};
    }

    // The fresh UUID serves as both the media session's id and the table key; without a client
    // name the default display name is used.
    NativeSessionConfig media_config{uuid::v4_hyphenated(), client_name.value_or(std::string(default_display_name)),
                                     limits.wall_mode};
    auto factory = shared.media;
    auto create = async::run_blocking(shared.blocking, [factory, media_config] { return factory->create(media_config); });
    std::shared_ptr<NativeMediaSession> media = co_await std::move(create);

    ReceiverSession session;
    session.id = media_config.id;
    session.display_name = media_config.name;
    session.peer = context.peer;
    session.ports = sockets->ports;
    session.sockets = std::move(*sockets);
    session.media = std::move(media);
    // Made a child of the session token, so removing the session also cancels the stream work.
    session.stream_token = session.session_token.child();
    auto handle = std::make_shared<async::Locked<ReceiverSession>>(std::move(session));
    // insert_or_assign points the IP at the new id, replacing any stale entry left behind from the
    // lookup above.
    table->by_client.insert_or_assign(client_ip(context.peer), media_config.id);
    table->by_id.insert_or_assign(media_config.id, handle);
    table.unlock();

    co_await broadcast_session_update(shared, handle);
    co_return ClientSession{handle, true};
}

}  // namespace kestrovane::receiver
