/*
 * Wraps descriptor reads and writes in loops, so that short counts and interrupted calls still end
 * in a complete transfer or a reported failure.
 */
#include "file_io.h"

#include <cerrno>
#include <cstring>

namespace runner {

std::string os_error() {
    return std::strerror(errno);
}

bool write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, because retrying without progress could loop forever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::expected<std::string, std::string> read_all(int fd) {
    std::string out;
    char buf[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        // The error text is taken at once, before another call can change errno.
        if (n < 0) return std::unexpected(os_error());
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
}

}  // namespace runner
