#pragma once
// A connection's watch over its waits on its peer: for the bytes of a request or packet that room
// in the transit budget is held for, and for the peer to take a reply. A peer that stops sending
// while room is held, or stops reading its replies, would keep its connection, its memory and
// that room for as long as it likes, and one whose network vanished for ever: the connection is
// shut down once a single wait lasts the stall limit. A trickle of bytes, one at a time, makes
// progress and is never cut here.

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kestrovane::receiver {

namespace detail {
class StallTimer;
}

class StallWatch {
public:
    // `stream` and the texts outlive the watch, which keeps only references, as every connection
    // has one; `log_target` is where the warning goes.
    StallWatch(asio::ip::tcp::socket& stream, std::chrono::milliseconds limit, std::string_view log_target);
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;
    ~StallWatch();

    // Kept while the connection waits on its peer; only that time counts towards the limit. When
    // the limit passes within one wait, a WARN "sender stalled; connection closed" names the
    // peer, what it was waited for and how many bytes, the stream is shut down, and the wait ends
    // as at the peer's close.
    class Wait {
    public:
        Wait() = default;
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        ~Wait();

    private:
        friend class StallWatch;
        explicit Wait(detail::StallTimer* timer) : timer_(timer) {}
        detail::StallTimer* timer_ = nullptr;
    };
    // `awaited` says what the peer is waited for ("request body", "reply to be read").
    [[nodiscard]] Wait waiting(std::string_view awaited, std::uint64_t bytes);

private:
    asio::ip::tcp::socket& stream_;
    const std::chrono::milliseconds limit_;
    const std::string_view log_target_;
    // Made at the first wait: most connections never wait on their peer this way.
    std::shared_ptr<detail::StallTimer> timer_;
};

}  // namespace kestrovane::receiver
