// The compiled tier's operating-system seam (see native_os.h). Linux and Windows on x86-64 have a backend
// each; every other system builds the stand-ins at the end, which keep the compiled tier off.
#include "native_os.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace wasm::detail::native_os {

namespace {

// Asked by the system's handler (below, per system) once it is installed.
std::atomic<FaultRedirect> fault_redirect{nullptr};
// Installs this system's fault handler; false when it cannot be.
bool install_system_handler();

struct StackBounds {
    uintptr_t low = 0;
    size_t size = 0;
};
// The running thread's stack as this system tells it: its lowest usable address and its whole size, zeros
// when it cannot be told.
StackBounds query_thread_stack();

const StackBounds& thread_stack() {
    thread_local const StackBounds bounds = query_thread_stack();
    return bounds;
}

}  // namespace

uintptr_t stack_low() { return thread_stack().low; }

size_t stack_size() { return thread_stack().size; }

bool install_fault_handler(FaultRedirect redirect) {
    static std::mutex mutex;
    static bool installed = false;
    std::lock_guard lock(mutex);
    if (installed) return true;
    fault_redirect.store(redirect, std::memory_order_release);
    if (!install_system_handler()) {
        fault_redirect.store(nullptr, std::memory_order_release);
        return false;
    }
    installed = true;
    return true;
}

}  // namespace wasm::detail::native_os

#if defined(__x86_64__) && (defined(__linux__) || defined(_WIN64))
#include <cpuid.h>

namespace wasm::detail::native_os {

uint64_t cpu_features() {
    // Feature leaves only: leaf 1's ebx holds the running core's id, which differs between cores.
    unsigned a = 0, b = 0, c = 0, d = 0;
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&](unsigned v) {
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 0x100000001B3ull;
        }
    };
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        mix(c);
        mix(d);
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        mix(b);
        mix(c);
        mix(d);
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) {
        mix(c);
        mix(d);
    }
    return h;
}

}  // namespace wasm::detail::native_os
#endif

#if defined(__linux__) && defined(__x86_64__)
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace wasm::detail::native_os {

bool supported() { return true; }

void* map_writable(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void copy_in(void* to, const void* from, size_t bytes) {
    // This process writing its own memory needs no permission beyond being itself; the target must be
    // writable (the kernel honours the protection), so this writes nothing a plain copy could not. A refusal
    // (a sandbox that filters the call) or a short write leaves the rest to `memcpy`.
    size_t done = 0;
    iovec local{const_cast<void*>(from), bytes}, remote{to, bytes};
    ssize_t n = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (n > 0) done = std::min(static_cast<size_t>(n), bytes);
    if (done < bytes) std::memcpy(static_cast<uint8_t*>(to) + done, static_cast<const uint8_t*>(from) + done, bytes - done);
}

bool seal(void* p, size_t bytes) { return mprotect(p, bytes, PROT_READ | PROT_EXEC) == 0; }

void release(void* p, size_t bytes) {
    if (p) munmap(p, bytes);
}

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

namespace {

StackBounds query_thread_stack() {
    StackBounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) b = {reinterpret_cast<uintptr_t>(addr), size};
    pthread_attr_destroy(&attr);
    return b;
}

}  // namespace

std::vector<uint8_t> build_id() {
    // The GNU build-id note of the loaded object whose segments hold this function.
    struct Search {
        uintptr_t at;
        std::vector<uint8_t> id;
    } search{reinterpret_cast<uintptr_t>(&build_id), {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto& s = *static_cast<Search*>(data);
            bool holds = false;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD && s.at >= begin && s.at - begin < ph.p_memsz) holds = true;
            }
            if (!holds) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_NOTE) continue;
                auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
                size_t left = ph.p_memsz;
                while (left >= sizeof(ElfW(Nhdr))) {
                    ElfW(Nhdr) note;
                    std::memcpy(&note, p, sizeof note);
                    size_t name = (note.n_namesz + 3) & ~size_t{3}, desc = (note.n_descsz + 3) & ~size_t{3};
                    if (left - sizeof note < name || left - sizeof note - name < desc) break;
                    const uint8_t* n = p + sizeof note;
                    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(n, "GNU", 4) == 0) {
                        s.id.assign(n + name, n + name + note.n_descsz);
                        return 1;
                    }
                    p += sizeof note + name + desc;
                    left -= sizeof note + name + desc;
                }
            }
            return 1;  // the object holding the engine has no build id
        },
        &search);
    return search.id;
}

