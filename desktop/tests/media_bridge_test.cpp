/*
 * Tests the bridge between NativeMediaSession objects from WindowsNativeMediaFactory and the
 * native media module's C functions, which address sessions by string id. The tests look at the
 * module directly, through native_media_set_volume and native_media_create_session, to see when
 * the bridge creates and destroys a native session: at creation, on close, on show_presentation
 * after a close, and when the last reference goes. They also check the error text of refused calls
 * and how the module's window-closed callback reaches the installed handler.
 */
#include "desktop/media_bridge.hpp"

#include "native/media/native_media.h"
#include "native/media/session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace kestrovane::desktop {
namespace {

using receiver::MediaResult;
using receiver::NativeMediaSession;
using receiver::NativeSessionConfig;

std::shared_ptr<NativeMediaSession> create(std::string id, std::string name = "Sender") {
    WindowsNativeMediaFactory factory;
    return factory.create(NativeSessionConfig{std::move(id), std::move(name), false});
}

// Only the no-session status is treated as absence; on an existing session the probe also sets its
// volume to 0.0.
bool native_session_exists(const char* id) { return native_media_set_volume(id, 0.0) != NATIVE_STATUS_NO_SESSION; }

std::string error_of(const MediaResult& result) { return result ? "<success>" : result.error(); }

// The five operations that need a live native session, each with a call the module refuses.
const std::vector<std::pair<std::string, std::function<MediaResult(NativeMediaSession&)>>> kRefusedCalls = {
    {"Windows AVC configuration failed with status -2", [](NativeMediaSession& s) { return s.configure_avc({}); }},
    {"Windows H.264 decode failed with status -2",
     [](NativeMediaSession& s) {
         const std::uint8_t unit[] = {0, 0, 0, 1, 0x65};
         return s.decode_h264(unit, 7, true);  // before any configuration
     }},
    {"Windows AAC-ELD decode failed with status -2", [](NativeMediaSession& s) { return s.decode_aac_eld({}, 1, 2); }},
    {"Windows window focus failed with status -5", [](NativeMediaSession& s) { return s.focus_window(); }},
};

TEST(MediaBridge, AnIdWithANulByteIsNeverCreated) {
    // The ten-byte id holds a NUL, which a C string would end at "bridge"; the bridge refuses it
    // instead of creating a session under the shortened id, as the final check confirms.
    const auto session = create(std::string("bridge\0nul", 10));
    EXPECT_EQ(error_of(session->show_presentation()), "Windows session creation failed with status -2");
    for (const auto& [text, call] : kRefusedCalls) {
        EXPECT_EQ(error_of(call(*session)), "Windows native media session could not be created");
    }
    EXPECT_EQ(error_of(session->set_volume(-10.0)), "Windows native media session could not be created");
    EXPECT_FALSE(native_session_exists("bridge"));
}

TEST(MediaBridge, ANativeFailureCarriesTheOperationAndTheStatus) {
    const auto session = create("bridge-status");
    for (const auto& [text, call] : kRefusedCalls) EXPECT_EQ(error_of(call(*session)), text);
    // With a live session, volume calls succeed even for a negative or NaN level.
    EXPECT_TRUE(session->set_volume(-10.0));
    EXPECT_TRUE(session->set_volume(std::numeric_limits<double>::quiet_NaN()));
}

TEST(MediaBridge, CloseDestroysTheNativeSessionOnceAndShowBringsItBack) {
    const auto session = create("bridge-close");
    ASSERT_TRUE(native_session_exists("bridge-close"));
    session->close();
    EXPECT_FALSE(native_session_exists("bridge-close"));
    // A session made under the same id by someone else is not destroyed by a second close.
    ASSERT_EQ(native_media_create_session("bridge-close", "other", 0), NATIVE_STATUS_OK);
    // The bridge no longer counts itself as owning a session after the first close, so this close
    // leaves the other creator's session alone.
    session->close();
    EXPECT_TRUE(native_session_exists("bridge-close"));
    native_media_destroy_session("bridge-close");

    // After close, ordinary calls report the session as missing instead of creating it again; only
    // show_presentation recreates it.
    EXPECT_EQ(error_of(session->set_volume(0.0)), "Windows native media session could not be created");
    // Showing creates the native session again, then waits for a window, which cannot come
    // without an X display.
    const std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    ::unsetenv("DISPLAY");
    const auto shown = session->show_presentation();
    // DISPLAY is put back before any check runs; a variable that was set but empty stays unset.
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(error_of(shown), "Windows waiting window failed with status -5");
    EXPECT_TRUE(native_session_exists("bridge-close"));
    EXPECT_TRUE(session->set_volume(0.0));
}

TEST(MediaBridge, ReleasingTheLastReferenceDestroysTheNativeSession) {
    auto session = create("bridge-release");
    ASSERT_TRUE(native_session_exists("bridge-release"));
    // Dropping the only reference runs the session's destructor, which destroys the native
    // session.
    session.reset();
    EXPECT_FALSE(native_session_exists("bridge-release"));
}

TEST(MediaBridge, AClosedWindowReachesTheInstalledHandler) {
    std::vector<std::string> closed;
    set_window_closed_handler([&](std::string id) { closed.push_back(std::move(id)); });
    // The module is given on_native_window_closed itself, which forwards each id to whichever
    // handler is installed at the moment of the call.
    const auto callback = media::window_closed_callback();
    ASSERT_EQ(callback, &on_native_window_closed);
    callback("3f2b6c1e-0d6a-4c3e-9c57-1b2d3e4f5a6b");
    // Neither the null id nor the id with the escaped bytes reaches the handler; only the first id
    // is delivered.
    callback(nullptr);
    callback("bad \xC3\x28 id");
    EXPECT_EQ(closed, std::vector<std::string>{"3f2b6c1e-0d6a-4c3e-9c57-1b2d3e4f5a6b"});

    std::vector<std::string> replaced;
    set_window_closed_handler([&](std::string id) { replaced.push_back(std::move(id)); });
    callback("second");
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_EQ(replaced, std::vector<std::string>{"second"});

    // The handlers capture locals by reference, so clearing the global handler keeps later tests
    // from calling into them; with none installed, a call is ignored.
    set_window_closed_handler(nullptr);
    callback("nobody listens");
    EXPECT_EQ(replaced.size(), 1u);
}

}  // namespace
}  // namespace kestrovane::desktop
