#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/daemon.hpp"

namespace {

// The daemon idles for hours between passes that allocate and free tens of
// megabytes at once (the tables and results of a pass over a large folder).
// The allocator's defaults keep much of that: after a large block is freed
// it raises its mmap threshold (up to 32 MiB), so later large blocks come
// from the heap and leave it fragmented, and every thread may get an arena
// of its own. A fixed threshold hands blocks of 4 MiB and more back to the
// system as soon as they are freed; it stays above the 1 MiB read buffer of
// each file hash, which would otherwise be mapped and unmapped per file. The
// pass runner trims what is left after each pass. Two arenas are plenty for
// a daemon that mostly waits. Set before any thread starts.
void tuneAllocator() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  return ravik::app::runDaemon(args);
}
