#pragma once
// The desktop application's managed state. Copies share the receiver, the account store, the
// service client and the control lock; each copy holds its own two paths.

#include "core/async/async_mutex.hpp"
#include "receiver/receiver.hpp"

#include <filesystem>
#include <memory>

namespace kestrovane::desktop {

class AccountStore;
class HttpClient;

struct DesktopState {
    std::filesystem::path settings_path;  // settings.json
    std::filesystem::path auth_path;      // .auth
    receiver::Receiver receiver;
    std::shared_ptr<AccountStore> account;
    std::shared_ptr<HttpClient> http;
    // Serialises every start, stop and reconfiguration of the receiver; guards no data.
    std::shared_ptr<async::AsyncMutex> control_lock;
};

}  // namespace kestrovane::desktop
