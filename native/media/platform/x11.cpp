/*
 * Implements the X11 helpers of the media windows. A load-time initializer calls initialise, which
 * once per process makes Xlib thread-safe and installs log_error and log_io_error. log_error
 * passes errors of the toolkit's display to the toolkit's saved handler, errors under a live
 * ErrorTrap on the calling thread to that trap's flag, and logs all others. The property queries
 * build on long_property, and the window-manager requests build on send_to_root. DisplayCloser and
 * the Xft lock keep Xft's process-wide state consistent when connections close.
 */
#include "native/media/platform/x11.hpp"

#include "native/media/media_log.hpp"

#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <X11/extensions/Xrender.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kestrovane::media::x11 {
namespace {

// Points at the innermost live ErrorTrap's flag on this thread, null when none lives; each trap
// saves the pointer it found and restores it, so traps nest.
thread_local bool* trap_failed = nullptr;

// The toolkit's display and handler, once reinstall_error_handlers has run.
std::atomic<Display*> toolkit_display{nullptr};
// Kept only when the replaced handler was not log_error, so a second reinstall cannot make
// log_error call itself through it.
std::atomic<XErrorHandler> toolkit_handler{nullptr};

// The toolkit's display is checked before any trap, so an error on that display goes to the
// toolkit's handler even while a trap lives on this thread.
int log_error(Display* display, XErrorEvent* error) {
    if (display != nullptr && display == toolkit_display.load()) {
        if (const XErrorHandler handler = toolkit_handler.load()) return handler(display, error);
    }
    if (trap_failed != nullptr) {
        *trap_failed = true;
        return 0;
    }
    // Zero-filled so the buffer stays terminated whatever XGetErrorText writes into it.
    std::array<char, 256> text{};
    XGetErrorText(display, error->error_code, text.data(), static_cast<int>(text.size()));
    log_media("X error: " + std::string(text.data()) + " (request " + std::to_string(error->request_code) + "." +
              std::to_string(error->minor_code) + ", resource " + std::to_string(error->resourceid) + ")");
    return 0;
}

int log_io_error(Display*) {
    // Xlib ends the process after this handler returns; say why first.
    log_media("the connection to the X server was lost");
    return 0;
}

// Before main, so that no Xlib call of the process precedes it.
const bool initialised_at_load = [] {
    // Runs during static initialisation; the once flag turns every later initialise call into a
    // no-op.
    initialise();
    return true;
}();

// Reads a property of 32-bit items; Xlib hands them over as longs.
std::vector<long> long_property(Display* display, Window window, const char* name, Atom type) {
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    // Asks for at most 1024 items of the requested type without deleting the property; any items
    // past those (`after`) are ignored. A missing property leaves `data` null, and `out` stays
    // empty.
    if (XGetWindowProperty(display, window, atom(display, name), 0, 1024, False, type, &actual_type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        // For format 32, Xlib stores each item in a long, so `count` longs are read even where
        // long is 64 bits; a different type or format yields nothing.
        if (format == 32 && actual_type == type) {
            const long* items = reinterpret_cast<const long*>(data);
            out.assign(items, items + count);
        }
        XFree(data);
    }
    return out;
}

// The five longs fill the message's 32-bit data slots; EWMH requests go to the root with both
// masks so the window manager receives them.
void send_to_root(Display* display, Window window, const char* message, std::array<long, 5> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, message);
    event.xclient.format = 32;
    for (std::size_t i = 0; i < data.size(); ++i) event.xclient.data.l[i] = data[i];
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XrmInitialize();
        XSetErrorHandler(log_error);
        XSetIOErrorHandler(log_io_error);
    });
}

void reinstall_error_handlers(Display* display) {
    initialise();
    // XSetErrorHandler returns the handler it replaces, which is the toolkit's when the toolkit
    // installed its own after initialise.
    const XErrorHandler previous = XSetErrorHandler(log_error);
    if (previous != log_error) toolkit_handler.store(previous);
    toolkit_display.store(display);
}

std::mutex& xft_mutex() {
    static std::mutex mutex;
    return mutex;
}

// XCloseDisplay runs Xft's clean-up for the display, which touches Xft's shared lists, so it takes
// the same lock as every Xft call.
void DisplayCloser::operator()(Display* display) const {
    if (display == nullptr) return;
    std::lock_guard lock(xft_mutex());
    XCloseDisplay(display);
}

DisplayPtr open_display() {
    initialise();
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) {
        const char* name = std::getenv("DISPLAY");
        log_media("cannot open the X display " + std::string(name != nullptr ? name : "(DISPLAY is not set)"));
        return display;
    }
    // XCloseDisplay runs the extensions' clean-ups newest first. Xft's frees its fonts through
    // XRender; were XRender's clean-up already done, XRender would note the dying connection
    // afresh and keep it, and the next connection opened at the same address would inherit its
    // freed extension codes. Knowing XRender before Xft makes Xft's clean-up run first.
    int render_event = 0;
    int render_error = 0;
    // The result is ignored; the query is made only to register XRender on this connection before
    // Xft.
    XRenderQueryExtension(display.get(), &render_event, &render_error);
    return display;
}