bool guard_regions_supported() { return true; }

Reservation reserve(size_t reach, size_t first) {
    // Advised for large pages: where the system backs anonymous memory with them, a memory of megabytes is
    // then written into with one fault per 2 MiB instead of one per 4 KiB page (each a trap, tens of
    // microseconds under virtualisation).
    constexpr size_t large = size_t{2} << 20;
    // Only where that stretch is smaller than the memory itself: a small memory (tests and fuzzers make
    // thousands of one page) would otherwise hold a whole fresh 2 MiB page.
    size_t below = (large - first % large) % large;
    if (below >= first) below = 0;
    size_t bytes = below + reach;
    void* p = mmap(nullptr, bytes + large, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return {};
    auto at = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = (at + large - 1) & ~uintptr_t{large - 1};
    if (aligned > at) munmap(p, aligned - at);
    if (size_t after = large - (aligned - at)) munmap(reinterpret_cast<void*>(aligned + bytes), after);
    (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    auto* start = reinterpret_cast<uint8_t*>(aligned);
    return {start, start + below, bytes};
}

bool commit(void* p, size_t bytes) { return bytes == 0 || mprotect(p, bytes, PROT_READ | PROT_WRITE) == 0; }

void prefault(void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it, and the pages fault in
#endif
    if (bytes != 0) (void)madvise(p, bytes, MADV_POPULATE_WRITE);
}

namespace {

struct sigaction previous_segv;

void on_segv(int sig, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    FaultRedirect redirect = fault_redirect.load(std::memory_order_acquire);
    if (redirect && uc) {
        auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
        if (const void* to = redirect(pc, reinterpret_cast<uintptr_t>(info->si_addr))) {
            uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(to));
            return;
        }
    }
    // Not ours: the handler before ours takes it as if ours were not there.
    const struct sigaction& prev = previous_segv;
    if (prev.sa_flags & SA_SIGINFO) {
        prev.sa_sigaction(sig, info, context);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
    } else {
        // The default action (an ignored fault is not ignored by the system either): returning runs the
        // faulting instruction again, which now ends the process as it would have without us.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
        if (info->si_code <= 0) raise(sig);  // sent, not a fault: it would not come again
    }
}

bool install_system_handler() {
    struct sigaction sa {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // The handler before ours is read first, so that it is in place before ours can run.
    if (sigaction(SIGSEGV, nullptr, &previous_segv) != 0) return false;
    return sigaction(SIGSEGV, &sa, nullptr) == 0;
}

}  // namespace

}  // namespace wasm::detail::native_os

#elif defined(_WIN64) && defined(__x86_64__)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace wasm::detail::native_os {

bool supported() {
    return true;
}

void* map_writable(size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// Nothing to gain from writing through the system here: an ordinary copy.
void copy_in(void* to, const void* from, size_t bytes) {
    std::memcpy(to, from, bytes);
}

bool seal(void* p, size_t bytes) {
    DWORD old = 0;
    if (!VirtualProtect(p, bytes, PAGE_EXECUTE_READ, &old)) return false;
    // The code was written as data: the processor must not run anything it fetched of these bytes before.
    return FlushInstructionCache(GetCurrentProcess(), p, bytes) != 0;
}

// Every caller gives back a whole allocation by its base (code memory, a memory's reservation), which is all
// that MEM_RELEASE can do.
void release(void* p, size_t) {
    if (p) VirtualFree(p, 0, MEM_RELEASE);
}

size_t page_size() {
    static const size_t size = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return static_cast<size_t>(info.dwPageSize);
    }();
    return size;
}

namespace {

StackBounds query_thread_stack() {
    StackBounds b;
    ULONG_PTR lowest = 0, highest = 0;
    GetCurrentThreadStackLimits(&lowest, &highest);
    if (!lowest || highest <= lowest) return b;
    // The bottom of the reservation is never the thread's to use: the system raises its stack overflow
    // when the stack reaches the guard page above the pages it keeps for handling that exception (the
    // thread's stack guarantee). Both lie above `lowest`.
    ULONG guarantee = 0;
    if (!SetThreadStackGuarantee(&guarantee)) guarantee = 0;
    b.low = static_cast<uintptr_t>(lowest) + guarantee + 2 * page_size();
    b.size = static_cast<size_t>(highest - lowest);
    return b;
}

}  // namespace

std::vector<uint8_t> build_id() {
    // The CodeView record of the image holding this function (its signature and age), which the linker writes
    // with `--build-id`; none without it.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&build_id), &module))
        return {};
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, base, sizeof dos);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE) return {};
    IMAGE_NT_HEADERS64 nt;
    std::memcpy(&nt, base + dos.e_lfanew, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG)
        return {};
    const IMAGE_DATA_DIRECTORY& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    for (DWORD at = 0; at + sizeof(IMAGE_DEBUG_DIRECTORY) <= dir.Size; at += sizeof(IMAGE_DEBUG_DIRECTORY)) {
        IMAGE_DEBUG_DIRECTORY entry;
        std::memcpy(&entry, base + dir.VirtualAddress + at, sizeof entry);
        // "RSDS", a 16-byte signature and a 4-byte age, then a file name.
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || !entry.AddressOfRawData || entry.SizeOfData < 24)
            continue;
        const uint8_t* record = base + entry.AddressOfRawData;
        if (std::memcmp(record, "RSDS", 4) != 0) continue;
        return std::vector<uint8_t>(record + 4, record + 24);
    }
    return {};
}

