/*
 * Starts a private Xvfb display with the openbox window manager for the shell's tests, and offers
 * helpers that read X properties and wait on conditions. The constructor tries Xvfb up to three
 * times, reading the display number it reports through a pipe. It then points this process's
 * DISPLAY and GDK settings at that display, writes the resource text before other clients connect,
 * and starts openbox, waiting until openbox frames a probe window. add_top_panel depends on that
 * running window manager to shrink the work area. The destructor stops the processes after closing
 * the connection.
 */
#include "desktop/shell/tests/x_session.hpp"

#include <glib.h>

#include <X11/Xatom.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Spawned programs inherit this environment, so openbox sees the DISPLAY set by the constructor.
extern char** environ;

namespace kestrovane::desktop::shell::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the arguments by value so that data() yields mutable strings that outlive the posix_spawnp
// call; argv[0] is looked up in PATH, and a failed start throws.
pid_t spawn(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    return pid;
}

void stop(pid_t pid) {
    // A pid of -1 means nothing was started, and passing it to kill would signal every process the
    // user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Reads up to 64 items of a property; Xlib hands back 32-bit items as longs, hence the cast. The
// result is empty when the property is absent or has another format.
std::vector<long> cardinals(Display* display, Window window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 32) values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        XFree(data);
    }
    return values;
}

// Polls every 20 ms for up to 10 s; done is checked before the deadline, so a condition that turns
// true at the last moment still counts.
bool wait_for(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Xvfb's display number, once it serves one; nothing when it gave up on the way.
std::string start_xvfb(const XSessionOptions& options, pid_t& xvfb) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    // -displayfd lets Xvfb choose a free display and write its number and a newline to the
    // inherited pipe; closing our copy of the write end makes the read below end if Xvfb exits
    // without answering.
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
                  std::to_string(options.width) + "x" + std::to_string(options.height) + "x24", "-nolisten", "tcp",
                  "-noreset"});
    ::close(pipe_fds[1]);
    std::string number;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(pipe_fds[0]);
    // No number means Xvfb gave up: it is reaped and the pid reset, so the next attempt starts
    // clean.
    if (number.empty()) {
        stop(xvfb);
        xvfb = -1;
    }
    return number;
}

}  // namespace

XSession::XSession(const XSessionOptions& options) {
    // Under a heavy load, Xvfb now and then fails to compile its keyboard map and gives up at
    // once; a second start is enough.
    std::string number;
    for (int attempt = 0; attempt < 3 && number.empty(); ++attempt) number = start_xvfb(options, xvfb_);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    // A reported "5" becomes ":5".
    display_name_ = ":" + number;
    ::setenv("DISPLAY", display_name_.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("GDK_SCALE");
    ::unsetenv("WAYLAND_DISPLAY");

    display_ = XOpenDisplay(display_name_.c_str());
    if (display_ == nullptr) {
        stop(xvfb_);
        throw std::runtime_error("cannot open " + display_name_);
    }
    const Window root = DefaultRootWindow(display_);
    // GTK reads RESOURCE_MANAGER, which holds for example Xft.dpi, when it connects, so the text
    // must be in place before gtk_init_check runs.
    if (!options.resources.empty()) {
        XChangeProperty(display_, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(options.resources.data()),
                        static_cast<int>(options.resources.size()));
        XSync(display_, False);
    }

    window_manager_ = spawn({"openbox", "--sm-disable"});
    // Openbox announces itself before it manages windows: it runs once it frames a new one.
    const Window probe = XCreateSimpleWindow(display_, root, 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(display_, probe);
    XSync(display_, False);
    // _NET_FRAME_EXTENTS appears on the probe only once openbox manages windows, which is later
    // than the moment it announces itself.
    const bool running = wait_for([this, probe] { return !cardinals(display_, probe, "_NET_FRAME_EXTENTS").empty(); });
    XDestroyWindow(display_, probe);
    XSync(display_, False);
    if (!running) throw std::runtime_error("openbox did not start");
}

XSession::~XSession() {
    // The panel window belongs to this connection, so it is destroyed before the connection
    // closes.
    if (panel_ != 0) XDestroyWindow(display_, panel_);
    if (display_ != nullptr) XCloseDisplay(display_);
    stop(window_manager_);
    stop(xvfb_);
}

void XSession::add_top_panel(int height) {
    const int screen = DefaultScreen(display_);
    const Window root = DefaultRootWindow(display_);
    const int width = DisplayWidth(display_, screen);
    panel_ = XCreateSimpleWindow(display_, root, 0, 0, width, height, 0, 0, 0);
    const Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display_, panel_, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
    // _NET_WM_STRUT_PARTIAL's top entry and its x range: on a 1024-wide screen with height 40, 40
    // pixels are reserved from x 0 to 1023.
    const long strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
    XChangeProperty(display_, panel_, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
    XMapWindow(display_, panel_);
    XSync(display_, False);
    // The work area's second value is its top edge; it equals height once openbox has moved the
    // work area below the strip.
    if (!wait_for([this, root, height] {
            const auto area = cardinals(display_, root, "_NET_WORKAREA");
            return area.size() >= 4 && area[1] == height;
        })) {
        std::string area;
        for (long v : cardinals(display_, root, "_NET_WORKAREA")) area += std::to_string(v) + " ";
        throw std::runtime_error("the window manager did not reserve the panel's strip: " + area);
    }
}

// Drains every pending GLib event before each check, so done sees the latest state; done is tested
// before the deadline, and the loop sleeps 10 ms between passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kestrovane::desktop::shell::testing
