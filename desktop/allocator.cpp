#include "desktop/allocator.hpp"

#include <malloc.h>

namespace kestrovane::desktop {

void set_up_allocator() {
    // Setting either threshold also turns glibc's raising of both off.
    constexpr int kThresholdBytes = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, kThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kThresholdBytes);
}

}  // namespace kestrovane::desktop
