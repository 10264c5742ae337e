#include "receiver/transit_budget.hpp"

namespace kestrovane::receiver {

asio::awaitable<void> TransitHold::cover(std::uint64_t arriving) {
    const std::uint64_t wanted = arriving > unbudgeted_transit_bytes ? arriving : 0;
    if (wanted == covered_) co_return;
    reservation_.reset();
    covered_ = 0;
    if (wanted == 0) co_return;
    reservation_ = co_await budget_.reserve(static_cast<std::size_t>(wanted * copies_));
    covered_ = wanted;
}

}  // namespace kestrovane::receiver
