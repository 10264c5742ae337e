#pragma once
// What the window tests share: a connection of the test's own to the X server, reading windows
// back, handing synthetic pictures to a session the way the decoder does, and screenshots for
// people (written when KESTROVANE_SCREENSHOT_DIR names a folder).

// GoogleTest before Xlib, whose macros (None, Bool) would rename GoogleTest's own names.
#include <gtest/gtest.h>

#include "native/media/native_media.h"
#include "native/media/platform/x11.hpp"
#include "native/media/presentation_window.hpp"
#include "native/media/registry.hpp"
#include "native/media/session.hpp"
#include "native/media/tests/fixtures.hpp"
#include "native/media/tests/pictures.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace kestrovane::media::testing {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

inline bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::ostream& operator<<(std::ostream& out, Rgb c) {
    return out << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// A window's pixels as the screen shows them.
struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgrx;
    Rgb at(std::int32_t x, std::int32_t y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
        return {bgrx[i + 2], bgrx[i + 1], bgrx[i]};
    }
};

// Polls `done` every 10 ms for up to 5 seconds.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline std::shared_ptr<Session> find_session(const std::string& id) { return SessionRegistry::instance().find(id.c_str()); }

inline std::shared_ptr<PresentationPort> port_of(Session& session) {
    return std::dynamic_pointer_cast<PresentationPort>(session.window.load());
}

struct Probe {
    Point at;
    Rgb expected;
};

// A test with a connection of its own; skipped without a display.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "DISPLAY is not set";
        x11::initialise();
        // The server resets when its last client leaves (as at the end of the previous test) and
        // refuses connections meanwhile.
        ASSERT_TRUE(eventually([&] { return (display_ = XOpenDisplay(nullptr)) != nullptr; }));
    }
    void TearDown() override {
        native_media_set_close_callback(nullptr);
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    // Registers a session and opens its window; the window's port.
    std::shared_ptr<PresentationPort> open_session(const std::string& id, const char* name, bool wall) {
        EXPECT_EQ(native_media_create_session(id.c_str(), name, wall ? 1 : 0), NATIVE_STATUS_OK);
        EXPECT_EQ(native_media_wait_window(id.c_str()), NATIVE_STATUS_OK);
        const auto session = find_session(id);
        return session ? port_of(*session) : nullptr;
    }

    // Waits until `window` has `expected_size` and every probe shows its colour, give or take
    // `tolerance` steps (scaling moves colours a little); reports the probes that never did.
    void expect_pixels(Window window, Size expected_size, std::span<const Probe> probes, int tolerance = 8) {
        Image image;
        const auto matches = [&](const Probe& p) { return near(image.at(p.at.x, p.at.y), p.expected, tolerance); };
        const bool shown = eventually([&] {
            if (size(window) != expected_size) return false;
            image = grab(window);
            return image.width == expected_size.width && std::ranges::all_of(probes, matches);
        });
        EXPECT_TRUE(shown) << "size " << size(window).width << "x" << size(window).height;
        if (image.width != expected_size.width) return;
        for (const auto& p : probes) {
            EXPECT_TRUE(matches(p)) << p.at.x << "," << p.at.y << ": " << image.at(p.at.x, p.at.y) << " instead of "
                                    << p.expected;
        }
    }

    // A synthetic pointer event (press, release or motion with the first button held).
    void send_pointer(Window window, int type, Point local, Point root) {
        XEvent event{};
        event.xbutton.type = type;
        event.xbutton.window = window;
        event.xbutton.root = DefaultRootWindow(display_);
        event.xbutton.x = local.x;
        event.xbutton.y = local.y;
        event.xbutton.x_root = root.x;
        event.xbutton.y_root = root.y;
        long mask = ButtonPressMask;
        if (type == MotionNotify) {
            event.xmotion.state = Button1Mask;
            event.xmotion.same_screen = True;
            mask = Button1MotionMask;
        } else {
            event.xbutton.button = Button1;
            event.xbutton.same_screen = True;
            mask = type == ButtonPress ? ButtonPressMask : ButtonReleaseMask;
        }
        XSendEvent(display_, window, False, mask, &event);
        XFlush(display_);
    }

    bool exists(Window window) {
        x11::ErrorTrap trap(display_);
        XWindowAttributes attributes{};
        const bool found = XGetWindowAttributes(display_, window, &attributes) != 0;
        return trap.sync_ok() && found;
    }

    bool viewable(Window window) {
        x11::ErrorTrap trap(display_);
        XWindowAttributes attributes{};
        const bool found = XGetWindowAttributes(display_, window, &attributes) != 0;
        return trap.sync_ok() && found && attributes.map_state == IsViewable;
    }

    // Position within the parent and size.
    Rect geometry(Window window) {
        Window root = None;
        int x = 0;
        int y = 0;
        unsigned w = 0;
        unsigned h = 0;
        unsigned border = 0;
        unsigned depth = 0;
        XGetGeometry(display_, window, &root, &x, &y, &w, &h, &border, &depth);
        return Rect{x, y, x + static_cast<std::int32_t>(w), y + static_cast<std::int32_t>(h)};
    }

    Size size(Window window) {
        const Rect r = geometry(window);
        return {r.width(), r.height()};
    }

    Point root_position(Window window) {
        int x = 0;
        int y = 0;
        Window child = None;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y};
    }

    Window parent(Window window) {
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        XQueryTree(display_, window, &root, &parent, &children, &count);
        if (children != nullptr) XFree(children);
        return parent;
    }

    Image grab(Window window) {
        Image image;
        const Size s = size(window);
        XImage* x = XGetImage(display_, window, 0, 0, static_cast<unsigned>(s.width), static_cast<unsigned>(s.height),
                              AllPlanes, ZPixmap);
        if (x == nullptr) return image;
        image.width = s.width;
        image.height = s.height;
        image.bgrx.resize(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * 4);
        for (std::int32_t y = 0; y < s.height; ++y) {
            std::memcpy(image.bgrx.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width) * 4,
                        x->data + static_cast<std::ptrdiff_t>(y) * x->bytes_per_line, static_cast<std::size_t>(s.width) * 4);
        }
        XDestroyImage(x);
        return image;
    }

    std::string utf8_property(Window window, const char* name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display_, window, x11::atom(display_, name), 0, 1024, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr) {
            out.assign(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        return out;
    }

    // WM_NAME decoded from whatever encoding it was stored in.
    std::string wm_name(Window window) {
        XTextProperty property{};
        std::string out;
        if (XGetWMName(display_, window, &property) == 0) return out;
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(display_, &property, &list, &count) >= Success && count > 0) out = list[0];
        if (list != nullptr) XFreeStringList(list);
        XFree(property.value);
        return out;
    }

    // Sends what a window manager sends when the user closes a window.
    void send_delete_window(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = x11::atom(display_, "WM_PROTOCOLS");
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(x11::atom(display_, "WM_DELETE_WINDOW"));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

    // Writes a screenshot of `window` as a binary PPM for people to look at.
    void screenshot(Window window, const std::string& name) {
        const char* folder = std::getenv("KESTROVANE_SCREENSHOT_DIR");
        if (folder == nullptr || *folder == '\0') return;
        const Image image = grab(window);
        std::ofstream out(std::string(folder) + "/" + name + ".ppm", std::ios::binary);
        out << "P6\n" << image.width << " " << image.height << "\n255\n";
        for (std::int32_t y = 0; y < image.height; ++y) {
            for (std::int32_t x = 0; x < image.width; ++x) {
                const Rgb c = image.at(x, y);
                out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
            }
        }
    }

    Display* display_ = nullptr;
};

}  // namespace kestrovane::media::testing
