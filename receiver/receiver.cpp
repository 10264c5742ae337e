/*
 * Receiver is a cheap handle over one shared State. Create validates the config, loads or creates
 * the identity, opens the event channel and builds the ReceiverShared part. Start binds the
 * AirPlay and RAOP listeners, advertises their ports over mDNS and spawns the two accept loops
 * under children of one cancellation token. Stop undoes this: it cancels the token, withdraws the
 * advertisement, removes every session and joins both loops. Status, last error and config each
 * sit behind a lock of their own, and each status or error change goes out as an event once that
 * lock is released.
 */
#include "receiver/receiver.hpp"

#include "core/async/task.hpp"
#include "core/io_error.hpp"
#include "core/log.hpp"
#include "receiver/control_server.hpp"

#include <mutex>
#include <shared_mutex>

namespace kestrovane::receiver {
namespace {

constexpr std::string_view rtsp_target = "kestrovane_receiver::rtsp";

// Everything stop needs; present in State only while the receiver is running.
struct RunningServer {
    async::JoinHandle airplay_task;
    async::JoinHandle raop_task;
    Advertisement advertisement;
    async::CancellationToken cancel;
    std::uint16_t airplay_port;
    std::uint16_t raop_port;
};

// Keeps `owner` alive until `task` is done: the coroutines below start only when awaited, and by
// then the handle they were called on may be gone.
template <typename T>
asio::awaitable<T> keeping([[maybe_unused]] std::shared_ptr<const void> owner, asio::awaitable<T> task) {
    // The owner is unused in the body, but as a coroutine parameter it lives in the frame until
    // the task completes.
    co_return co_await std::move(task);
}

}  // namespace

// Lock order: server before status, last_error and config (only start nests them); those three
// are never held together, and events go out after the lock of the changed value is released.
struct Receiver::State {
    State(ReceiverIdentity id, std::shared_ptr<ReceiverShared> shared_part,
          async::BroadcastChannel<ReceiverEvent>::Sender sender, ReceiverConfig settings, ReceiverOptions receiver_options)
        : identity(std::move(id)),
          shared(std::move(shared_part)),
          events(std::move(sender)),
          config(std::move(settings)),
          options(std::move(receiver_options)) {}

