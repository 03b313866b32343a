// Child processes with piped standard streams, an extra environment, and a kill-on-close group that ends the
// child (and everything it started) when the group's handle is closed or the parent dies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

// One end of a pipe, closed when dropped.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();

  private:
    int fd_ = -1;
};

struct ChildCommand {
    std::string program;
    std::vector<std::string> args;
    std::string current_dir;
    // Added to the inherited environment; a name given here replaces the inherited variable.
    std::vector<std::pair<std::string, std::string>> env;
};

// A started child: its id and the parent's ends of its three pipes.
struct Child {
    int pid = -1;
    Fd stdin_pipe;
    Fd stdout_pipe;
    Fd stderr_pipe;
};

// Starts the child in a process group of its own; it is also killed when the starting thread's process dies.
// The error message is the system's text for the failure (for example a missing program).
Result<Child> spawn_child(const ChildCommand& cmd);

// Sends SIGKILL to the child; failures (it already ended) are ignored.
void terminate_child(int pid);
// Waits for the child without a time limit; returns its exit status (128 + signal when killed), -1 on
// failure.
int wait_child(int pid);

// The kill-on-close group: holds the child's process group and kills every process still in it when closed.
class KillOnCloseGroup {
  public:
    KillOnCloseGroup() = default;
    explicit KillOnCloseGroup(int pgid) : pgid_(pgid) {}
    KillOnCloseGroup(KillOnCloseGroup&& o) noexcept : pgid_(std::exchange(o.pgid_, -1)) {}
    KillOnCloseGroup& operator=(KillOnCloseGroup&& o) noexcept {
        if (this != &o) {
            close();
            pgid_ = std::exchange(o.pgid_, -1);
        }
        return *this;
    }
    ~KillOnCloseGroup() { close(); }
    bool valid() const { return pgid_ > 0; }
    void close();

  private:
    int pgid_ = -1;
};

// Places the started child's process group under a kill-on-close handle; none when the group does not exist.
std::optional<KillOnCloseGroup> create_kill_on_close_group(int pid);

// Starts `program` with `args` on its own, in a new session, with its standard streams on the null device, and
// does not wait for it; it outlives this process. The error is the system's text for a program that cannot be
// started.
Result<void> run_detached(const std::string& program, const std::vector<std::string>& args);

// Writes all of `data`, retrying interrupted and partial writes; the error is the system's text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace platform
