#pragma once
// The receiver's media backend on the native media module's flat interface, and the way back:
// the window-closed handler that the module calls when the user closes a presentation window.

#include "receiver/media_backend.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrovane::desktop {

class WindowsNativeMediaFactory final : public receiver::NativeMediaFactory {
public:
    // Creates the native session at once; a failure shows on first use.
    std::shared_ptr<receiver::NativeMediaSession> create(const receiver::NativeSessionConfig& config) override;
};

// Every call holds the session's lock for the whole native call, so the calls of one session
// never overlap (showing the window blocks for up to 5 seconds).
class WindowsNativeSession final : public receiver::NativeMediaSession {
public:
    // `id` and `name` hold no NUL byte.
    WindowsNativeSession(std::string id, std::string name, bool wall, bool alive);
    WindowsNativeSession(const WindowsNativeSession&) = delete;
    WindowsNativeSession& operator=(const WindowsNativeSession&) = delete;
    ~WindowsNativeSession() override;

    receiver::MediaResult show_presentation() override;
    receiver::MediaResult configure_avc(std::span<const std::uint8_t> avcc) override;
    receiver::MediaResult decode_h264(std::span<const std::uint8_t> access_unit, std::uint64_t timestamp,
                                      bool keyframe) override;
    receiver::MediaResult decode_aac_eld(std::span<const std::uint8_t> frame, std::uint32_t rtp_timestamp,
                                         std::uint16_t sequence) override;
    receiver::MediaResult set_volume(double decibels) override;
    receiver::MediaResult focus_window() override;
    void close() override;

private:
    // Runs one native call under the lock of a live session.
    template <typename Call>
    receiver::MediaResult call_alive(std::string_view label, Call&& call);
    void destroy_locked();

    const std::string id_;
    const std::string name_;
    const bool wall_;
    std::mutex mutex_;
    bool alive_;  // a native session exists under id_; guarded by mutex_
};

// Receives the identifier of a presentation window that the user closed, on that window's thread.
using WindowClosedHandler = std::function<void(std::string session_id)>;

// Installs the process-wide handler (replacing any earlier one) and registers
// on_native_window_closed with the native module.
void set_window_closed_handler(WindowClosedHandler handler);

}  // namespace kestrovane::desktop

// The module's window-closed callback: ignores a null or non-UTF-8 identifier and the absence of
// a handler; otherwise calls the handler with the identifier, holding no lock of the bridge.
extern "C" void on_native_window_closed(const char* id);
