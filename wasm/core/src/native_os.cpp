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

}  // namespace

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

#if defined(__linux__) && defined(__x86_64__)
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

uintptr_t stack_low() {
    thread_local uintptr_t low = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
        void* addr = nullptr;
        size_t size = 0;
        uintptr_t result = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) result = reinterpret_cast<uintptr_t>(addr);
        pthread_attr_destroy(&attr);
        return result;
    }();
    return low;
}

bool guard_regions_supported() { return true; }

void* reserve(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool commit(void* p, size_t bytes) { return bytes == 0 || mprotect(p, bytes, PROT_READ | PROT_WRITE) == 0; }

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

uintptr_t stack_low() {
    thread_local uintptr_t low = [] {
        ULONG_PTR lowest = 0, highest = 0;
        GetCurrentThreadStackLimits(&lowest, &highest);
        if (!lowest) return uintptr_t{0};
        // The bottom of the reservation is never the thread's to use: the system raises its stack overflow
        // when the stack reaches the guard page above the pages it keeps for handling that exception (the
        // thread's stack guarantee). Both lie above `lowest`.
        ULONG guarantee = 0;
        if (!SetThreadStackGuarantee(&guarantee)) guarantee = 0;
        return static_cast<uintptr_t>(lowest) + guarantee + 2 * page_size();
    }();
    return low;
}

bool guard_regions_supported() {
    return true;
}

// Address space only: nothing is committed, and every access faults until `commit`.
void* reserve(size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool commit(void* p, size_t bytes) {
    return bytes == 0 || VirtualAlloc(p, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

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
uintptr_t stack_low() { return 0; }
bool guard_regions_supported() { return false; }
void* reserve(size_t) { return nullptr; }
bool commit(void*, size_t) { return false; }

namespace {

bool install_system_handler() {
    return false;
}

}  // namespace

}  // namespace wasm::detail::native_os

#endif
