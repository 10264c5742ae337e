#pragma once
// Work handed to the GTK main loop from any thread.

#include <functional>

namespace kestrovane::desktop::shell {

// While it lives, the thread that made it is the UI thread: it owns the default main context, so
// work handed over from any other thread waits for the main loop even before the loop runs (GLib
// would otherwise run it at once on the thread that hands it over). `main` makes one first, before
// any other thread exists.
class UiThread {
public:
    UiThread();
    ~UiThread();
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;
};

// Runs `work` on the UI thread: at once when called there, else from the main loop, in the order
// of the calls.
void run_on_ui_thread(std::function<void()> work);

}  // namespace kestrovane::desktop::shell
