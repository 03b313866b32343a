#include "platform/file_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Open-file-description locks: owned by the open file, so they also exclude other threads of this process,
// and closing an unrelated descriptor of the same file does not drop them (unlike classic POSIX record
// locks).
Result<void> set_lock(int fd, short type, int cmd) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end of the file, however it grows
    fl.l_pid = 0;
    while (fcntl(fd, cmd, &fl) == -1) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
    }
    return {};
}

}  // namespace

Result<void> lock_whole_file(int fd) {
    return set_lock(fd, F_WRLCK, F_OFD_SETLKW);
}

Result<void> unlock_whole_file(int fd) {
    return set_lock(fd, F_UNLCK, F_OFD_SETLK);
}

}  // namespace platform
