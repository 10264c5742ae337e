#pragma once
// How a session's socket task tells its own cancellation from a failure of its socket.

#include "core/async/cancellation_token.hpp"

#include <asio/error.hpp>

#include <system_error>

namespace kestrovane::receiver {

// A wait that ends with operation_aborted was ended by the task's cancellation: the session's
// driver may abort a task a moment before the task's own token reads as cancelled.
inline bool ended_by_cancellation(const async::CancellationToken& token, const std::error_code& error) {
    return token.is_cancelled() || error == asio::error::operation_aborted;
}

}  // namespace kestrovane::receiver