    const ReceiverIdentity identity;
    const std::shared_ptr<ReceiverShared> shared;
    const async::BroadcastChannel<ReceiverEvent>::Sender events;
    mutable std::shared_mutex config_lock;
    ReceiverConfig config;
    mutable std::shared_mutex status_lock;
    ReceiverStatus status = ReceiverStatus::Stopped;
    mutable std::shared_mutex last_error_lock;
    std::optional<std::string> last_error;
    mutable std::mutex server_lock;
    // Empty when not started or after stop; start and control_ports check it.
    std::optional<RunningServer> server;
    const ReceiverOptions options;
};

std::expected<Receiver, ReceiverError> Receiver::create(async::Runtime& runtime, ReceiverConfig config,
                                                        const std::filesystem::path& identity_path,
                                                        std::shared_ptr<NativeMediaFactory> media,
                                                        ReceiverOptions options) {
    // A bad config fails before the identity is loaded or created.
    if (auto valid = config.validate(); !valid) {
        return std::unexpected(ReceiverError{ReceiverError::Kind::Config, valid.error()});
    }
    auto identity = load_or_create_identity(identity_path);
    if (!identity) return std::unexpected(ReceiverError{ReceiverError::Kind::Identity, identity.error().text()});

    // ReceiverShared gets the channel as well, so session code can send events on it.
    auto events = async::BroadcastChannel<ReceiverEvent>::open(event_channel_capacity);
    auto shared = std::make_shared<ReceiverShared>(std::move(media), events, runtime.executor(),
                                                   runtime.blocking_executor(), options.media_port_blocks,
                                                   options.transit_budget_bytes, options.transit_stall_limit);
    return Receiver(std::make_shared<State>(std::move(*identity), std::move(shared), std::move(events),
                                            std::move(config), std::move(options)));
}

std::expected<void, ReceiverError> Receiver::start() const {
    std::lock_guard server_lock(state_->server_lock);
    // Already running: success with no status change.
    if (state_->server) return {};
    // A status other than Failed also clears the last error.
    set_status(ReceiverStatus::Starting);

    // Marks the receiver Failed and records the text; the listeners bound so far close as they go
    // out of scope.
    const auto io_failure = [this](const std::error_code& error) {
        const std::string text = io_error_text(error);
        fail(text);
        return std::unexpected(ReceiverError{ReceiverError::Kind::Io, text});
    };
    const auto& executor = state_->shared->executor;
    // The bound port is read back below, and that port, not the option, is advertised and
    // reported.
    auto airplay = bind_rtsp_listener(executor, state_->options.airplay_port);
    if (!airplay) return io_failure(airplay.error());
    auto raop = bind_rtsp_listener(executor, state_->options.raop_port);
    if (!raop) return io_failure(raop.error());
    asio::error_code error;
    const std::uint16_t airplay_port = airplay->local_endpoint(error).port();
    if (error) return io_failure(error);
    const std::uint16_t raop_port = raop->local_endpoint(error).port();
    if (error) return io_failure(error);

    // config() takes the config lock while the server lock is held, the one nesting the lock order
    // allows.
    auto advertisement = advertise(state_->identity, config(), airplay_port, raop_port, state_->options.responders);
    if (!advertisement) {
        const std::string text = "mDNS error: " + advertisement.error();
        fail(text);
        return std::unexpected(ReceiverError{ReceiverError::Kind::Discovery, text});
    }

    // Stop cancels this parent token to end both loops.
    async::CancellationToken cancel;
    const async::CancellationToken airplay_token = cancel.child();
    const async::CancellationToken raop_token = cancel.child();
    auto airplay_task = async::spawn(executor, accept_loop(std::move(*airplay), *this, airplay_token), &airplay_token);
    auto raop_task = async::spawn(executor, accept_loop(std::move(*raop), *this, raop_token), &raop_token);
    // Stored only after every step succeeds, so a failed start leaves it empty and a later start
    // tries again.
    state_->server = RunningServer{std::move(airplay_task), std::move(raop_task), std::move(*advertisement),
                                   std::move(cancel), airplay_port, raop_port};
    set_status(ReceiverStatus::Running);
    log::info(rtsp_target, "Kestrovane receiver started",
              {log::field("airplay_port", airplay_port), log::field("raop_port", raop_port)});
    return {};
}

// The static coroutine takes the Receiver by value, so its copy keeps the State alive across
// suspensions.
asio::awaitable<void> Receiver::stop() const { return stop_receiver(*this); }

asio::awaitable<void> Receiver::stop_receiver(Receiver self) {
    std::optional<RunningServer> server;
    {
        std::lock_guard lock(self.state_->server_lock);
        // Taken out under the lock, so a second stop finds it empty and only sets Stopped.
        server.swap(self.state_->server);
    }
    if (!server) {
        self.set_status(ReceiverStatus::Stopped);
        co_return;
    }
    self.set_status(ReceiverStatus::Stopping);
    // The loops are cancelled first but joined only after every session has been removed.
    server->cancel.cancel();
    unadvertise(std::move(server->advertisement));

    ReceiverShared& shared = *self.state_->shared;
    std::vector<std::string> ids;
    {
        // The ids are collected under the table lock, which is released before the removals are
        // awaited.
        auto table = co_await shared.sessions.lock();
        for (const auto& [id, session] : table->by_id) ids.push_back(id);
    }
    // The result of each removal is ignored; a session already gone does not stop the others.
    for (const auto& id : ids) co_await receiver::remove_session(shared, id);
    co_await server->airplay_task.join();
    co_await server->raop_task.join();

    // Setting Stopped also clears the last error.
    self.set_status(ReceiverStatus::Stopped);
    log::info(rtsp_target, "Kestrovane receiver stopped");
}

ReceiverConfig Receiver::config() const {
    std::shared_lock lock(state_->config_lock);
    return state_->config;
}

// An invalid config is refused and the current one stays.
std::expected<void, ReceiverError> Receiver::set_config(ReceiverConfig config) const {
    if (auto valid = config.validate(); !valid) {
        return std::unexpected(ReceiverError{ReceiverError::Kind::Config, valid.error()});
    }
    std::unique_lock lock(state_->config_lock);
    state_->config = std::move(config);
    return {};
}

ReceiverStatus Receiver::status() const {
    std::shared_lock lock(state_->status_lock);
    return state_->status;
}

std::optional<std::string> Receiver::last_error() const {
    std::shared_lock lock(state_->last_error_lock);
    return state_->last_error;
}

// Nullopt while not running.
std::optional<ControlPorts> Receiver::control_ports() const {
    std::lock_guard lock(state_->server_lock);
    if (!state_->server) return std::nullopt;
    return ControlPorts{state_->server->airplay_port, state_->server->raop_port};
}

EventSubscription Receiver::subscribe() const { return state_->events.subscribe(); }

// Keeping holds the shared part alive until the returned task completes.
asio::awaitable<SessionHandle> Receiver::find_session(std::string id) const {
    return keeping(state_->shared, receiver::find_session(*state_->shared, std::move(id)));
}

asio::awaitable<bool> Receiver::remove_session(std::string id) const {
    return keeping(state_->shared, receiver::remove_session(*state_->shared, std::move(id)));
}

asio::awaitable<std::vector<SessionView>> Receiver::sessions() const {
    return keeping(state_->shared, list_sessions(*state_->shared));
}

const ReceiverIdentity& Receiver::identity() const { return state_->identity; }

ReceiverShared& Receiver::shared() const { return *state_->shared; }

// Each status except Failed clears the last error first; the event goes out after the status lock
// is released.
void Receiver::set_status(ReceiverStatus status) const {
    if (status != ReceiverStatus::Failed) {
        std::unique_lock lock(state_->last_error_lock);
        state_->last_error.reset();
    }
    {
        std::unique_lock lock(state_->status_lock);
        state_->status = status;
    }
    state_->events.send(StatusChanged{status});
}

// Failed keeps the last error; the StatusChanged event is sent before the ErrorEvent from
// record_error.
void Receiver::fail(const std::string& error_text) const {
    {
        std::unique_lock lock(state_->status_lock);
        state_->status = ReceiverStatus::Failed;
    }
    state_->events.send(StatusChanged{ReceiverStatus::Failed});
    record_error(error_text);
}

// Stores the text under its own lock, then announces it as an ErrorEvent.
void Receiver::record_error(const std::string& text) const {
    {
        std::unique_lock lock(state_->last_error_lock);
        state_->last_error = text;
    }
    state_->events.send(ErrorEvent{text});
}

}  // namespace kestrovane::receiver
