/*
 * Adapts the receiver's media sessions to the native module's C interface, where every call names
 * its session by the identifier string. The factory tries to create the native session at once and
 * records the outcome in alive_. Later calls go through call_alive, which turns a dead session
 * into an error and a non-OK status into text. Only show_presentation recreates a session that is
 * not alive. The window-closed handler lives in a process-wide slot behind a shared mutex, and the
 * C callback reads it from there.
 */
#include "desktop/media_bridge.hpp"

#include "core/text.hpp"
#include "native/media/native_media.h"

#include <fmt/format.h>

#include <shared_mutex>

namespace kestrovane::desktop {
namespace {

using receiver::MediaResult;

// A text holding a NUL byte cannot cross the flat interface whole: it becomes the empty string,
// which the module refuses.
std::string c_string(const std::string& text) {
    // Example: "a\0b" becomes "", so the module receives an empty identifier instead of one that
    // c_str() would silently cut to "a".
    return text.find('\0') == std::string::npos ? text : std::string();
}

MediaResult status_result(std::string_view label, NativeStatus status) {
    if (status == NATIVE_STATUS_OK) return {};
    // Any other status becomes text naming the call, such as "Windows H.264 decode failed with
    // status " followed by the number.
    return std::unexpected(fmt::format("Windows {} failed with status {}", label, status));
}

struct HandlerSlot {
    std::shared_mutex mutex;
    std::shared_ptr<const WindowClosedHandler> handler;
};

// A function-local static is built on first use, so the slot exists even if the module's first
// callback comes before any handler was set.
HandlerSlot& handler_slot() {
    static HandlerSlot slot;
    return slot;
}

}  // namespace

std::shared_ptr<receiver::NativeMediaSession> WindowsNativeMediaFactory::create(
    const receiver::NativeSessionConfig& config) {
    std::string id = c_string(config.id);
    std::string name = c_string(config.name);
    // A failed creation is not reported here. The session starts with alive_ false, and
    // show_presentation tries the creation again.
    const bool alive = native_media_create_session(id.c_str(), name.c_str(), config.wall ? 1 : 0) == NATIVE_STATUS_OK;
    return std::make_shared<WindowsNativeSession>(std::move(id), std::move(name), config.wall, alive);
}

WindowsNativeSession::WindowsNativeSession(std::string id, std::string name, bool wall, bool alive)
    : id_(std::move(id)), name_(std::move(name)), wall_(wall), alive_(alive) {}

WindowsNativeSession::~WindowsNativeSession() {
    std::lock_guard lock(mutex_);
    destroy_locked();
}

void WindowsNativeSession::destroy_locked() {
    // Makes close and the destructor idempotent: the native destroy runs at most once per
    // successful creation.
    if (!alive_) return;
    native_media_destroy_session(id_.c_str());
    alive_ = false;
}

template <typename Call>
MediaResult WindowsNativeSession::call_alive(std::string_view label, Call&& call) {
    std::lock_guard lock(mutex_);
    if (!alive_) return std::unexpected(std::string("Windows native media session could not be created"));
    return status_result(label, call());
}

MediaResult WindowsNativeSession::show_presentation() {
    std::lock_guard lock(mutex_);
    if (!alive_) {
        if (auto created = status_result("session creation",
                                         native_media_create_session(id_.c_str(), name_.c_str(), wall_ ? 1 : 0));
            !created) {
            return created;
        }
        alive_ = true;
    }
    return status_result("waiting window", native_media_wait_window(id_.c_str()));
}

MediaResult WindowsNativeSession::configure_avc(std::span<const std::uint8_t> avcc) {
    return call_alive("AVC configuration",
                      [&] { return native_media_configure_avc(id_.c_str(), avcc.data(), avcc.size()); });
}

MediaResult WindowsNativeSession::decode_h264(std::span<const std::uint8_t> access_unit, std::uint64_t timestamp,
                                              bool keyframe) {
    return call_alive("H.264 decode", [&] {
        return native_media_decode_h264(id_.c_str(), access_unit.data(), access_unit.size(), timestamp,
                                        keyframe ? 1 : 0);
    });
}

MediaResult WindowsNativeSession::decode_aac_eld(std::span<const std::uint8_t> frame, std::uint32_t,
                                                 std::uint16_t) {
    return call_alive("AAC-ELD decode",
                      [&] { return native_media_decode_aac_eld(id_.c_str(), frame.data(), frame.size()); });
}

MediaResult WindowsNativeSession::set_volume(double decibels) {
    return call_alive("volume update", [&] { return native_media_set_volume(id_.c_str(), decibels); });
}

MediaResult WindowsNativeSession::focus_window() {
    return call_alive("window focus", [&] { return native_media_focus_window(id_.c_str()); });
}

void WindowsNativeSession::close() {
    std::lock_guard lock(mutex_);
    destroy_locked();
}

void set_window_closed_handler(WindowClosedHandler handler) {
    auto& slot = handler_slot();
    {
        std::unique_lock lock(slot.mutex);
        // An empty function clears the slot instead of storing a callable that would throw when
        // invoked. The shared_ptr lets a running callback keep its copy even after a replacement
        // lands.
        slot.handler = handler ? std::make_shared<const WindowClosedHandler>(std::move(handler)) : nullptr;
    }
    native_media_set_close_callback(on_native_window_closed);
}

}  // namespace kestrovane::desktop

extern "C" void on_native_window_closed(const char* id) {
    using namespace kestrovane;
    if (!id) return;
    const std::string_view bytes(id);
    if (!text::is_valid_utf8(bytes)) return;
    std::shared_ptr<const desktop::WindowClosedHandler> handler;
    {
        auto& slot = desktop::handler_slot();
        std::shared_lock lock(slot.mutex);
        // The copy is taken under the shared lock and the call is made after the lock is released.
        // This lets a handler call set_window_closed_handler without blocking on the lock it would
        // otherwise hold.
        handler = slot.handler;
    }
    if (handler) (*handler)(std::string(bytes));
}
