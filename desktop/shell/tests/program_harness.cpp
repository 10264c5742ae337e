/*
 * Test helpers that start the real program and look at what it does. Each process gets its own
 * output file. RunningProgram and run_program spawn the program directly and reap it. Program
 * starts WebKitWebDriver, opens a session that launches the program, and then talks to the page
 * over WebDriver HTTP calls made with libcurl. ProgramService bind-mounts a hosts file and a CA
 * bundle so that launched programs reach the fake service. The Xlib helpers find windows by title,
 * read their pixels for PNG screenshots, and ask the window manager to close them.
 */
#include "desktop/shell/tests/program_harness.hpp"

#include "desktop/service.hpp"
#include "desktop/url.hpp"

#include <curl/curl.h>
#include <png.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// The calling process's environment, which TestFolders::environment copies before it replaces its
// own entries.
extern char** environ;

namespace kestrovane::desktop::shell::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

// The pointers point into the buffers of `texts`, so they stay valid only while `texts` lives
// unchanged. The trailing nullptr ends the array, as argv and envp must be ended.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Starts `arguments` with `environment`, standard output and error into `output`.
pid_t spawn(std::vector<std::string> arguments, std::vector<std::string> environment,
            const std::filesystem::path& output) {
    // `arguments` and `environment` are taken by value so that c_strings can point into buffers
    // that outlive the posix_spawnp call. The child gets `environment` alone, not this process's
    // environment.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Append mode with O_CREAT lets several processes write to one log, such as the driver's log.
    // The file is created owner-only (0600) when it does not exist.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error becomes a copy of the new standard output, so both streams end up in `output`
    // in the order they were written.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    auto argv = c_strings(arguments);
    auto envp = c_strings(environment);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]. It returns an error number rather than setting
    // errno, which is why `failed` is passed to strerror.
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(failed));
    return pid;
}

// The exit code once the process has ended within `limit`; nothing (and the process killed) otherwise.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    // WNOHANG makes waitpid answer 0 while the child still runs, so the loop polls every 20 ms
    // instead of blocking past the deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // Once past the deadline, the child is killed and then reaped with a blocking waitpid so
        // that no zombie is left.
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by a signal reports 128 plus the signal number, as shells do. For example,
    // SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

// A missing or unreadable file gives an empty string rather than an error.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// libcurl write callback. `out` is the std::string set with CURLOPT_WRITEDATA. Returning the full
// byte count tells libcurl that every byte was taken.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::optional<std::string> text_property(Display* display, Window window, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> text;
    // The length is counted in 32-bit units, so at most 4096 bytes are read and longer titles come
    // back cut short. Any type other than `type`, or any format other than 8-bit, gives nothing.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 8 && actual == type) text = std::string(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return text;
}

// Prefers the EWMH UTF-8 title and falls back to the legacy WM_NAME as Latin-1 STRING.
std::optional<std::string> window_title(Display* display, Window window) {
    if (auto title = text_property(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False))) {
        return title;
    }
    return text_property(display, window, "WM_NAME", XA_STRING);
}

// The file of CA certificates that libcurl trusts when a program sets none.
std::filesystem::path curl_ca_bundle() {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    char* path = nullptr;
    // The path string belongs to the handle, so it is copied into `bundle` before
    // curl_easy_cleanup frees it.
    const bool known = curl_easy_getinfo(curl, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr;
    std::filesystem::path bundle = known ? path : "";
    curl_easy_cleanup(curl);
    if (bundle.empty()) throw std::runtime_error("libcurl names no CA bundle");
    return bundle;
}

// The system's hosts file with `host` on 127.0.0.1 added, written to `path`.
std::filesystem::path hosts_leading_home(const std::filesystem::path& path, const std::string& host) {
    // The leading newline keeps the added entry on a line of its own when the system file does not
    // end with one.
    std::ofstream(path) << read_text("/etc/hosts") << "\n127.0.0.1 " << host << "\n";
    return path;
}

std::vector<Window> children(Display* display, Window window) {
    Window root = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    // XQueryTree answers zero on failure, and then the result is empty. The list it returns must
    // be freed with XFree once copied.
    if (XQueryTree(display, window, &root, &parent, &list, &count) != 0 && list != nullptr) {
        out.assign(list, list + count);
        XFree(list);
    }
    return out;
}

}  // namespace

// `done` runs before the deadline is checked, so it runs at least once even with a zero limit and
// a first true answer costs no sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

ProgramService::ProgramService(const TestFolders& folders) : ProgramService(folders, program_origin()) {}

