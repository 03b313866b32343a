// The compiled tier's operating-system seam (see native_os.h). Linux on x86-64 has a backend; every other
// system builds the stand-ins at the end, which keep the compiled tier off.
#include "native_os.h"

#include <cstring>

#if defined(__linux__) && defined(__x86_64__)
#include <pthread.h>
#include <sys/mman.h>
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

}  // namespace wasm::detail::native_os

#endif
