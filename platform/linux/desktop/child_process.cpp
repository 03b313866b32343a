// Linux backend of the child-process layer: fork/exec with pipes and a process group per child. A child in a
// job runs under the supervisor `tovrin-job`, which holds the read end of a lifeline pipe whose write end
// only this process has: when the job is closed or this process ends in any way (SIGKILL included), the
// lifeline ends and the supervisor kills the child's whole tree. A plain child gets the parent-death signal.
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>

#include "platform/known_folders.h"

extern char** environ;

namespace platform {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

bool make_pipe(int fds[2]) {
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

constexpr const char* kJobSupervisor = "tovrin-job";

// The errno that a starting child wrote to its status pipe, or none when the pipe closed empty (the program
// runs); closes the pipe.
std::optional<int> read_start_error(int fd) {
    int code = 0;
    ssize_t n;
    do {
        n = ::read(fd, &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof code)) return code;
    return std::nullopt;
}

// Sets `attr` so that the started program begins with no signal blocked and every signal at its default (this
// program ignores SIGPIPE, for one), together with the `flags` of its own.
void with_default_signals(posix_spawnattr_t& attr, short flags) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

std::vector<std::string> environment_with(const ChildCommand& cmd);

// Starts the child under the job's supervisor (see job_supervisor.cpp for its side of the contract).
Result<Child> spawn_supervised(const ChildCommand& cmd, const std::string& supervisor) {
    std::vector<std::string> env_text = environment_with(cmd);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text{supervisor, cmd.program};
    arg_text.insert(arg_text.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, lifeline[2] = {-1, -1}, status[2] = {-1, -1};
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err) || !make_pipe(lifeline) || !make_pipe(status)) {
        int e = errno;
        close_all(
            {in[0], in[1], out[0], out[1], err[0], err[1], lifeline[0], lifeline[1], status[0], status[1]});
        return fail(std::strerror(e));
    }
    // The child's ends are moved above the descriptors they are given as, so that no dup2 overwrites a source
    // that is still to be used.
    int sources[5] = {in[0], out[1], err[1], lifeline[0], status[1]};
    int high[5] = {-1, -1, -1, -1, -1};
    for (int i = 0; i < 5; ++i) high[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 10);
    close_all({in[0], out[1], err[1], lifeline[0], status[1]});
    auto close_rest = [&] {
        close_all({in[1], out[0], err[0], lifeline[1], status[0]});
        for (int fd : high) close_all({fd});
    };
    for (int fd : high)
        if (fd < 0) {
            int e = errno;
            close_rest();
            return fail(std::strerror(e));
        }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int i = 0; i < 5; ++i) posix_spawn_file_actions_adddup2(&actions, high[i], i);
    if (!cmd.current_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.current_dir.c_str());
    posix_spawnattr_setpgroup(&attr, 0);
    with_default_signals(attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, supervisor.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int fd : high) ::close(fd);
    if (rc != 0) {
        close_all({in[1], out[0], err[0], lifeline[1], status[0]});
        return fail(std::strerror(rc));
    }
    // The supervisor reports the program's start error, or closes the pipe once the program runs.
    if (auto code = read_start_error(status[0])) {
        ::waitpid(pid, nullptr, 0);
        close_all({in[1], out[0], err[0], lifeline[1]});
        return fail(std::strerror(*code));
    }
    Child child;
    child.pid = pid;
    child.supervised = true;
    child.stdin_pipe = Fd(in[1]);
    child.stdout_pipe = Fd(out[0]);
    child.stderr_pipe = Fd(err[0]);
    child.job_lifeline = Fd(lifeline[1]);
    return child;
}

std::vector<std::string> environment_with(const ChildCommand& cmd) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : cmd.env) env[k] = v;
    std::vector<std::string> env_text;
    env_text.reserve(env.size());
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    return env_text;
}

}  // namespace

std::string job_supervisor_path() {
    auto exe = current_exe();
    if (!exe) return kJobSupervisor;
    auto slash = exe->rfind('/');
    return (slash == std::string::npos ? std::string() : exe->substr(0, slash + 1)) + kJobSupervisor;
}

Result<Child> spawn_child(const ChildCommand& cmd) {
    if (cmd.in_job) {
        const std::string supervisor = job_supervisor_path();
        if (::access(supervisor.c_str(), X_OK) == 0) return spawn_supervised(cmd, supervisor);
    }
    // Everything the child needs is built before fork: only async-signal-safe calls run between fork and
    // exec.
    std::vector<std::string> env_text = environment_with(cmd);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text{cmd.program};
    arg_text.insert(arg_text.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2], status[2];
    if (!make_pipe(in)) return fail(std::strerror(errno));
    if (!make_pipe(out)) {
        int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        return fail(std::strerror(e));
    }
    if (!make_pipe(err)) {
        int e = errno;
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return fail(std::strerror(e));
    }
    if (!make_pipe(status)) {
        int e = errno;
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        return fail(std::strerror(e));
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], status[0], status[1]}) ::close(fd);
        return fail(std::strerror(e));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        int code = 0;
        if (!cmd.current_dir.empty() && ::chdir(cmd.current_dir.c_str()) != 0) {
            code = errno;
        } else {
            ::execve(argv[0], argv.data(), envp.data());
            code = errno;
        }
        ssize_t w = ::write(status[1], &code, sizeof code);
        (void)w;
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also from the parent, so the group exists before either side goes on
    for (int fd : {in[0], out[1], err[1], status[1]}) ::close(fd);
    if (auto code = read_start_error(status[0])) {
        ::waitpid(pid, nullptr, 0);
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        return fail(std::strerror(*code));
    }
    Child child;
    child.pid = pid;
    child.stdin_pipe = Fd(in[1]);
    child.stdout_pipe = Fd(out[0]);
    child.stderr_pipe = Fd(err[0]);
    return child;
}

void terminate_child(int pid) {
    if (pid > 0) ::kill(pid, SIGKILL);
}

void terminate_child(const ChildProcess& child) {
    if (child.pid <= 0) return;
    // The supervisor takes SIGTERM as "kill the program now"; killing the supervisor itself would leave the
    // program's tree without the one process that ends it.
    ::kill(child.pid, child.supervised ? SIGTERM : SIGKILL);
}

int wait_child(int pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void KillOnCloseGroup::close() {
    // Ending the lifeline is the supervisor's signal to end the tree.
    lifeline_.reset();
    if (pgid_ > 0) ::killpg(pgid_, SIGKILL);
    pgid_ = -1;
}

std::optional<KillOnCloseGroup> create_kill_on_close_group(Child& child) {
    if (child.job_lifeline.valid()) return KillOnCloseGroup(std::move(child.job_lifeline));
    return create_kill_on_close_group(child.pid);
}

std::optional<KillOnCloseGroup> create_kill_on_close_group(int pid) {
    if (pid <= 0) return std::nullopt;
    if (::getpgid(pid) != pid) return std::nullopt;
    return KillOnCloseGroup(pid);
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool pipe_reader_gone(int fd) {
    // A pipe's write end polls as an error once every read end is closed.
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (p.revents & POLLERR) != 0;
}

Result<void> run_detached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> arg_text{program};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : arg_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    with_default_signals(attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(std::strerror(rc));
    return {};
}

}  // namespace platform
