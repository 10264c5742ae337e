// The program's allocator setting, seen from a thread other than the main one, as the media calls
// run on the runtime's blocking threads.

#include "desktop/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace kestrovane::desktop {
namespace {

// Left at glibc's defaults, freeing the first picture raises the mmap threshold to its size, so
// the second comes from the thread's arena, which keeps it once freed.
TEST(Allocator, EveryPictureIsMappedOnItsOwnAfterOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
    set_up_allocator();
    std::thread media([] {
        for (int picture = 0; picture < 3; ++picture) {
            const std::size_t mapped_before = mallinfo2().hblkhd;
            const std::vector<std::uint8_t> bgra(std::size_t{1920} * 1080 * 4, 1);
            EXPECT_GE(mallinfo2().hblkhd - mapped_before, bgra.size()) << "picture " << picture;
        }
    });
    media.join();
}

}  // namespace
}  // namespace kestrovane::desktop
