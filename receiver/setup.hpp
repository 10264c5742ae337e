#pragma once
// SETUP of a session that request dispatch has found or created. The RAOP form (a Transport
// header) is answered with fixed headers and changes nothing; the AirPlay form carries a
// property-list dictionary: the stream key material, the sender's timing port and the streams it
// will send, and is answered with the ports to use. Along the way SETUP resets the session for
// screen mirroring, shows the presentation, starts the session's services once and restarts the
// timing exchange.

#include "core/protocol/plist.hpp"
#include "core/protocol/rtsp.hpp"
#include "receiver/connection_context.hpp"
#include "receiver/errors.hpp"
#include "receiver/receiver.hpp"
#include "receiver/session.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>

namespace kestrovane::receiver {

asio::awaitable<std::expected<protocol::RtspResponse, HandlerError>> handle_setup(Receiver receiver,
                                                                                 ConnectionContext& context,
                                                                                 const protocol::RtspRequest& request,
                                                                                 SessionHandle session);

// Ends the session's mirroring connections and timing exchange, clears its key material and
// stream fields and closes its media session (the next showing creates it again). The listeners,
// the audio receiver and the ports stay. Called with the session locked; the close runs on the
// blocking pool.
asio::awaitable<void> reset_session_for_mirroring(ReceiverSession& session, const Receiver& receiver);

// The stream key from SETUP's `ekey`: senders of this receiver hand the 16-byte AES key itself;
// any other length is refused.
std::expected<std::array<std::uint8_t, 16>, HandlerError> unwrap_stream_key(std::span<const std::uint8_t> ekey);

// One INFO event "AirPlay SETUP" describing the request, before anything in the session changes.
void log_setup(const std::string& session_id, bool is_mirroring, const protocol::PlistDictionary& request);

}  // namespace kestrovane::receiver
