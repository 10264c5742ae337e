#pragma once
// The receiver-wide bound on request bodies and mirroring payloads in transit. A connection whose
// next request or packet is larger than it may buffer freely holds room for the whole of it before
// it reads on; while the budget is spent it does not read, and its sender waits under TCP's flow
// control. Nothing is refused and nothing is lost. A sender that stops sending while room is held
// for it would keep that room for as long as its connection lives, and one whose network vanished
// lives for ever: such a connection is closed once no byte has come for the stall limit.

#include "core/async/byte_budget.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kestrovane::receiver {

// What every connection may buffer without asking: as much as a request's header block may take,
// so ordinary requests and most video frames never wait behind large ones.
inline constexpr std::uint64_t unbudgeted_transit_bytes = 65536;
// Room for the largest body (held twice) or for dozens of large video frames at once, many times
// what real senders need, while a flood of large bodies stays far from exhausting the machine.
inline constexpr std::size_t default_transit_budget_bytes = 64 * 1024 * 1024;
// Far longer than any pause of a working sender on a local network.
inline constexpr std::chrono::milliseconds default_transit_stall_limit = std::chrono::seconds(10);

// Where the warning about a stalled sender goes, and what it says the room was held for
// ("request body", "mirroring payload"); the warning names the peer too.
struct StallReport {
    std::string_view log_target;
    std::string_view awaited;
};

namespace detail {
class StallWatch;
}

// One connection's hold on the budget, for the request or packet now arriving.
class TransitHold {
public:
    // `copies`: how many times the connection holds those bytes at its peak. `stream` is shut
    // down when the sender stalls; it and `report` outlive the hold, which keeps only references,
    // as every connection has one.
    TransitHold(async::ByteBudget& budget, unsigned copies, std::chrono::milliseconds stall_limit,
                asio::ip::tcp::socket& stream, const StallReport& report);
    TransitHold(const TransitHold&) = delete;
    TransitHold& operator=(const TransitHold&) = delete;
    ~TransitHold();

    // Holds room for `arriving` bytes (times the copies) when they are more than may be buffered
    // freely, else none; waits for its turn while the budget is spent. The room held for what came
    // before is given back first: its bytes are gone by now.
    asio::awaitable<void> cover(std::uint64_t arriving);

    // Kept while the connection waits for its sender's bytes. Only that time counts towards the
    // stall limit, and only while room is held: the time spent waiting for room, or on what was
    // read, is the receiver's, not the sender's. When the limit passes within one wait, a WARN
    // names the peer and what it was sending, the stream is shut down, and the wait ends as at
    // the sender's close.
    class ReadWait {
    public:
        ReadWait(const ReadWait&) = delete;
        ReadWait& operator=(const ReadWait&) = delete;
        ~ReadWait();

    private:
        friend class TransitHold;
        explicit ReadWait(detail::StallWatch* watch) : watch_(watch) {}
        detail::StallWatch* watch_;
    };
    [[nodiscard]] ReadWait awaiting_bytes();

private:
    async::ByteBudget& budget_;
    const unsigned copies_;
    const std::chrono::milliseconds stall_limit_;
    asio::ip::tcp::socket& stream_;
    const StallReport& report_;
    std::uint64_t covered_ = 0;
    async::ByteBudget::Reservation reservation_;
    // Made with the first room held: most connections never hold any.
    std::shared_ptr<detail::StallWatch> watch_;
};

}  // namespace kestrovane::receiver
