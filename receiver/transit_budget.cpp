#include "receiver/transit_budget.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "receiver/sockets.hpp"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <string>

namespace kestrovane::receiver {

namespace detail {

// Times a connection's waits for bytes while it holds room. Its timer runs on the runtime's
// threads beside the connection's task, so every use of the timer and the state is under the
// mutex. The timer is armed once per stall limit at most, however many reads the connection
// makes: when it fires it looks at the wait now in progress and cuts the connection, or waits
// on to the end of that wait's limit.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
public:
    using Clock = std::chrono::steady_clock;

    StallWatch(asio::ip::tcp::socket& stream, Clock::duration limit, const StallReport& report)
        : timer(stream.get_executor()),
          limit(limit),
          descriptor(stream.native_handle()),
          report(report),
          peer(peer_text(stream)) {}

    void begin_wait(std::uint64_t bytes) {
        std::lock_guard lock(mutex);
        waiting_since = Clock::now();
        awaited_bytes = bytes;
        if (!armed) arm(*waiting_since + limit);
    }

    void end_wait() {
        std::lock_guard lock(mutex);
        waiting_since.reset();
    }

    // The connection ends: the descriptor may be closed, and nothing fires any more.
    void close() {
        std::lock_guard lock(mutex);
        waiting_since.reset();
        timer.cancel();
    }

private:
    static std::string peer_text(const asio::ip::tcp::socket& stream) {
        asio::error_code error;
        const auto peer = stream.remote_endpoint(error);
        return error ? io_error_text(error) : endpoint_text(peer);
    }

    // Caller holds the mutex.
    void arm(Clock::time_point at) {
        armed = true;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this()](const std::error_code& error) { self->fired(error); });
    }

    void fired(const std::error_code& error) {
        if (error == asio::error::operation_aborted) return;  // closed
        std::lock_guard lock(mutex);
        armed = false;
        if (!waiting_since) return;  // busy with what it read: the next wait arms again
        if (const auto end = *waiting_since + limit; Clock::now() < end) {
            arm(end);
            return;
        }
        log::warn(report.log_target, "sender stalled; connection closed",
                  {log::field("peer", peer), log::field("waiting_for", report.awaited),
                   log::field("bytes", awaited_bytes)});
        // The connection's task, waiting for bytes, sees the end of its stream and gives the
        // room back as it ends. Only the system's socket is touched here, never the task's
        // objects; the descriptor is still the connection's while a wait is in progress.
        ::shutdown(descriptor, SHUT_RDWR);
        waiting_since.reset();
    }

    std::mutex mutex;
    asio::steady_timer timer;
    const Clock::duration limit;
    const int descriptor;
    const StallReport& report;
    const std::string peer;
    std::optional<Clock::time_point> waiting_since;
    std::uint64_t awaited_bytes = 0;
    bool armed = false;
};

}  // namespace detail

TransitHold::TransitHold(async::ByteBudget& budget, unsigned copies, std::chrono::milliseconds stall_limit,
                         asio::ip::tcp::socket& stream, const StallReport& report)
    : budget_(budget), copies_(copies), stall_limit_(stall_limit), stream_(stream), report_(report) {}

TransitHold::~TransitHold() {
    if (watch_) watch_->close();
}

asio::awaitable<void> TransitHold::cover(std::uint64_t arriving) {
    const std::uint64_t wanted = arriving > unbudgeted_transit_bytes ? arriving : 0;
    if (wanted == covered_) co_return;
    reservation_.reset();
    covered_ = 0;
    if (wanted == 0) co_return;
    reservation_ = co_await budget_.reserve(static_cast<std::size_t>(wanted * copies_));
    covered_ = wanted;
    if (!watch_) {
        watch_ = std::make_shared<detail::StallWatch>(stream_, stall_limit_, report_);
    }
}

TransitHold::ReadWait TransitHold::awaiting_bytes() {
    if (covered_ == 0) return ReadWait(nullptr);
    watch_->begin_wait(covered_);
    return ReadWait(watch_.get());
}

TransitHold::ReadWait::~ReadWait() {
    if (watch_ != nullptr) watch_->end_wait();
}

}  // namespace kestrovane::receiver
