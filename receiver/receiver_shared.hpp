#pragma once
// The part of the receiver that request handling and the session tasks reach.

#include "core/async/broadcast_channel.hpp"
#include "receiver/events.hpp"
#include "receiver/media_backend.hpp"
#include "receiver/session.hpp"
#include "receiver/transit_budget.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrovane::receiver {

struct ReceiverShared {
    ReceiverShared(std::shared_ptr<NativeMediaFactory> media_factory,
                   async::BroadcastChannel<ReceiverEvent>::Sender event_sender, asio::any_io_executor runtime,
                   asio::thread_pool::executor_type blocking_pool, std::vector<std::uint16_t> port_blocks,
                   std::size_t transit_bytes = default_transit_budget_bytes,
                   std::chrono::milliseconds transit_stall = default_transit_stall_limit)
        : media(std::move(media_factory)),
          events(std::move(event_sender)),
          executor(std::move(runtime)),
          blocking(std::move(blocking_pool)),
          media_port_blocks(std::move(port_blocks)),
          transit(transit_bytes),
          transit_stall_limit(transit_stall) {}

    std::shared_ptr<NativeMediaFactory> media;
    async::BroadcastChannel<ReceiverEvent>::Sender events;
    SessionTable sessions;
    asio::any_io_executor executor;             // the runtime's workers: sockets and control
    asio::thread_pool::executor_type blocking;  // media backend calls, which may block for seconds
    std::vector<std::uint16_t> media_port_blocks;
    async::ByteBudget transit;  // request bodies and mirroring payloads in transit, all connections together
    // How long a connection that holds room may wait for its sender's next byte.
    std::chrono::milliseconds transit_stall_limit;

    // A send with no subscriber is dropped.
    void publish(ReceiverEvent event) const { events.send(std::move(event)); }
};

}  // namespace kestrovane::receiver
