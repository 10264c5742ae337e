#pragma once
// SETUP of a session that request dispatch has found or created.

#include "core/protocol/rtsp.hpp"
#include "receiver/connection_context.hpp"
#include "receiver/errors.hpp"
#include "receiver/receiver.hpp"
#include "receiver/session.hpp"

#include <asio/awaitable.hpp>

#include <expected>

namespace kestrovane::receiver {

asio::awaitable<std::expected<protocol::RtspResponse, HandlerError>> handle_setup(Receiver receiver,
                                                                                 ConnectionContext& context,
                                                                                 const protocol::RtspRequest& request,
                                                                                 SessionHandle session);

}  // namespace kestrovane::receiver
