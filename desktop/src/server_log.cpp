/*
 * Appends entries to one file; O_APPEND puts each write at the current end, so loggers with
 * descriptors of their own don't overwrite one another.
 */
#include "server_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/child_process.h"

namespace desktop {

ServerLog::ServerLog(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

ServerLog::~ServerLog() {
    if (fd_ >= 0) ::close(fd_);
}

void ServerLog::append(std::string_view text) {
    if (fd_ < 0) return;
    std::string entry(text);
    entry += '\n';
    (void)platform::write_all(fd_, entry);
}

}  // namespace desktop
