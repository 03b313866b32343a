// tovrin-job: the Linux stand-in for a kill-on-close job object. The parent starts it with the program to
// run, the program's standard streams on 0, 1 and 2, the read end of the job's lifeline on 3 and the write
// end of a start-status pipe on 4:
//
//   tovrin-job <program> [args...]
//
// It makes itself the subreaper of everything the program starts, runs the program as its only direct child
// in its own process group, and reports on fd 4 either the program's start error (an errno, 4 bytes) or
// nothing (the pipe closes once the program runs). From then on it ends the whole tree, the program and every
// descendant (including those that left the process group or whose parent ended), when
//   - the lifeline reads as ended: the parent closed the job or died in any way, SIGKILL included;
//   - it is asked to terminate (SIGTERM): the program is killed, as TerminateProcess would;
//   - the program itself ends: nothing it started outlives it.
// It then ends the way the program ended (the same exit status, or the same signal), so that the parent's
// wait for it reads as a wait for the program.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kLifeline = 3;
constexpr int kStartStatus = 4;

// The parent process id and process group of `pid`, from /proc; false when it is gone.
bool read_parent_and_group(pid_t pid, pid_t& ppid, pid_t& pgrp) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses, so read after the last ')'.
    const char* close_paren = std::strrchr(buf, ')');
    if (!close_paren) return false;
    char state = 0;
    int parent = 0, group = 0;
    if (std::sscanf(close_paren + 1, " %c %d %d", &state, &parent, &group) != 3) return false;
    ppid = parent;
    pgrp = group;
    return true;
}

// Kills every process that is this supervisor's child (direct or handed to it as subreaper) or in its group,
// and reaps them, until none is left. Killing a parent hands its children to us, so the scan repeats.
void end_tree() {
    const pid_t self = ::getpid();
    const pid_t group = ::getpgrp();
    for (int round = 0; round < 500; ++round) {
        bool found = false;
        if (DIR* proc = ::opendir("/proc")) {
            while (dirent* e = ::readdir(proc)) {
                char* end = nullptr;
                long pid = std::strtol(e->d_name, &end, 10);
                if (!end || *end != '\0' || pid <= 0 || pid == self) continue;
                pid_t ppid = 0, pgrp = 0;
                if (!read_parent_and_group(static_cast<pid_t>(pid), ppid, pgrp)) continue;
                if (ppid == self || pgrp == group) {
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
                    found = true;
                }
            }
            ::closedir(proc);
        }
        bool children_left = false;
        for (;;) {
            pid_t r = ::waitpid(-1, nullptr, WNOHANG);
            if (r > 0) continue;
            children_left = r == 0;
            break;
        }
        if (!found && !children_left) return;
        ::usleep(2000);
    }
}

[[noreturn]] void end_like(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        ::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void report_start_error(int code) {
    ssize_t w = ::write(kStartStatus, &code, sizeof code);
    (void)w;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || ::fcntl(kLifeline, F_GETFD) < 0 || ::fcntl(kStartStatus, F_GETFD) < 0) {
        const char* usage = "tovrin-job: started without its program, lifeline or status pipe\n";
        ssize_t w = ::write(2, usage, std::strlen(usage));
        (void)w;
        return 2;
    }
    // Neither descriptor is the program's.
    ::fcntl(kLifeline, F_SETFD, FD_CLOEXEC);
    ::fcntl(kStartStatus, F_SETFD, FD_CLOEXEC);
    if (::getpgrp() != ::getpid()) ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &handled, &previous);
    int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);

    int exec_status[2];
    if (::pipe2(exec_status, O_CLOEXEC) != 0 || signals < 0) {
        report_start_error(errno);
        return 127;
    }
    const pid_t self = ::getpid();
    pid_t program = ::fork();
    if (program < 0) {
        report_start_error(errno);
        return 127;
    }
    if (program == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self) ::_exit(127);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(argv[1], argv + 1);
        int code = errno;
        ssize_t w = ::write(exec_status[1], &code, sizeof code);
        (void)w;
        ::_exit(127);
    }
    ::close(exec_status[1]);
    int code = 0;
    ssize_t n;
    do {
        n = ::read(exec_status[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(exec_status[0]);
    if (n == static_cast<ssize_t>(sizeof code)) {
        ::waitpid(program, nullptr, 0);
        report_start_error(code);
        return 127;
    }
    ::close(kStartStatus);
    // The program's streams are its own: holding them here would keep them open after it ends.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {0, 1, 2}) {
        if (null_fd >= 0)
            ::dup2(null_fd, fd);
        else
            ::close(fd);
    }
    if (null_fd > 2) ::close(null_fd);
    // Nor are descriptors this supervisor inherited from whoever started its parent: it may outlive the
    // parent for a moment, and must not keep their pipes open meanwhile.
    ::close_range(kStartStatus + 1, static_cast<unsigned>(signals) - 1, 0);
    ::close_range(static_cast<unsigned>(signals) + 1, ~0u, 0);

    int program_status = 0;
    bool program_ended = false;
    bool lifeline_open = true;
    while (!program_ended) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {kLifeline, POLLIN, 0}};
        int ready = ::poll(fds, lifeline_open ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (lifeline_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char byte;
            ssize_t r = ::read(kLifeline, &byte, 1);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
                // The job was closed, or its holder is gone: nothing of the tree may outlive it.
                lifeline_open = false;
                ::kill(program, SIGKILL);
            }
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT || info.ssi_signo == SIGHUP)
                    ::kill(program, SIGKILL);
            }
            for (;;) {
                int status = 0;
                pid_t r = ::waitpid(-1, &status, WNOHANG);
                if (r <= 0) break;
                if (r == program) {
                    program_status = status;
                    program_ended = true;
                }
            }
        }
    }
    if (!program_ended) {
        ::kill(program, SIGKILL);
        ::waitpid(program, &program_status, 0);
    }
    end_tree();
    end_like(program_status);
}
