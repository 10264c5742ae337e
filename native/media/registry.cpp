#include "native/media/registry.hpp"

#include <atomic>

namespace kestrovane::media {
namespace {

std::atomic<NativeMediaCloseCallback> close_callback{nullptr};

}  // namespace

NativeMediaCloseCallback window_closed_callback() { return close_callback.load(); }

NativeMediaCloseCallback exchange_window_closed_callback(NativeMediaCloseCallback callback) {
    return close_callback.exchange(callback);
}

SessionRegistry& SessionRegistry::instance() {
    // Never destroyed: window threads may still hold sessions when the process exits, and closing
    // sessions from a static destructor would join threads whose display is already gone.
    static SessionRegistry* registry = new SessionRegistry;
    return *registry;
}

std::shared_ptr<Session> SessionRegistry::find(const char* id) {
    if (!id) return {};
    std::lock_guard lock(mutex_);
    const auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> SessionRegistry::insert_or_replace(std::shared_ptr<Session> session) {
    std::lock_guard lock(mutex_);
    auto& slot = map_[session->id];
    std::swap(slot, session);
    return session;
}

std::shared_ptr<Session> SessionRegistry::remove(const char* id) {
    if (!id) return {};
    std::lock_guard lock(mutex_);
    const auto it = map_.find(id);
    if (it == map_.end()) return {};
    auto session = std::move(it->second);
    map_.erase(it);
    return session;
}

}  // namespace kestrovane::media