ProgramService::Origin ProgramService::program_origin() {
    const auto url = desktop::Url::parse(desktop::service_base_url);
    // A malformed built-in address throws rather than leaving the tests to aim the fake service at
    // nothing.
    if (!url) throw std::runtime_error("cannot read the service address " + std::string(desktop::service_base_url));
    // The address is an https origin: its port is 443 unless it names another.
    return {url->host(), url->port().value_or(443)};
}

// Members are built in declaration order, so service_ exists before trusted_ asks it for its CA
// file. Destruction runs in reverse, so both mounts go before the service stops.
ProgramService::ProgramService(const TestFolders& folders, const Origin& origin)
    : service_(desktop::testing::FakeService::Certificate::Trusted, origin.host, origin.port),
      hosts_(hosts_leading_home(folders.root() / "hosts", origin.host), "/etc/hosts"),
      trusted_(service_.ca_file(), curl_ca_bundle()) {}

ProgramService::Cover::Cover(const std::filesystem::path& replacement, std::filesystem::path target)
    : target_(std::move(target)) {
    // A bind mount needs `target` to exist already. The mount is visible only in this process's
    // mount namespace and the children started after it.
    if (::mount(replacement.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("cannot mount over " + target_.string() + ": " + std::strerror(errno));
    }
}

// MNT_DETACH unmounts lazily even while the file is in use. Any failure is ignored, since a
// destructor cannot throw.
ProgramService::Cover::~Cover() { ::umount2(target_.c_str(), MNT_DETACH); }

std::filesystem::path artifact_directory() {
    // KESTROVANE_ARTIFACT_DIR is fixed at build time. The directory is created on every call, so
    // callers may write into it straight away.
    const std::filesystem::path directory = KESTROVANE_ARTIFACT_DIR;
    std::filesystem::create_directories(directory);
    return directory;
}

TestFolders::TestFolders() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrovane-program-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in `pattern` in place, and the rewritten text becomes the root.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* folder : {"config", "runtime", "data", "cache"}) {
        std::filesystem::create_directory(root_ / folder);
        // Permissions are set after creation to make each folder 0700 whatever the umask. The XDG
        // base directory spec requires XDG_RUNTIME_DIR to be owned by the user with mode 0700.
        std::filesystem::permissions(root_ / folder, std::filesystem::perms::owner_all);
    }
}

TestFolders::~TestFolders() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> TestFolders::environment() const {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        // Replaced below: with a name twice in the environment, the first one counts.
        if (text.starts_with("XDG_") || text.starts_with("NO_COLOR=") || text.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
            text.starts_with("ASAN_OPTIONS=")) {
            continue;
        }
        out.emplace_back(text);
    }
    // Every XDG variable of the caller was dropped above, so only these four reach the program.
    // Other XDG names, such as XDG_SESSION_TYPE, are not passed on at all.
    out.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    out.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
    out.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    out.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    out.push_back("NO_COLOR=1");
    if (!session_bus_.empty()) out.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_bus_);
    // Sound goes nowhere, and the sanitizers' leak report at exit is about GTK's, not ours.
    out.push_back("KESTROVANE_AUDIO_DEVICE=null");
    // The caller's sanitizer options are kept and leak detection is switched off. For example,
    // ASAN_OPTIONS=abort_on_error=1 becomes ASAN_OPTIONS=abort_on_error=1:detect_leaks=0. When the
    // variable is unset, none is passed.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        out.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
    }
    return out;
}

ExitResult run_program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                       std::chrono::milliseconds limit) {
    RunningProgram program(arguments, environment);
    ExitResult result;
    result.exit_code = program.wait_for_exit(limit);
    // The output is read before `program` is destroyed, because its destructor deletes the output
    // file.
    result.output = program.output();
    return result;
}

RunningProgram::RunningProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    char path[] = "/tmp/kestrovane-run-XXXXXX";
    // mkstemp only reserves a unique file name. The descriptor is closed because spawn reopens the
    // file by path.
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    output_path_ = path;
    // KESTROVANE_PROGRAM, the build's program path, becomes argv[0], ahead of the caller's
    // arguments.
    std::vector<std::string> argv{KESTROVANE_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = spawn(argv, environment, output_path_);
}

RunningProgram::~RunningProgram() {
    // A zero limit kills a program that is still running and reaps it at once, so no child
    // outlives the object.
    if (!exit_code_) wait_for_exit(0ms);
    std::filesystem::remove(output_path_);
}

int RunningProgram::wait_for_exit(std::chrono::milliseconds limit) {
    // The first answer is cached, including -1 after a timeout and kill. Later calls return it
    // whatever their limit.
    if (!exit_code_) exit_code_ = testing::wait_for_exit(pid_, limit).value_or(-1);
    return *exit_code_;
}

