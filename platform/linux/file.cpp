/*
 * Wraps a POSIX descriptor in a move-only owner and builds whole-file reads, complete writes and
 * flushing on it. The descriptor lives in native_, where -1 means that nothing is held; moving and
 * closing both leave that value behind. Opening and linking report a kind of error that callers
 * can branch on, while reads and writes give only the message. Reads use explicit offsets and
 * leave the file position alone, whereas writes continue from it or, in append mode, go to the
 * end.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Only a missing file and an existing one get kinds of their own; a refused permission, for
// example, is "other" and differs only in its text.
FileError os_file_error(int err) {
    FileErrorKind kind = err == ENOENT   ? FileErrorKind::not_found
                         : err == EEXIST ? FileErrorKind::already_exists
                                         : FileErrorKind::other;
    return {kind, std::strerror(err)};
}

}  // namespace

FileResult<File> File::open(const std::filesystem::path& path, FileMode mode) {
    int flags = O_CLOEXEC;
    mode_t perms = 0644;
    switch (mode) {
        case FileMode::read:
            flags |= O_RDONLY;
            break;
        case FileMode::read_append:
            flags |= O_RDWR | O_APPEND | O_CREAT;
            break;
        case FileMode::write:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case FileMode::write_private:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            // The mode applies only when open() creates the file, and the umask can narrow it
            // further. A file that already exists is truncated but keeps its permissions.
            perms = 0600;
            break;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, perms);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(os_file_error(errno));
    return File(fd);
}

File::File(File&& other) noexcept : native_(other.native_) {
    other.native_ = -1;
}

File& File::operator=(File&& other) noexcept {
    // Without this check a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        close();
        native_ = other.native_;
        other.native_ = -1;
    }
    return *this;
}

File::~File() {
    close();
}

// Can be called repeatedly, since native_ becomes -1 after the first time. The result of ::close
// is dropped, so a caller who needs to know that the data reached the disk calls flush_to_disk()
// first.
void File::close() noexcept {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

namespace {

// Reads into a buffer one byte larger than the file, so that its end is seen without growing the buffer.
template <class Buffer>
Result<Buffer> read_whole(int fd) {
    Buffer out;
    struct stat st {};
    // For a 100-byte file the buffer is 101 bytes: the first read returns 100, and the second,
    // with one byte of room, returns 0 and ends the loop. Files that report size 0, as those in
    // /proc do, start at 4096.
    out.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
    std::size_t done = 0;
    for (;;) {
        // The buffer must have room before each read, because a zero-length pread returns 0 and
        // would be taken for the end of the file.
        if (done == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

}  // namespace

Result<std::string> File::read_all() const {
    return read_whole<std::string>(static_cast<int>(native_));
}

Result<std::vector<std::uint8_t>> File::read_all_bytes() const {
    return read_whole<std::vector<std::uint8_t>>(static_cast<int>(native_));
}

Result<SharedBytes> File::read_all_shared() const {
    int fd = static_cast<int>(native_);
    struct stat st {};
    // Mapped pages follow the file: if it is shortened while mapped, touching the lost pages
    // raises SIGBUS. Mapping is therefore kept to regular files that this user owns and that
    // neither group nor others can write. Size 0 is left out because mmap rejects an empty length.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size > 0) {
        auto size = static_cast<std::size_t>(st.st_size);
        // Populated at once: every page is about to be read (hashed), and one call costs less than a fault a
        // page.
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (at != MAP_FAILED) {
            // The mapping outlives the descriptor and is removed when the last copy of the holder
            // goes.
            std::shared_ptr<const void> holder(
                at, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
            return SharedBytes{{static_cast<const std::uint8_t*>(at), size}, std::move(holder)};
        }
    }
    // Files that fail the conditions, and those mmap refuses, are copied into memory instead.
    auto bytes = read_all_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    // The span points into the vector that held owns, so the vector is moved to its final place
    // before the span is taken.
    return SharedBytes{*held, held};
}

Result<void> File::write_all(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(static_cast<int>(native_), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        // A write that makes no progress is turned into an error, since the loop would otherwise
        // never end.
        if (n == 0) return fail(std::strerror(EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> File::write_all(std::span<const std::uint8_t> bytes) {
    return write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<void> File::flush_to_disk() {
    if (::fsync(static_cast<int>(native_)) != 0) return fail(std::strerror(errno));
    return {};
}

// link() does not replace an existing name; it fails with EEXIST, which arrives as already_exists.
// Of several callers creating the same link, one succeeds.
FileResult<void> hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
    if (::link(existing.c_str(), link.c_str()) != 0) return std::unexpected(os_file_error(errno));
    return {};
}

std::uint64_t current_process_id() {
    return static_cast<std::uint64_t>(::getpid());
}

}  // namespace platform
