#include "platform/file_lock.h"

#include <windows.h>

#include "system_error.h"

namespace platform {
namespace {

// Windows byte-range locks are mandatory: while one handle holds a range, reads and writes of it through other
// handles fail. The lock therefore covers one byte far beyond the end of any real file, which every holder
// takes, so holders exclude each other while readers of the data are never refused. (Below 2^63, so that wine
// can mirror it as a POSIX lock as well.)
constexpr std::uint64_t kLockOffset = 0x7FFF'FFFF'FFFF'FFFEull;

OVERLAPPED lock_position() {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(kLockOffset);
    at.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
    return at;
}

}  // namespace

Result<void> lock_whole_file(const File& file) {
    OVERLAPPED at = lock_position();
    // Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the holder on a synchronous handle.
    if (!LockFileEx(reinterpret_cast<HANDLE>(file.native()), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        return fail(windows::last_system_message());
    }
    return {};
}

Result<void> unlock_whole_file(const File& file) {
    OVERLAPPED at = lock_position();
    if (!UnlockFileEx(reinterpret_cast<HANDLE>(file.native()), 0, 1, 0, &at)) {
        return fail(windows::last_system_message());
    }
    return {};
}

}  // namespace platform