std::string RunningProgram::output() const { return read_text(output_path_); }

Program::Program(const TestFolders& folders, std::vector<std::string> arguments) : folders_(folders) {
    log_path_ = folders.root() / "program.log";
    port_ = 4444;  // alone in the test's network namespace
    // The driver is found on PATH. Its output goes to program.log, which log() reads and the
    // destructor copies to the artifacts.
    driver_pid_ = spawn({"WebKitWebDriver", "--port=" + std::to_string(port_)}, folders.environment(), log_path_);
    if (!eventually([&] {
            try {
                // Until the driver listens, the request fails to connect and throws. The catch
                // turns that into "not ready yet", so polling continues for eventually's default
                // limit.
                return request("GET", "/status", nullptr)["value"]["ready"] == true;
            } catch (const std::exception&) {
                return false;
            }
        })) {
        throw std::runtime_error("WebKitWebDriver did not start");
    }
    // --automation is put ahead of the caller's arguments. The capabilities tell WebKitWebDriver
    // which binary to launch and with which arguments.
    arguments.insert(arguments.begin(), "--automation");
    const nlohmann::json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", KESTROVANE_PROGRAM}, {"args", arguments}}}}}}}};
    const nlohmann::json session = request("POST", "/session", capabilities);
    if (!session["value"].contains("sessionId")) {
        throw std::runtime_error("no WebDriver session: " + session.dump() + "\n" + log());
    }
    session_ = session["value"]["sessionId"];
    if (!eventually([&] {
            // The page counts as loaded only when the document is complete and the bridge object
            // window.__KESTROVANE__ exists.
            return evaluate("return document.readyState === 'complete' && !!window.__KESTROVANE__;") == true;
        })) {
        throw std::runtime_error("the page did not load:\n" + log());
    }
}

