// The one seam between the compiled tier and the operating system and processor: memory for machine code,
// the bounds of the running thread's stack, and whether this machine can run code from `x64_compile.cpp` at
// all. Everything platform-specific of the compiled tier lives behind these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wasm::detail::native_os {

// True when the processor is x86-64 and the native-call edges of the compiled tier (entry from C++, calls of
// the runtime's helpers) are built for this system's calling convention. Elsewhere only the interpreter runs.
bool supported();

// Memory for machine code: mapped writable (never executable), then turned read-only and executable; it is
// never both at once. `seal` fails (false) when the system refuses; the memory is then released by `release`.
void* map_writable(size_t bytes);
// Copies `bytes` of machine code to `to`, memory from `map_writable` not sealed yet. Where the system allows,
// the kernel writes it (the pages are never touched through this thread's mappings before they are sealed),
// which makes the first touch of fresh pages and the later `seal` far cheaper on virtual machines that shadow
// page tables; otherwise an ordinary copy.
void copy_in(void* to, const void* from, size_t bytes);
bool seal(void* p, size_t bytes);
void release(void* p, size_t bytes);
// The granularity of `seal`.
size_t page_size();

// The lowest address the running thread's stack may grow down to, or 0 when it is unknown.
uintptr_t stack_low();
// The size of the running thread's whole stack, or 0 when it is unknown.
size_t stack_size();

// What machine code kept for later relies on: the build identity of the program (or library) holding the
// engine, empty when it cannot be told; and the processor's feature bits.
std::vector<uint8_t> build_id();
uint64_t cpu_features();

// Memories with guard regions: the whole range machine code can reach from a memory's base is reserved with
// no access, and only the memory's current size is made readable and writable, in place. False where this
// system has no such backend (machine code then checks every access explicitly).
bool guard_regions_supported();
// A reservation of address space with no access: `base` is where the memory starts, `start` and `bytes` what
// `release` gives back. The stretch [start, base) lies below the memory, where no access of machine code can
// reach (every address is the base plus unsigned parts).
struct Reservation {
    uint8_t* start = nullptr;
    uint8_t* base = nullptr;
    size_t bytes = 0;
};
// Reserves `reach` bytes from the base on; an empty reservation when the system refuses (address-space limits).
// Where the system has large pages, the base is placed so that base + `first` lies on a 2 MiB boundary, the
// stretch below the base up to the boundary before it reserved too (where that stretch is smaller than `first`;
// otherwise the base is on the boundary): committing [start, base + first) then covers whole 2 MiB pages only, and a memory of any size starts on large pages (a large page can back only a
// 2 MiB stretch that is all of one protection, and splitting one into small pages in place makes every first
// touch of them a trap again on virtual machines).
Reservation reserve(size_t reach, size_t first);
// Makes [p, p + bytes) of a reservation readable and writable (zero-filled the first time); false if refused.
bool commit(void* p, size_t bytes);
// Has the system back [p, p + bytes) of committed memory with pages now, ahead of writes to all of it: one call in
// place of a fault a page. Only a hint: where the system cannot, the pages fault in as they are written.
void prefault(void* p, size_t bytes);
// `release` gives a reservation back.

// A fault at a machine-code instruction: `redirect` is asked with the faulting instruction's address and
// the faulting data address, and answers where the thread goes on (the instruction is not run), or null when
// the fault is not its to take; then the handler that was installed before goes on with it unchanged (the
// default one ends the process as it would have). `redirect` runs inside the signal handler: it may not take
// locks or allocate. Installed once per process; later calls do nothing. False when it could not be.
using FaultRedirect = const void* (*)(uintptr_t pc, uintptr_t addr);
bool install_fault_handler(FaultRedirect redirect);

}  // namespace wasm::detail::native_os
