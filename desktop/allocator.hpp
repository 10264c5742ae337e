#pragma once
// The program's one setting of the C library's allocator.

namespace kestrovane::desktop {

// Holds glibc's mmap and trim thresholds at the 128 KiB it starts with. Left to itself, glibc
// raises them when a large mapped block is freed (after a 1080p picture: to 8 MiB, and the trim
// threshold to twice that); from then on such blocks come from the arena of the thread that asks,
// and each arena keeps what is freed in it. The media calls run on many threads, so each of them
// kept pictures and decoder buffers long after their sessions had ended. Held at 128 KiB, every
// picture and picture plane is mapped on its own and goes back to the system when freed.
// Called first in main, before any thread starts; the libraries leave the allocator alone.
void set_up_allocator();

}  // namespace kestrovane::desktop
