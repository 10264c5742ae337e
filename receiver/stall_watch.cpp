#include "receiver/stall_watch.hpp"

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

// Times a connection's waits on its peer. Its timer runs on the runtime's threads beside the
// connection's task, so every use of the timer and the state is under the mutex. The timer is
// armed once per stall limit at most, however many waits the connection makes: when it fires it
// looks at the wait now in progress and cuts the connection, or waits on to the end of that
// wait's limit.
class StallTimer : public std::enable_shared_from_this<StallTimer> {
public:
    using Clock = std::chrono::steady_clock;

    StallTimer(asio::ip::tcp::socket& stream, Clock::duration limit, std::string_view log_target)
        : timer(stream.get_executor()),
          limit(limit),
          descriptor(stream.native_handle()),
          log_target(log_target),
          peer(peer_text(stream)) {}

    void begin_wait(std::string_view what, std::uint64_t bytes) {
        std::lock_guard lock(mutex);
        waiting_since = Clock::now();
        awaited = what;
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
        if (!waiting_since) return;  // busy with what it read or wrote: the next wait arms again
        if (const auto end = *waiting_since + limit; Clock::now() < end) {
            arm(end);
            return;
        }
        log::warn(log_target, "sender stalled; connection closed",
                  {log::field("peer", peer), log::field("waiting_for", awaited), log::field("bytes", awaited_bytes)});
        // The connection's task, waiting on its peer, sees the end of its stream and gives its
        // room back as it ends. Only the system's socket is touched here, never the task's
        // objects; the descriptor is still the connection's while a wait is in progress.
        ::shutdown(descriptor, SHUT_RDWR);
        waiting_since.reset();
    }

    std::mutex mutex;
    asio::steady_timer timer;
    const Clock::duration limit;
    const int descriptor;
    const std::string_view log_target;
    const std::string peer;
    std::optional<Clock::time_point> waiting_since;
    std::string_view awaited;
    std::uint64_t awaited_bytes = 0;
    bool armed = false;
};

}  // namespace detail

StallWatch::StallWatch(asio::ip::tcp::socket& stream, std::chrono::milliseconds limit, std::string_view log_target)
    : stream_(stream), limit_(limit), log_target_(log_target) {}

StallWatch::~StallWatch() {
    if (timer_) timer_->close();
}

StallWatch::Wait StallWatch::waiting(std::string_view awaited, std::uint64_t bytes) {
    if (!timer_) timer_ = std::make_shared<detail::StallTimer>(stream_, limit_, log_target_);
    timer_->begin_wait(awaited, bytes);
    return Wait(timer_.get());
}

StallWatch::Wait::~Wait() {
    if (timer_ != nullptr) timer_->end_wait();
}

}  // namespace kestrovane::receiver
