// The runner's heap on large pages, where the system has them.
#pragma once

#include <cstddef>

namespace runner {

// Sets the heap up so that most of its first `reserve` bytes sit on 2 MiB pages: a start touches a few
// megabytes of fresh heap (the loaded component's tables and types), and each first touch of a 4 KiB page
// is a trap of its own, which under virtualisation costs tens of microseconds. Call it first thing, before
// the heap has grown. Gives whether the large-page area was set up; where it was not (another C library,
// another system, or transparent huge pages switched off) the heap stays as it was.
bool use_large_heap_pages(std::size_t reserve);

// Ends what `use_large_heap_pages` set for the start, once the start is done (the first plugin loaded): blocks
// of more than 128 KiB get mappings of their own again and a free top of more than 128 KiB is given back, as
// the allocator does by default, so that what a long-running runner frees (a plugin's memory, grown and
// dropped) goes back to the system; then the heap's free pages are given back. What the start placed on large
// pages stays there.
void end_large_heap_pages();

// Gives the heap's free pages back to the system, after work that used much more of it than what follows
// needs (compiling a component): a heap set up as above does not give them back by itself.
void give_back_free_heap();

}  // namespace runner
