#pragma once
// What a control connection remembers between its requests.

#include <asio/ip/tcp.hpp>

#include <optional>
#include <string>

namespace kestrovane::receiver {

struct ConnectionContext {
    std::optional<std::string> session_id;  // the session remembered on this connection
    asio::ip::tcp::endpoint peer;           // as accepted (IPv4 senders as IPv4-mapped addresses)
};

}  // namespace kestrovane::receiver
