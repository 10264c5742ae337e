#pragma once
// The receiver handle: identity, configuration, status and last error, the event channel, the
// session table and, while running, the two control listeners and the advertisement. Copies are
// cheap and all refer to the same receiver.

#include "core/async/broadcast_channel.hpp"
#include "core/async/runtime.hpp"
#include "receiver/advertisement.hpp"
#include "receiver/config.hpp"
#include "receiver/errors.hpp"
#include "receiver/events.hpp"
#include "receiver/identity.hpp"
#include "receiver/media_backend.hpp"
#include "receiver/media_sockets.hpp"
#include "receiver/receiver_shared.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane::receiver {

struct ControlPorts {
    std::uint16_t airplay;
    std::uint16_t raop;
    bool operator==(const ControlPorts&) const = default;
};

// Where the receiver listens and how it advertises; tests replace the defaults.
struct ReceiverOptions {
    mdns::ResponderFactory responders = default_responder_factory();
    std::uint16_t airplay_port = 47000;
    std::uint16_t raop_port = 47001;
    std::vector<std::uint16_t> media_port_blocks = default_media_port_blocks;
    std::size_t transit_budget_bytes = default_transit_budget_bytes;
    std::chrono::milliseconds transit_stall_limit = default_transit_stall_limit;
};

using EventSubscription = async::BroadcastChannel<ReceiverEvent>::Receiver;

class Receiver {
public:
    // Checks the device name, then loads or creates the identity; publishes nothing. The runtime
    // must outlive the receiver.
    static std::expected<Receiver, ReceiverError> create(async::Runtime& runtime, ReceiverConfig config,
                                                         const std::filesystem::path& identity_path,
                                                         std::shared_ptr<NativeMediaFactory> media,
                                                         ReceiverOptions options = {});

    // Binds both control listeners, advertises and starts the accept tasks; nothing when running.
    std::expected<void, ReceiverError> start() const;
    // Ends the accept tasks, withdraws the advertisement and removes every session. Connections
    // opened before stay open and are still served.
    asio::awaitable<void> stop() const;

    ReceiverConfig config() const;
    std::expected<void, ReceiverError> set_config(ReceiverConfig config) const;
    ReceiverStatus status() const;
    std::optional<std::string> last_error() const;
    std::optional<ControlPorts> control_ports() const;
    // Receives every event sent after this call.
    EventSubscription subscribe() const;

    asio::awaitable<SessionHandle> find_session(std::string id) const;
    asio::awaitable<bool> remove_session(std::string id) const;
    asio::awaitable<std::vector<SessionView>> sessions() const;

    const ReceiverIdentity& identity() const;
    ReceiverShared& shared() const;

private:
    struct State;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Takes its handle by value: the coroutine starts only when awaited, and the handle it was
    // called on may be gone by then.
    static asio::awaitable<void> stop_receiver(Receiver self);

    void set_status(ReceiverStatus status) const;
    void fail(const std::string& error_text) const;
    void record_error(const std::string& text) const;

    std::shared_ptr<State> state_;
};

}  // namespace kestrovane::receiver
