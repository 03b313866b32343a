// Files opened through the system's own calls, in the few ways the programs need them: whole reads by
// position, whole writes, appends the system places at the end, durable flushes, private files and hard links.
// The errors a caller acts on (no such file, the name is taken) are told apart from the rest.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

enum class FileErrorKind { not_found, already_exists, other };

struct FileError {
    FileErrorKind kind = FileErrorKind::other;
    std::string message;  // the system's text
};

template <class T>
using FileResult = std::expected<T, FileError>;

// Bytes that stay where they are for as long as `holder` lives.
struct SharedBytes {
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> holder;
};

enum class FileMode {
    // Reading; the file must exist.
    read,
    // Reading anywhere and writing only at the end: the system puts each write at the end as it is made, so
    // writers never overwrite each other. Created when missing. Other processes may read, write and delete the
    // file meanwhile.
    read_append,
    // Writing from the start; created when missing, emptied when present.
    write,
    // As `write`, but a file it creates can be read and written by the current user alone (mode 0600; on
    // Windows an access list that names only the current user, not inherited from the folder).
    write_private,
};

class File {
  public:
    static FileResult<File> open(const std::filesystem::path& path, FileMode mode);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // The whole file from its first byte, read by position straight into one buffer of the file's size; where
    // the next write lands does not change.
    Result<std::string> read_all() const;
    Result<std::vector<std::uint8_t>> read_all_bytes() const;
    // The whole file, read-only, with no copy where that is safe: a regular file that the current user owns
    // and that neither its group nor others may write is mapped into memory (its pages come from the system's
    // file cache; the file must not be cut short in place while mapped). Any other file is read into a
    // buffer, because a mapping would show changes that others write into the file after it was checked. On
    // Windows, where a mapped file cannot be replaced by a rename, the file is always read.
    Result<SharedBytes> read_all_shared() const;
    // Writes every byte (at the end in `read_append` mode).
    Result<void> write_all(std::string_view bytes);
    Result<void> write_all(std::span<const std::uint8_t> bytes);
    // Waits until what was written is on the disk.
    Result<void> flush_to_disk();

    // The system's handle (a descriptor on Linux, a HANDLE on Windows), for the file lock.
    std::intptr_t native() const { return native_; }

  private:
    explicit File(std::intptr_t native) : native_(native) {}
    void close() noexcept;
    std::intptr_t native_;
};

// Gives the file at `existing` a second name `link`; `already_exists` when that name is taken.
FileResult<void> hard_link(const std::filesystem::path& existing, const std::filesystem::path& link);

// This process's id, as the system numbers processes.
std::uint64_t current_process_id();

}  // namespace platform