Program::~Program() {
    if (!session_.empty()) {
        try {
            // Errors are swallowed because the destructor must go on to stop the driver and save
            // the log.
            request("DELETE", "/session/" + session_, nullptr);
        } catch (const std::exception&) {
        }
    }
    if (driver_pid_ > 0) {
        ::kill(driver_pid_, SIGTERM);
        // wait_for_exit kills the driver with SIGKILL if it has not ended 5 s after SIGTERM.
        wait_for_exit(driver_pid_, 5s);
    }
    std::error_code ignored;
    // The log is saved under the current test's name, overwriting the file of an earlier run. Copy
    // errors are ignored.
    std::filesystem::copy_file(log_path_,
                               artifact_directory() /
                                   (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log"),
                               std::filesystem::copy_options::overwrite_existing, ignored);
}

nlohmann::json Program::request(const std::string& method, const std::string& path, const nlohmann::json& body) const {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // A null body sends no payload. Non-null bodies are serialized once, here, and kept alive
    // until curl_easy_perform returns.
    const std::string payload = body.is_null() ? std::string() : body.dump();
    std::string response;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // CURLOPT_CUSTOMREQUEST sets the HTTP verb as given. Only methods other than GET and DELETE
    // carry the JSON body below.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Proxy settings in the environment are ignored, so the loopback request goes straight to the
    // driver.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    if (method != "GET" && method != "DELETE") {
        // CURLOPT_POSTFIELDS does not copy the data, so `payload` must outlive the perform call,
        // which it does.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) throw std::runtime_error(std::string("WebDriver request failed: ") + curl_easy_strerror(code));
    // A reply that is not JSON makes parse throw.
    return nlohmann::json::parse(response);
}

nlohmann::json Program::evaluate(const std::string& script, const nlohmann::json& args) {
    const auto reply = request("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
    // A WebDriver error arrives as an object in "value" with an "error" key. A script that returns
    // such an object is treated the same way and throws.
    if (reply["value"].is_object() && reply["value"].contains("error")) {
        throw std::runtime_error("script failed: " + reply.dump() + "\n" + log());
    }
    return reply["value"];
}

nlohmann::json Program::evaluate_async(const std::string& script, const nlohmann::json& args) {
    const auto reply = request("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
    if (reply["value"].is_object() && reply["value"].contains("error")) {
        throw std::runtime_error("script failed: " + reply.dump() + "\n" + log());
    }
    return reply["value"];
}

std::expected<nlohmann::json, std::string> Program::invoke(const std::string& command, const nlohmann::json& args) {
    const nlohmann::json outcome = evaluate_async(
        R"JS(const [command, args, done] = arguments;
        window.__KESTROVANE__.invoke(command, args).then(
          (result) => done({ resolved: result === undefined ? 'undefined' : result }),
          (error) => done({ rejected: typeof error === 'string' ? error : 'not a text but ' + typeof error + ': ' + error }));)JS",
        {command, args});
    if (outcome.contains("rejected")) return std::unexpected(outcome["rejected"].get<std::string>());
    return outcome["resolved"];
}

void Program::listen(const std::string& event) {
    const nlohmann::json outcome = evaluate_async(
        R"JS(const [event, done] = arguments;
        const all = window.__kestrovaneTestEvents = window.__kestrovaneTestEvents || {};
        const list = all[event] = all[event] || [];
        window.__KESTROVANE__.listen(event, (record) => list.push(record)).then(
          (unlisten) => done(typeof unlisten === 'function'), (error) => done(String(error)));)JS",
        {event});
    // The script answers true only when the bridge hands back an unlisten function. A failure
    // answers with the error text, which is thrown here.
    if (outcome != true) throw std::runtime_error("listen failed: " + outcome.dump());
}

std::vector<nlohmann::json> Program::events(const std::string& event) {
    // An event that was never listened to gives an empty list.
    return evaluate("return (window.__kestrovaneTestEvents || {})[arguments[0]] || [];", {event});
}

void Program::enter_frame(const std::string& css) {
    const auto found =
        request("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
    // The element reference returned by the lookup is passed as the frame id. Later evaluate calls
    // run in that frame.
    request("POST", "/session/" + session_ + "/frame", {{"id", found["value"]}});
}

// A null id returns the session to the top-level page.
void Program::leave_frame() { request("POST", "/session/" + session_ + "/frame", {{"id", nullptr}}); }

std::string Program::log() const { return read_text(log_path_); }

std::vector<Window> find_windows(Display* display, const std::string& title) {
    std::vector<Window> found;
    // A managed window is a child of its window manager's frame.
    for (Window top : children(display, DefaultRootWindow(display))) {
        if (window_title(display, top) == title) found.push_back(top);
        for (Window client : children(display, top)) {
            if (window_title(display, client) == title) found.push_back(client);
        }
    }
    return found;
}

bool is_viewable(Display* display, Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

std::optional<Window> wait_for_window(Display* display, const std::string& title, std::chrono::milliseconds limit) {
    std::optional<Window> window;
    eventually(
        [&] {
            for (Window candidate : find_windows(display, title)) {
                // When several candidates are viewable, the last one in the list wins. A timeout
                // leaves the result empty.
                if (is_viewable(display, candidate)) window = candidate;
            }
            return window.has_value();
        },
        limit);
    return window;
}

Pixels window_pixels(Display* display, Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) throw std::runtime_error("no such window");
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) throw std::runtime_error("XGetImage failed");
    Pixels pixels{attributes.width, attributes.height,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(attributes.width) * attributes.height * 4)};
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long value = XGetPixel(image, x, y);
            std::uint8_t* out = pixels.rgba.data() + (static_cast<std::size_t>(y) * attributes.width + x) * 4;
            // The fixed shifts give correct bytes only for masks 0xff0000, 0x00ff00 and 0x0000ff.
            // For example, pixel 0x336699 becomes RGB 0x33, 0x66, 0x99.
            out[0] = static_cast<std::uint8_t>((value & image->red_mask) >> 16);
            out[1] = static_cast<std::uint8_t>((value & image->green_mask) >> 8);
            out[2] = static_cast<std::uint8_t>(value & image->blue_mask);
            // Alpha is always opaque, because the X image carries none.
            out[3] = 255;
        }
    }
    XDestroyImage(image);
    return pixels;
}

std::filesystem::path save_png(const Pixels& pixels, const std::string& name) {
    png_image image;
    // The simplified libpng API needs a zeroed png_image, including a null opaque field, before
    // writing.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(pixels.width);
    image.height = static_cast<png_uint_32>(pixels.height);
    image.format = PNG_FORMAT_RGBA;
    const auto path = artifact_directory() / (name + ".png");
    // A row stride of 0 makes libpng assume tightly packed rows of width × 4 bytes, as
    // window_pixels produces.
    png_image_write_to_file(&image, path.c_str(), 0, pixels.rgba.data(), 0, nullptr);
    return path;
}

void close_through_window_manager(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    // Using CurrentTime instead of an event timestamp leaves the window manager to use the time it
    // receives the message.
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // asked for by the user, through a pager
    // EWMH requests go to the root window with these masks, so the window manager receives the
    // message rather than the client.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // No reply is awaited, so the flush is what actually sends the request.
    XFlush(display);
}

}  // namespace kestrovane::desktop::shell::testing
