// Child processes with piped standard streams, an extra environment, and a kill-on-close job that ends the
// child and everything it started when the job's handle is closed or this process ends in any way.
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
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

struct ChildCommand {
    std::string program;
    std::vector<std::string> args;
    std::string current_dir;
    // Added to the inherited environment; a name given here replaces the inherited variable.
    std::vector<std::pair<std::string, std::string>> env;
    // Start it inside a kill-on-close job. On Linux the job is the supervisor `tovrin-job` beside this
    // program: the child runs under it, and it ends the child's whole tree (also descendants that left the
    // child's process group) when the job is closed, when this process ends in any way, or when the child
    // ends. Without the supervisor the child starts as a plain child.
    bool in_job = false;
};

// A started child's process: the id to wait for, and whether the job's supervisor stands in for it.
struct ChildProcess {
    int pid = -1;
    bool supervised = false;
};

// A started child: its process, the parent's ends of its three pipes and, when it runs under the job's
// supervisor, the job's lifeline (taken by create_kill_on_close_group).
struct Child {
    int pid = -1;
    bool supervised = false;
    Fd stdin_pipe;
    Fd stdout_pipe;
    Fd stderr_pipe;
    Fd job_lifeline;
    ChildProcess process() const { return {pid, supervised}; }
};

// Starts the child in a process group of its own; a plain child is also killed when the starting thread's
// process dies. The error message is the system's text for the failure (for example a missing program).
Result<Child> spawn_child(const ChildCommand& cmd);

// The path of the job's supervisor: `tovrin-job` beside the running program.
std::string job_supervisor_path();

// Kills the child outright; failures (it already ended) are ignored. A supervised child is killed by its
// supervisor, which then ends what the child started and ends the way the child ended.
void terminate_child(int pid);
void terminate_child(const ChildProcess& child);
// Waits for the child without a time limit; returns its exit status (128 + signal when killed), -1 on
// failure.
int wait_child(int pid);

// The kill-on-close job: closing it ends every process still in it. It holds the supervisor's lifeline, or
// for a plain child its process group.
class KillOnCloseGroup {
  public:
    KillOnCloseGroup() = default;
    explicit KillOnCloseGroup(int pgid) : pgid_(pgid) {}
    explicit KillOnCloseGroup(Fd lifeline) : lifeline_(std::move(lifeline)) {}
    KillOnCloseGroup(KillOnCloseGroup&& o) noexcept
        : pgid_(std::exchange(o.pgid_, -1)), lifeline_(std::move(o.lifeline_)) {}
    KillOnCloseGroup& operator=(KillOnCloseGroup&& o) noexcept {
        if (this != &o) {
            close();
            pgid_ = std::exchange(o.pgid_, -1);
            lifeline_ = std::move(o.lifeline_);
        }
        return *this;
    }
    ~KillOnCloseGroup() { close(); }
    bool valid() const { return pgid_ > 0 || lifeline_.valid(); }
    void close();

  private:
    int pgid_ = -1;
    Fd lifeline_;
};

// Places the started child under a kill-on-close handle: the supervisor's lifeline when it has one, else its
// process group; none when neither exists.
std::optional<KillOnCloseGroup> create_kill_on_close_group(Child& child);
std::optional<KillOnCloseGroup> create_kill_on_close_group(int pid);

// Starts `program` with `args` on its own, in a new session, with its standard streams on the null device,
// and does not wait for it; it outlives this process. The error is the system's text for a program that
// cannot be started.
Result<void> run_detached(const std::string& program, const std::vector<std::string>& args);

// Writes all of `data`, retrying interrupted and partial writes; the error is the system's text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// Whether the pipe whose write end is `fd` has no reader left: the child ended, or closed its input.
bool pipe_reader_gone(int fd);

}  // namespace platform
