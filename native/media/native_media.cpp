// The flat interface: each function finds its session and calls it; no exception ever leaves.

#include "native/media/native_media.h"

#include "core/text.hpp"
#include "native/media/media_log.hpp"
#include "native/media/registry.hpp"

#include <exception>
#include <string>

namespace kestrovane::media {
namespace {

// Runs body and turns any escaping exception into a log line and NATIVE_STATUS_FAILURE, so no
// exception crosses the C boundary.
template <typename Body>
NativeStatus guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        log_media(std::string("native call failed: ") + e.what());
    } catch (...) {
        log_media("native call failed with an exception of unknown type");
    }
    return NATIVE_STATUS_FAILURE;
}

template <typename Call>
NativeStatus with_session(const char* id, Call&& call) noexcept {
    return guarded([&]() -> NativeStatus {
        // The handle from find is held in a local for the whole call; an id with no session gives
        // NATIVE_STATUS_NO_SESSION.
        const auto session = SessionRegistry::instance().find(id);
        if (!session) return NATIVE_STATUS_NO_SESSION;
        return call(*session);
    });
}

// With a 32-bit size_t, a length of 2^33 becomes SIZE_MAX rather than wrapping round to a small
// value.
std::size_t checked_length(std::uint64_t length) {
    // Lengths beyond the address space are refused by the decoders' own limits.
    return length > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(length);
}

}  // namespace
}  // namespace kestrovane::media

using namespace kestrovane::media;

extern "C" NativeStatus native_media_create_session(const char* id, const char* name, int32_t wall) {
    return guarded([&]() -> NativeStatus {
        // A null or empty id and a null name are refused; an empty name is accepted.
        if (!id || !*id || !name) return NATIVE_STATUS_INVALID_ARGUMENT;
        std::string display_name = name;
        // Invalid UTF-8 falls back to a fixed display name instead of failing the call.
        if (!kestrovane::text::is_valid_utf8(display_name)) display_name = "Kestrovane";
        auto replaced = SessionRegistry::instance().insert_or_replace(
            Session::create(id, std::move(display_name), wall != 0));
        // The replaced session is closed only after the registry already holds the new one.
        if (replaced) replaced->close();
        return NATIVE_STATUS_OK;
    });
}

extern "C" NativeStatus native_media_wait_window(const char* id) {
    return with_session(id, [](Session& session) { return session.open_window(); });
}

extern "C" NativeStatus native_media_configure_avc(const char* id, const uint8_t* avcc, uint64_t len) {
    return with_session(id, [&](Session& session) { return session.configure_avc(avcc, checked_length(len)); });
}

extern "C" NativeStatus native_media_decode_h264(const char* id, const uint8_t* data, uint64_t len,
                                                 uint64_t /*timestamp*/, int32_t keyframe) {
    return with_session(
        id, [&](Session& session) { return session.decode_h264(data, checked_length(len), keyframe != 0); });
}

extern "C" NativeStatus native_media_decode_aac_eld(const char* id, const uint8_t* data, uint64_t len) {
    return with_session(id, [&](Session& session) { return session.decode_aac_eld(data, checked_length(len)); });
}

extern "C" NativeStatus native_media_set_volume(const char* id, double volume_db) {
    return with_session(id, [&](Session& session) { return session.set_volume(volume_db); });
}

extern "C" NativeStatus native_media_focus_window(const char* id) {
    return with_session(id, [](Session& session) { return session.focus_window(); });
}

// Reports nothing, so it catches exceptions itself instead of using guarded; an id with no session
// closes nothing.
extern "C" void native_media_destroy_session(const char* id) {
    try {
        if (const auto session = SessionRegistry::instance().remove(id)) session->close();
    } catch (const std::exception& e) {
        log_media(std::string("native cleanup failed: ") + e.what());
    } catch (...) {
        log_media("native cleanup failed with an exception of unknown type");
    }
}

// Forwards the callback, null included, to exchange_window_closed_callback.
extern "C" void native_media_set_close_callback(NativeMediaCloseCallback callback) {
    exchange_window_closed_callback(callback);
}
