#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

namespace platform {
namespace {

// ProcessPrng (bcryptprimitives.dll, Windows 10 and later) is the system's own source and never fails once
// found; BCryptGenRandom with the system-preferred generator serves where it is missing.
using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFn find_process_prng() {
    HMODULE module = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return nullptr;
    return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")));
}

}  // namespace

std::expected<void, std::string> random_fill(std::uint8_t* out, std::size_t len) {
    static const ProcessPrngFn process_prng = find_process_prng();
    if (process_prng && process_prng(out, len)) return {};
    std::size_t done = 0;
    while (done < len) {
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(len - done, 1u << 30));
        NTSTATUS status = BCryptGenRandom(nullptr, out + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            char text[64];
            std::snprintf(text, sizeof text, "the system's random source failed (NTSTATUS 0x%08lx)",
                          static_cast<unsigned long>(status));
            return std::unexpected(std::string(text));
        }
        done += chunk;
    }
    return {};
}

}  // namespace platform
