#pragma once
// Work handed to the GTK main loop from any thread.

#include <functional>

namespace kestrovane::desktop::shell {

// Runs `work` on the UI thread: at once when called there, else from the main loop, in the order
// of the calls.
void run_on_ui_thread(std::function<void()> work);

}  // namespace kestrovane::desktop::shell
