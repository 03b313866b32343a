/*
 * Implements File, the owner of one Windows file handle, along with hard links and the process id.
 * open() turns a mode into access, sharing and creation flags. The whole-file reads share
 * read_whole, which names its own offsets, while write_all continues from the handle's position
 * or, in read_append mode, at the end of the file. Failures come back as values with the system's
 * text, and open and hard_link also sort them by kind.
 */
#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "private_security.h"
#include "system_error.h"

namespace platform {
namespace {

using windows::last_system_message;
using windows::system_message;

constexpr std::intptr_t kClosed = -1;

HANDLE handle_of(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

FileError os_file_error(DWORD code) {
    FileErrorKind kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FileErrorKind::not_found
                         : code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? FileErrorKind::already_exists
                                                                                      : FileErrorKind::other;
    return {kind, system_message(code)};
}

}  // namespace

FileResult<File> File::open(const std::filesystem::path& path, FileMode mode) {
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD access = 0, share = kShareAll, disposition = 0;
    SECURITY_ATTRIBUTES* security = nullptr;  // the handle is not inherited by child processes
    // Declared outside the switch because the pointer taken from it in the write_private case
    // points into this object and must stay valid until CreateFileW has run.
    windows::PrivateSecurity private_security;
    switch (mode) {
        case FileMode::read:
            access = GENERIC_READ;
            disposition = OPEN_EXISTING;
            break;
        case FileMode::read_append:
            // Append data without write data: the system puts every write at the end of the file.
            access = GENERIC_READ | FILE_APPEND_DATA;
            // Creates a missing file but keeps the contents of an existing one, unlike
            // CREATE_ALWAYS below, which empties it.
            disposition = OPEN_ALWAYS;
            break;
        case FileMode::write:
            access = GENERIC_WRITE;
            // Leaving out FILE_SHARE_WRITE keeps a second writer out while this handle is open;
            // readers can still open the file if they share write access themselves.
            share = FILE_SHARE_READ | FILE_SHARE_DELETE;
            disposition = CREATE_ALWAYS;
            break;
        case FileMode::write_private: {
            access = GENERIC_WRITE;
            // No sharing at all: until this handle closes, other attempts to open the file for
            // reading, writing or deleting fail.
            share = 0;
            disposition = CREATE_ALWAYS;
            auto attributes = private_security.attributes();
            if (!attributes) return std::unexpected(FileError{FileErrorKind::other, attributes.error().message});
            security = *attributes;
            break;
        }
    }
    HANDLE h = CreateFileW(path.c_str(), access, share, security, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_file_error(GetLastError()));
    return File(reinterpret_cast<std::intptr_t>(h));
}

File::File(File&& other) noexcept : native_(other.native_) {
    // The source gives up the handle, so its destructor does not close the one this object now
    // owns.
    other.native_ = kClosed;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        native_ = other.native_;
        other.native_ = kClosed;
    }
    return *this;
}

File::~File() {
    close();
}

void File::close() noexcept {
    if (native_ != kClosed) CloseHandle(handle_of(native_));
    // Marking the object closed makes a second call, or the destructor after an explicit close, do
    // nothing.
    native_ = kClosed;
}

namespace {

// Reads into a buffer one byte larger than the file, so that its end is seen without growing the buffer.
template <class Buffer>
Result<Buffer> read_whole(HANDLE h) {
    Buffer out;
    LARGE_INTEGER size{};
    // A 10-byte file gets 11 bytes: the first read fills 10 and the next, with one byte of room,
    // finds the end. An empty file or an unknown size starts at 4096, and a file that grows
    // meanwhile doubles the buffer.
    out.resize(GetFileSizeEx(h, &size) && size.QuadPart > 0 ? static_cast<std::size_t>(size.QuadPart) + 1 : 4096);
    std::size_t done = 0;
    for (;;) {
        if (done == out.size()) out.resize(out.size() * 2);
        OVERLAPPED at{};
        // Each read names its offset, split into two 32-bit halves, so the result starts at byte 0
        // wherever the handle's position stands.
        at.Offset = static_cast<DWORD>(done);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(done) >> 32);
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30)), n = 0;
        if (!ReadFile(h, out.data() + done, want, &n, &at)) {
            DWORD err = GetLastError();
            // With an explicit offset, reading at the end can be reported as this error instead of
            // a successful read of zero bytes; both end the loop.
            if (err == ERROR_HANDLE_EOF) break;
            return fail(system_message(err));
        }
        if (n == 0) break;
        done += n;
    }
    out.resize(done);
    return out;
}

}  // namespace

Result<std::string> File::read_all() const {
    return read_whole<std::string>(handle_of(native_));
}

Result<std::vector<std::uint8_t>> File::read_all_bytes() const {
    return read_whole<std::vector<std::uint8_t>>(handle_of(native_));
}

Result<SharedBytes> File::read_all_shared() const {
    auto bytes = read_all_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    return SharedBytes{*held, held};
}

Result<void> File::write_all(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile counts in 32 bits, so larger data goes out in pieces of at most 1 GiB; a
        // partial write resumes after the n bytes taken.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(handle_of(native_), bytes.data() + done, chunk, &n, nullptr)) return fail(last_system_message());
        // A write that succeeds without taking a byte would otherwise repeat forever.
        if (n == 0) return fail(system_message(ERROR_WRITE_FAULT));
        done += n;
    }
    return {};
}

Result<void> File::write_all(std::span<const std::uint8_t> bytes) {
    return write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<void> File::flush_to_disk() {
    if (!FlushFileBuffers(handle_of(native_))) return fail(last_system_message());
    return {};
}

FileResult<void> hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
    // The system call takes the new name first, the reverse of this function's order. A link name
    // already in use comes back as already_exists.
    if (!CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) return std::unexpected(os_file_error(GetLastError()));
    return {};
}

std::uint64_t current_process_id() {
    return GetCurrentProcessId();
}

}  // namespace platform