// The first sync hands errors still pending from earlier requests to whichever handler or trap was
// active before this one.
ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(trap_failed) {
    XSync(display_, False);  // errors of earlier requests are not this trap's
    trap_failed = &failed_;
}

ErrorTrap::~ErrorTrap() {
    // Syncing before restoring the pointer makes errors of this trap's requests land in `failed_`
    // rather than in the outer trap or the log.
    XSync(display_, False);
    trap_failed = previous_;
}

// `failed_` is never reset, so after one failure every later call returns false.
bool ErrorTrap::sync_ok() {
    XSync(display_, False);
    return !failed_;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Example: "144" gives 144 and "95.6" rounds to 96 through the +0.5; text strtod cannot parse
// gives 0, and that or any value outside 1..10000 leaves 96.
std::int32_t dpi(Display* display) {
    const char* resources = XResourceManagerString(display);
    if (resources == nullptr) return 96;
    XrmDatabase database = XrmGetStringDatabase(resources);
    if (database == nullptr) return 96;
    std::int32_t result = 96;
    char* type = nullptr;
    XrmValue value{};
    if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
        const double parsed = std::strtod(value.addr, nullptr);
        if (parsed >= 1 && parsed <= 10000) result = static_cast<std::int32_t>(parsed + 0.5);
    }
    XrmDestroyDatabase(database);
    return result;
}

// _NET_WORKAREA holds x, y, width, height for each desktop in turn. For desktop 1, items 4..7 are
// used, so {0, 27, 1920, 1053} becomes Rect{0, 27, 1920, 1080} as left, top, right, bottom. Too
// few items or an empty area falls back to the whole screen.
Rect work_area(Display* display) {
    const Window root = DefaultRootWindow(display);
    const auto areas = long_property(display, root, "_NET_WORKAREA", XA_CARDINAL);
    std::size_t desktop = 0;
    if (const auto current = long_property(display, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL); !current.empty()) {
        desktop = static_cast<std::size_t>(current[0]);
    }
    if (areas.size() >= 4 * (desktop + 1)) {
        const long* a = areas.data() + 4 * desktop;
        if (a[2] > 0 && a[3] > 0) {
            return Rect{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]),
                        static_cast<std::int32_t>(a[0] + a[2]), static_cast<std::int32_t>(a[1] + a[3])};
        }
    }
    const int screen = DefaultScreen(display);
    return Rect{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
}

