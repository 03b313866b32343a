// Small POSIX file helpers shared by the load log and the key files.
#pragma once

#include <unistd.h>

#include <expected>
#include <string>
#include <string_view>

namespace runner {

// Closes the descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// The text of the current errno.
std::string os_error();

// Writes every byte, retrying after interruptions; false on a failure.
bool write_all(int fd, std::string_view bytes);

// Reads the whole file from its start (positioned reads: the offset of an appending descriptor is left alone).
std::expected<std::string, std::string> read_all(int fd);

}  // namespace runner
