#include "platform/file_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Open-file-description locks: owned by the open file, so they also exclude other threads of this process,
// and closing an unrelated descriptor of the same file does not drop them (unlike classic POSIX record
// locks). Advisory, so readers are never blocked.
Result<void> set_lock(const File& file, short type, int cmd) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end of the file, however it grows
    fl.l_pid = 0;
    while (fcntl(static_cast<int>(file.native()), cmd, &fl) == -1) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
    }
    return {};
}

}  // namespace

Result<void> lock_whole_file(const File& file) {
    return set_lock(file, F_WRLCK, F_OFD_SETLKW);
}

Result<void> unlock_whole_file(const File& file) {
    return set_lock(file, F_UNLCK, F_OFD_SETLK);
}

}  // namespace platform
