#include "receiver/transit_budget.hpp"

#include <string>

namespace kestrovane::receiver {
namespace {

// Connections of one sender share its address, whatever their ports.
std::string party_of(const asio::ip::tcp::socket& stream) {
    asio::error_code error;
    const auto peer = stream.remote_endpoint(error);
    // A connection already gone reads nothing more, whatever room it is given.
    return error ? std::string() : peer.address().to_string();
}

}  // namespace

TransitHold::TransitHold(async::ByteBudget& budget, unsigned copies, asio::ip::tcp::socket& stream,
                         StallWatch& watch, std::string_view awaited)
    : budget_(budget), copies_(copies), stream_(stream), watch_(watch), awaited_(awaited) {}

asio::awaitable<void> TransitHold::cover(std::uint64_t arriving) {
    const std::uint64_t wanted = arriving > unbudgeted_transit_bytes ? arriving : 0;
    if (wanted == covered_) co_return;
    release();
    if (wanted == 0) co_return;
    reservation_ = co_await budget_.reserve(static_cast<std::size_t>(wanted * copies_), party_of(stream_));
    covered_ = wanted;
}

void TransitHold::release() {
    reservation_.reset();
    covered_ = 0;
}

StallWatch::Wait TransitHold::awaiting_bytes() {
    if (covered_ == 0) return {};
    return watch_.waiting(awaited_, covered_);
}

}  // namespace kestrovane::receiver
