#include "large_pages.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace runner {

#if defined(__linux__) && defined(__GLIBC__)

bool use_large_heap_pages(std::size_t reserve) {
    constexpr uintptr_t large = uintptr_t{2} << 20;
    auto align_up = [&](uintptr_t a) { return (a + large - 1) & ~(large - 1); };
    // Large blocks come from the heap too, instead of each from a mapping of its own on small pages; the
    // heap is never given back at its top (an area grown again would have small pages); and it grows by
    // `reserve` at once, so that one area can be advised.
    if (mallopt(M_MMAP_THRESHOLD, 32 << 20) == 0 ||
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(reserve) * 2) == 0 ||
        mallopt(M_TOP_PAD, static_cast<int>(reserve)) == 0)
        return false;
    // Up to the next 2 MiB boundary the heap stays on small pages: a filler that is never touched (nor
    // freed) takes that stretch, from where the heap's free top starts now, so that what the program
    // allocates next lies past the boundary. It ends a little short of it: the heap writes the size of its
    // free top right after it, and a page touched before the advice below would keep its 2 MiB on small
    // pages.
    void* probe = std::malloc(1);
    if (!probe) return false;
    auto top = reinterpret_cast<uintptr_t>(probe);
    std::free(probe);
    uintptr_t boundary = align_up(top + 4096);
    void* filler = std::malloc(boundary - top - 64);
    if (!filler) return false;
    auto end = reinterpret_cast<uintptr_t>(sbrk(0));
    uintptr_t from = boundary;
    if (end == static_cast<uintptr_t>(-1) || end <= from + large) return false;
    return madvise(reinterpret_cast<void*>(from), (end - from) & ~(large - 1), MADV_HUGEPAGE) == 0;
}

void end_large_heap_pages() {
    constexpr int standard = 128 << 10;
    (void)mallopt(M_MMAP_THRESHOLD, standard);
    (void)mallopt(M_TRIM_THRESHOLD, standard);
    (void)mallopt(M_TOP_PAD, standard);
    give_back_free_heap();
}

void give_back_free_heap() {
    (void)malloc_trim(0);
}

#else

bool use_large_heap_pages(std::size_t) {
    return false;
}
void end_large_heap_pages() {}
void give_back_free_heap() {}

#endif

}  // namespace runner
