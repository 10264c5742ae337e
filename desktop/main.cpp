// The Kestrovane desktop program: the allocator setting, the log, the generated configuration on
// a thread of its own, the GTK shell with its main window and the set-up hook, then the event loop.

#include "core/log.hpp"
#include "desktop/allocator.hpp"
#include "desktop/embedded_assets.hpp"
#include "desktop/shell/application.hpp"
#include "desktop/deep_links.hpp"
#include "desktop/shell/glib_log.hpp"
#include "desktop/shell/instance.hpp"
#include "desktop/shell/setup.hpp"
#include "desktop/shell/ui_thread.hpp"
#include "native/media/platform/x11.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <pthread.h>

namespace {

using namespace kestrovane;
using namespace kestrovane::desktop;

constexpr int failure_exit_code = 101;

// A start-up failure: its message and where it arose on standard error, then exit code 101.
[[noreturn]] void fail(std::string_view message, std::source_location where = std::source_location::current()) {
    std::fflush(stdout);
    fmt::print(stderr, "{}\n  at {}:{}\n", message, where.file_name(), where.line());
    std::fflush(stderr);
    std::_Exit(failure_exit_code);
}

struct ContextJob {
    AssetSet assets;
    std::optional<ApplicationContext> context;
};

// The configuration is built on a thread with a large stack, away from the UI thread.
ApplicationContext build_context(AssetSet assets) {
    constexpr std::size_t stack_size = 8 * 1024 * 1024;
    ContextJob job{std::move(assets), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            pthread_setname_np(pthread_self(), "context-build");
            auto& job = *static_cast<ContextJob*>(data);
            try {
                job.context = generated_context(std::move(job.assets), embedded_window_icon());
            } catch (const std::exception& error) {
                std::fflush(stdout);
                fmt::print(stderr, "the generated context failed during creation: {}\n", error.what());
                std::fflush(stderr);
                std::_Exit(failure_exit_code);
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(created)));
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

// WebKit hands its pictures over as DMA buffers of the GPU's render node. Without one (a machine
// with no GPU device, a virtual display) the window keeps its first picture for ever, so WebKit
// is asked to paint in shared memory instead, unless the user chose otherwise.
void paint_without_gpu_when_there_is_none() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        if (entry.path().filename().string().starts_with("renderD")) return;
    }
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

shell::LaunchOptions launch_options(int argc, char** argv) {
    shell::LaunchOptions options;
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (i > 0 && argument == "--automation") {
            options.automation = true;
        } else {
            options.arguments.emplace_back(argument);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    set_up_allocator();
    const shell::UiThread ui_thread;
    XInitThreads();
    log::set_min_level(log::Level::Info);
    shell::forward_glib_log();

    ApplicationContext context = build_context(embedded_asset_set());
    shell::LaunchOptions options = launch_options(argc, argv);

    // One instance per user: a later launch hands its arguments to the running one and ends
    // before it opens any window. The running one answers on the UI thread, from the main loop,
    // which starts only once the application below is set up; until then the request waits there.
    auto running = std::make_shared<std::shared_ptr<shell::Application>>();  // the UI thread's alone
    const auto instance = shell::claim_single_instance(
        context.config.identifier, options.arguments, [running](LaunchRequest launch) {
            shell::run_on_ui_thread(
                [running, launch = std::move(launch)] { handle_second_instance(*running, launch); });
        });
    if (!instance) fail(fmt::format("failed to run Kestrovane: {}", instance.error()));
    if (*instance == nullptr) {
        std::fflush(nullptr);
        std::_Exit(0);
    }

    paint_without_gpu_when_there_is_none();
    // The media windows are X11 windows, and the work area and window positions come from X11.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        fail(fmt::format("failed to run Kestrovane: cannot open the X display {}",
                         display != nullptr && *display != '\0' ? display : "(DISPLAY is not set)"));
    }
    // GTK put its own X error handler in place of the media module's, and GTK's ends the program.
    media::x11::reinstall_error_handlers(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()));

    auto app = shell::Application::create(std::move(context), std::move(options));
    *running = app;
    const auto exit_code = app->run(shell::setup_app);
    if (!exit_code) fail(fmt::format("Failed to setup app: {}", exit_code.error()));
    // Nothing is saved or stopped at the end: sessions, sockets and windows end with the process.
    std::fflush(nullptr);
    std::_Exit(*exit_code);
}
