#include "desktop/shell/ui_thread.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace kestrovane::desktop::shell {
namespace {

// Work handed over before the main loop runs (a later launch, a task's event while the program
// starts) must neither run on the thread that hands it over nor jump the queue.
TEST(UiThreadTest, WorkFromAnotherThreadWaitsForTheLoopAndRunsThereInOrder) {
    const UiThread ui_thread;
    const std::thread::id ui = std::this_thread::get_id();
    // Written by the work only; read once the handing thread has ended, or on this thread.
    std::vector<std::pair<int, std::thread::id>> ran;
    std::thread other([&ran] {
        for (int i = 0; i < 3; ++i) run_on_ui_thread([&ran, i] { ran.emplace_back(i, std::this_thread::get_id()); });
    });
    other.join();
    EXPECT_TRUE(ran.empty()) << "the work ran before the loop, on the thread that handed it over";

    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ran, (std::vector<std::pair<int, std::thread::id>>{{0, ui}, {1, ui}, {2, ui}}));

    // On the UI thread itself it runs at once.
    run_on_ui_thread([&ran, ui] { ran.emplace_back(3, ui); });
    EXPECT_EQ(ran.size(), 4u);
}

}  // namespace
}  // namespace kestrovane::desktop::shell
