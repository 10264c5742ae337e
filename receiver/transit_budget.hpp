#pragma once
// The receiver-wide bound on request bodies and mirroring payloads in transit. A connection whose
// next request or packet is larger than it may buffer freely holds room for the whole of it before
// it reads on; while the budget is spent it does not read, and its sender waits under TCP's flow
// control. Nothing is refused and nothing is lost. The room is held on behalf of the peer's
// address: one that holds room already gets more only within half the budget, so a peer with many
// connections that trickle their bodies cannot keep every other sender waiting. A peer that stops
// sending while room is held for it is cut by the connection's stall watch.

#include "core/async/byte_budget.hpp"
#include "receiver/control_limits.hpp"
#include "receiver/stall_watch.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrovane::receiver {

// What every connection may buffer without asking: as much as a request's header block may take,
// so ordinary requests and most video frames never wait behind large ones.
inline constexpr std::uint64_t unbudgeted_transit_bytes = control_max_header_bytes;
// The most that one request holds: the largest header block and body the control server takes,
// in every copy (a mirroring payload, held once, takes less).
inline constexpr std::uint64_t largest_transit_hold =
    control_request_copies * (control_max_header_bytes + control_max_body_bytes);
// Room for two of the largest requests, so that one peer's half leaves room for anyone else's
// largest, or for dozens of large video frames at once: many times what real senders need, while
// a flood of large bodies stays far from exhausting the machine.
inline constexpr std::size_t default_transit_budget_bytes = 2 * largest_transit_hold;
// Far longer than any pause of a working sender on a local network.
inline constexpr std::chrono::milliseconds default_transit_stall_limit = std::chrono::seconds(10);

// One connection's hold on the budget, for the request or packet now arriving.
class TransitHold {
public:
    // `copies`: how many times the connection holds those bytes at its peak. `stream`, `watch`
    // and `awaited` (what its sender is waited for while room is held, e.g. "request body")
    // outlive the hold, which keeps only references, as every connection has one.
    TransitHold(async::ByteBudget& budget, unsigned copies, asio::ip::tcp::socket& stream, StallWatch& watch,
                std::string_view awaited);

    // Holds room for `arriving` bytes (times the copies) when they are more than may be buffered
    // freely, else none; waits for its turn while the budget or the peer's share of it is spent.
    // The room held for what came before is given back first: its bytes are gone by now.
    asio::awaitable<void> cover(std::uint64_t arriving);

    // The bytes covered are gone (handled and dropped): their room serves others at once, not
    // only when the connection comes round to its next request.
    void release();

    // Kept while the connection waits for its sender's bytes. Only that time counts towards the
    // stall limit, and only while room is held: the time spent waiting for room, or on what was
    // read, is the receiver's, not the sender's.
    [[nodiscard]] StallWatch::Wait awaiting_bytes();

private:
    async::ByteBudget& budget_;
    const unsigned copies_;
    asio::ip::tcp::socket& stream_;
    StallWatch& watch_;
    const std::string_view awaited_;
    std::uint64_t covered_ = 0;
    async::ByteBudget::Reservation reservation_;
};

}  // namespace kestrovane::receiver