FrameExtents frame_extents(Display* display, Window window) {
    const auto e = long_property(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    // Fewer than four items, as before framing, gives all zeros.
    if (e.size() < 4) return {};
    return FrameExtents{static_cast<std::int32_t>(e[0]), static_cast<std::int32_t>(e[1]),
                        static_cast<std::int32_t>(e[2]), static_cast<std::int32_t>(e[3])};
}

Size client_size(Display* display, Window window) {
    Window root = None;
    int x = 0;
    int y = 0;
    unsigned int w = 0;
    unsigned int h = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    // A failed XGetGeometry gives a zero size; the returned width and height exclude the border.
    if (XGetGeometry(display, window, &root, &x, &y, &w, &h, &border, &depth) == 0) return {};
    return {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

WindowGeometry window_geometry(Display* display, Window window) {
    WindowGeometry g;
    g.client = client_size(display, window);
    int x = 0;
    int y = 0;
    Window child = None;
    // Translating the client's origin to the root gives its top-left corner on screen. Example:
    // client at (100, 50), 800x450, frame left 2, right 2, top 30, bottom 2 gives outer {98, 20,
    // 902, 502}.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    g.frame = frame_extents(display, window);
    g.outer = Rect{x - g.frame.left, y - g.frame.top, x + g.client.width + g.frame.right,
                   y + g.client.height + g.frame.bottom};
    return g;
}

void move_resize_outer(Display* display, Window window, Rect outer, const FrameExtents& frame) {
    const Size f = frame.size();
    // The client size is the outer size less the frame, clamped to 1 because X rejects zero sizes.
    // Example: outer 804x482 with a 4x32 frame gives 800x450.
    const int w = std::max(1, outer.width() - f.width);
    const int h = std::max(1, outer.height() - f.height);
    // With the default north-west gravity the position is that of the frame's top-left corner.
    XMoveResizeWindow(display, window, outer.left, outer.top, static_cast<unsigned>(w), static_cast<unsigned>(h));
}

bool is_maximised(Display* display, Window window) {
    const auto state = long_property(display, window, "_NET_WM_STATE", XA_ATOM);
    const long vert = static_cast<long>(atom(display, "_NET_WM_STATE_MAXIMIZED_VERT"));
    const long horz = static_cast<long>(atom(display, "_NET_WM_STATE_MAXIMIZED_HORZ"));
    bool v = false;
    bool h = false;
    // Only both atoms together count; maximised in one direction alone gives false.
    for (long a : state) {
        v = v || a == vert;
        h = h || a == horz;
    }
    return v && h;
}

bool is_minimised(Display* display, Window window) {
    const long hidden = static_cast<long>(atom(display, "_NET_WM_STATE_HIDDEN"));
    for (long a : long_property(display, window, "_NET_WM_STATE", XA_ATOM)) {
        if (a == hidden) return true;
    }
    // WM_STATE's first item is the ICCCM state, read with WM_STATE as its own type.
    const auto wm_state = long_property(display, window, "WM_STATE", atom(display, "WM_STATE"));
    return !wm_state.empty() && wm_state[0] == IconicState;
}

void set_top_level_properties(Display* display, Window window, std::string_view title, const char* class_name) {
    const std::string text(title);
    XChangeProperty(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // WM_NAME for window managers that predate _NET_WM_NAME: Latin-1 (STRING) when the title
    // fits it, compound text otherwise.
    char* list[] = {const_cast<char*>(text.c_str())};
    XTextProperty property{};
    // The conversion returns Success or a positive count of characters it could not convert, and
    // both still set WM_NAME; a negative error leaves WM_NAME unset.
    if (Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &property) >= Success) {
        XSetWMName(display, window, &property);
        XFree(property.value);
    }
    XClassHint hint{};
    // Copied into strings because XClassHint takes non-const char pointers.
    std::string name = "kestrovane";
    std::string klass = class_name;
    hint.res_name = name.data();
    hint.res_class = klass.data();
    XSetClassHint(display, window, &hint);
    Atom delete_window = atom(display, "WM_DELETE_WINDOW");
    // Listing WM_DELETE_WINDOW makes the window manager send a ClientMessage on close instead of
    // cutting the connection.
    XSetWMProtocols(display, window, &delete_window, 1);
}

bool is_delete_request(Display* display, const XEvent& event) {
    return event.type == ClientMessage && event.xclient.message_type == atom(display, "WM_PROTOCOLS") &&
           event.xclient.format == 32 &&
           static_cast<Atom>(event.xclient.data.l[0]) == atom(display, "WM_DELETE_WINDOW");
}

void bring_to_front(Display* display, Window window) {
    XMapRaised(display, window);
    // Source indication 2: a request on the user's behalf (they asked to focus the session).
    send_to_root(display, window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
    XRaiseWindow(display, window);
    XFlush(display);
}

void begin_move(Display* display, Window window, Point root_point, unsigned int button) {
    constexpr long move = 8;  // _NET_WM_MOVERESIZE_MOVE
    // The items are root x, root y, direction, button and source indication 1, an ordinary
    // application request.
    send_to_root(display, window, "_NET_WM_MOVERESIZE", {root_point.x, root_point.y, move, static_cast<long>(button), 1});
    XFlush(display);
}

void hide(Display* display, Window window) {
    XWithdrawWindow(display, window, DefaultScreen(display));
    XFlush(display);
}

Point to_client(Display* display, Window window, Point root_point) {
    int x = 0;
    int y = 0;
    Window child = None;
    XTranslateCoordinates(display, DefaultRootWindow(display), window, root_point.x, root_point.y, &x, &y, &child);
    return {x, y};
}

void wait_for_input(Display* display, int fd) {
    // Events already read into Xlib's queue never make the socket readable again, so poll would
    // miss them; they are reported first.
    if (XPending(display) > 0) return;  // flushes the output buffer too
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display), POLLIN, 0}, pollfd{fd, POLLIN, 0}};
    // Waits without a timeout and restarts only after a signal; any other poll error returns at
    // once, and the caller's loop checks again.
    while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
    }
}

bool has_bgrx_visual(Display* display) {
    const int screen = DefaultScreen(display);
    const Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (visual->c_class != TrueColor || (depth != 24 && depth != 32)) return false;
    if (visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff) return false;
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool bits32 = false;
    // When several formats have the window's depth, the last one decides.
    for (int i = 0; i < count; ++i) {
        if (formats[i].depth == depth) bits32 = formats[i].bits_per_pixel == 32;
    }
    if (formats != nullptr) XFree(formats);
    // With these masks, 32 bits per pixel and least-significant byte first, each pixel is stored
    // in memory as B, G, R, X.
    return bits32 && ImageByteOrder(display) == LSBFirst &&
           XRenderFindVisualFormat(display, DefaultVisual(display, screen)) != nullptr;
}

}  // namespace kestrovane::media::x11
