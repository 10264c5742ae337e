#include "receiver/setup.hpp"

#include <fmt/format.h>

namespace kestrovane::receiver {

asio::awaitable<std::expected<protocol::RtspResponse, HandlerError>> handle_setup(Receiver receiver,
                                                                                 ConnectionContext& context,
                                                                                 const protocol::RtspRequest& request,
                                                                                 SessionHandle session) {
    (void)receiver;
    (void)context;
    const auto cseq = request.cseq();
    PortList ports;
    {
        auto locked = co_await session->lock();
        ports = locked->ports;
    }
    std::string id;
    {
        auto locked = co_await session->lock();
        id = locked->id;
    }

    // The RAOP form: fixed headers only; the session is not changed and nothing starts.
    if (const auto transport = request.header("transport")) {
        co_return protocol::RtspResponse::ok(cseq)
            .with_header("Transport", fmt::format("{};server_port={}-{};mode=record", *transport, ports[2], ports[3]))
            .with_header("Session", fmt::format("{};timeout=60", id))
            .with_header("Audio-Jack-Status", "connected; type=analog");
    }

    // The AirPlay form (a property-list body: stream keys, the presentation, the session's
    // stream services and timing exchange) is not served yet.
    co_return std::unexpected(HandlerError::not_implemented());
}

}  // namespace kestrovane::receiver
