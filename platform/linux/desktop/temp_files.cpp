// Linux backend of private temporary files: mkdtemp under $TMPDIR (else /tmp), then an exclusive create.
#include "platform/temp_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/child_process.h"

namespace platform {

Result<std::string> write_private_executable(const std::string& name, std::span<const std::uint8_t> bytes) {
    // The name is appended to the new directory, so it has to be a single path component. A slash
    // or ".." would lead out of it.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return fail("not a file name: " + name);
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X characters in place, so dir must be a writable string and holds
    // the real name afterwards. A relative TMPDIR is passed over for /tmp.
    std::string dir = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/tovrin-XXXXXX";
    if (!::mkdtemp(dir.data())) return fail(std::strerror(errno));  // mkdtemp makes it 0700
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return fail(std::strerror(errno));
    auto written = write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    int synced = written ? ::fsync(fd) : 0;
    // close() may change errno, so fsync's value is saved first. The descriptor is closed before
    // the path is returned because Linux refuses to execute a file that is still open for writing.
    int e = errno;
    ::close(fd);
    if (!written) return fail(written.error());
    if (synced != 0) return fail(std::strerror(e));
    return path;
}

}  // namespace platform