bool guard_regions_supported() {
    return true;
}

// Address space only: nothing is committed, and every access faults until `commit`. No stretch below the base:
// large pages here need a privilege the runtime does not ask for.
Reservation reserve(size_t reach, size_t) {
    auto* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, reach, MEM_RESERVE, PAGE_NOACCESS));
    if (!p) return {};
    return {p, p, reach};
}

bool commit(void* p, size_t bytes) {
    return bytes == 0 || VirtualAlloc(p, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void prefault(void*, size_t) {}

namespace {

// First in the process's chain of vectored handlers, so it sees an access violation before any frame's
// handler: one at an access of machine code resumes at its stub; every other exception, and every other
// access violation, goes on down the chain unchanged.
LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || !info->ContextRecord)
        return EXCEPTION_CONTINUE_SEARCH;
    FaultRedirect redirect = fault_redirect.load(std::memory_order_acquire);
    if (!redirect) return EXCEPTION_CONTINUE_SEARCH;
    uintptr_t addr =
        record->NumberParameters >= 2 ? static_cast<uintptr_t>(record->ExceptionInformation[1]) : 0;
    const void* to = redirect(static_cast<uintptr_t>(info->ContextRecord->Rip), addr);
    if (!to) return EXCEPTION_CONTINUE_SEARCH;
    info->ContextRecord->Rip = static_cast<DWORD64>(reinterpret_cast<uintptr_t>(to));
    return EXCEPTION_CONTINUE_EXECUTION;
}

bool install_system_handler() {
    return AddVectoredExceptionHandler(1, on_exception) != nullptr;
}

}  // namespace

}  // namespace wasm::detail::native_os

#else

namespace wasm::detail::native_os {

bool supported() { return false; }
void* map_writable(size_t) { return nullptr; }
void copy_in(void* to, const void* from, size_t bytes) { std::memcpy(to, from, bytes); }
bool seal(void*, size_t) { return false; }
void release(void*, size_t) {}
size_t page_size() { return 4096; }
std::vector<uint8_t> build_id() { return {}; }
uint64_t cpu_features() { return 0; }
bool guard_regions_supported() { return false; }
Reservation reserve(size_t, size_t) { return {}; }
bool commit(void*, size_t) { return false; }
void prefault(void*, size_t) {}

namespace {

bool install_system_handler() {
    return false;
}

StackBounds query_thread_stack() { return {}; }

}  // namespace

}  // namespace wasm::detail::native_os

#endif
