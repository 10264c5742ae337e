#pragma once
// The receiver-wide bound on request bodies and mirroring payloads in transit. A connection whose
// next request or packet is larger than it may buffer freely holds room for the whole of it before
// it reads on; while the budget is spent it does not read, and its sender waits under TCP's flow
// control. Nothing is refused and nothing is lost.

#include "core/async/byte_budget.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>

namespace kestrovane::receiver {

// What every connection may buffer without asking: as much as a request's header block may take,
// so ordinary requests and most video frames never wait behind large ones.
inline constexpr std::uint64_t unbudgeted_transit_bytes = 65536;
// Room for the largest body (held twice) or for dozens of large video frames at once, many times
// what real senders need, while a flood of large bodies stays far from exhausting the machine.
inline constexpr std::size_t default_transit_budget_bytes = 64 * 1024 * 1024;

// One connection's hold on the budget, for the request or packet now arriving.
class TransitHold {
public:
    // `copies`: how many times the connection holds those bytes at its peak.
    TransitHold(async::ByteBudget& budget, unsigned copies) : budget_(budget), copies_(copies) {}

    // Holds room for `arriving` bytes (times the copies) when they are more than may be buffered
    // freely, else none; waits for its turn while the budget is spent. The room held for what came
    // before is given back first: its bytes are gone by now.
    asio::awaitable<void> cover(std::uint64_t arriving);

private:
    async::ByteBudget& budget_;
    const unsigned copies_;
    std::uint64_t covered_ = 0;
    async::ByteBudget::Reservation reservation_;
};

}  // namespace kestrovane::receiver
