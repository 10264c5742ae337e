/*
 * Claims the default GLib main context for the thread that constructs a UiThread and gives it back
 * on destruction; run_on_ui_thread queues work on that context.
 */
#include "desktop/shell/ui_thread.hpp"

#include <glib.h>

namespace kestrovane::desktop::shell {

UiThread::UiThread() {
    if (!g_main_context_acquire(nullptr)) g_error("another thread owns the main context");
}

UiThread::~UiThread() { g_main_context_release(nullptr); }

void run_on_ui_thread(std::function<void()> work) {
    // The callable is moved to the heap; GLib runs it once, because it returns G_SOURCE_REMOVE,
    // and then frees it through the destroy notify.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace kestrovane::desktop::shell
