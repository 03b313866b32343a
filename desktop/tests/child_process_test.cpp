/*
 * Runs real shells and `sleep` processes to check how children are started, fed, awaited and
 * ended, both plain and inside a job. The parameterized tests expect the same results of both
 * kinds; the later ones build a tree of processes, read its ids from a pipe, end the job or its
 * holder and poll until the tree has gone. Liveness is judged through signal 0 and `/proc`, so the
 * tests depend on Linux.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace {

// Returns at end of file, which comes when the last holder of the writing end has closed it, or at
// a read error.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Reads one byte at a time so that nothing behind the newline is taken from the pipe and lost to
// the next call. An empty line and end of file both give "".
std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// A process is gone once it has ended, also when nobody has reaped it yet.
bool gone(int pid) {
    // Signal 0 sends nothing and just tests for the process. It still succeeds on a process that
    // ended but was not reaped, hence the look at its state below.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may contain one itself, so the last is searched.
    // In "12 (sleep) Z 1" it is at 9 and the state letter at 11. An unreadable file gives npos:
    // the process vanished after the first test.
    auto paren = all.rfind(')');
    return paren == std::string::npos || (paren + 2 < all.size() && all[paren + 2] == 'Z');
}

// Polls every 10 ms, because a killed process disappears a little after the call that ended it.
bool all_gone_within(const std::vector<int>& pids, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool all = true;
        for (int pid : pids) all = all && gone(pid);
        if (all) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The same behaviour is expected of a plain child and of one started in a job (under its supervisor).
class ChildProcessEitherWay : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(PlainAndInJob, ChildProcessEitherWay, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InJob" : "Plain"; });

TEST_P(ChildProcessEitherWay, AddedVariablesReplaceInheritedOnesAndTheFolderIsSet) {
    ::setenv("NODE_ENV", "development", 1);
    // NODE_ENV is set to another value in this process first, so "production" in the output proves
    // that the added variable wins over the inherited one.
    platform::ChildCommand cmd{"/bin/sh",
                               {"-c", "echo \"$NODE_ENV|$EXTRA|$(pwd)\"; read line; echo \"got $line\" >&2"},
                               "/tmp",
                               {{"NODE_ENV", "production"}, {"EXTRA", "x y"}},
                               GetParam()};
    auto child = platform::spawn_child(cmd);
    ::unsetenv("NODE_ENV");
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(child->supervised, GetParam());
    ASSERT_TRUE(platform::write_all(child->stdin_pipe.get(), "hello\n"));
    child->stdin_pipe.reset();
    // The shell writes to stderr after its `read`, so the line must be sent before the pipes are
    // drained. Both outputs are tiny, so reading one to its end before the other cannot block the
    // child.
    EXPECT_EQ(read_all(child->stdout_pipe.get()), "production|x y|/tmp\n");
    EXPECT_EQ(read_all(child->stderr_pipe.get()), "got hello\n");
    EXPECT_EQ(platform::wait_child(child->pid), 0);
}

TEST_P(ChildProcessEitherWay, AMissingProgramOrFolderFailsWithTheSystemsText) {
    // The second pair names a program that exists, so its failure can come from the folder alone.
    // Both must fail in `spawn_child` itself, not later as an exit status.
    for (auto [program, folder] :
         {std::pair{"/nonexistent/tovrin-node", ""}, {"/bin/true", "/nonexistent"}}) {
        auto child = platform::spawn_child({program, {}, folder, {}, GetParam()});
        ASSERT_FALSE(child) << program;
        EXPECT_EQ(child.error().message, "No such file or directory");
    }
}

TEST_P(ChildProcessEitherWay, TerminateThenWaitReportsTheKill) {
    auto child = platform::spawn_child({"/bin/sleep", {"30"}, "", {}, GetParam()});
    ASSERT_TRUE(child);
    platform::terminate_child(child->process());
    // Death by a signal is reported as 128 plus its number, as shells do: 128 + 9 = 137.
    EXPECT_EQ(platform::wait_child(child->pid), 128 + SIGKILL);
}

TEST_P(ChildProcessEitherWay, ItsInputHasAReaderUntilItEnds) {
    auto child = platform::spawn_child({"/bin/sleep", {"30"}, "", {}, GetParam()});
    ASSERT_TRUE(child);
    // `sleep` never reads its input, but it holds the reading end open, and that is what counts
    // here.
    EXPECT_FALSE(platform::pipe_reader_gone(child->stdin_pipe.get()));
    platform::terminate_child(child->process());
    platform::wait_child(child->pid);
    EXPECT_TRUE(platform::pipe_reader_gone(child->stdin_pipe.get()));
}

TEST_P(ChildProcessEitherWay, AnExitStatusComesThrough) {
    auto child = platform::spawn_child({"/bin/sh", {"-c", "exit 7"}, "", {}, GetParam()});
    ASSERT_TRUE(child);
    EXPECT_EQ(platform::wait_child(child->pid), 7);
}

// What a notes server in a job may leave behind: a child in its group, one in a session of its own, and one
// in a session of its own whose parent has ended. Each line of its output is one of their ids.
constexpr const char* kTreeScript =
    "sleep 30 & echo $!; setsid sleep 30 & echo $!; (setsid sleep 30 & echo $!); echo started; ";

// Stops at an empty line too, which is what end of file looks like, so a child that dies early
// yields a short list instead of an endless loop.
std::vector<int> read_tree(int fd) {
    std::vector<int> pids;
    for (std::string line = read_line(fd); line != "started" && !line.empty(); line = read_line(fd))
        pids.push_back(std::stoi(line));
    return pids;
}

TEST(ChildProcessInJob, EveryWayTheJobEndsEndsTheWholeTree) {
    struct Case {
        const char* name;
        const char* tail;  // what the child does once its tree runs
        bool close_job;
        bool terminate;
    };
    // With "wait" the shell stays until its background jobs end, so something outside must end it;
    // with "read line" it stays until its input closes.
    const Case cases[] = {
        {"the job is closed", "wait", true, false},
        {"the child is terminated", "wait", false, true},
        {"the child ends by itself", "read line", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto child =
            platform::spawn_child({"/bin/sh", {"-c", std::string(kTreeScript) + c.tail}, "", {}, true});
        ASSERT_TRUE(child) << child.error().message;
        auto job = platform::create_kill_on_close_group(*child);
        ASSERT_TRUE(job);
        std::vector<int> tree = read_tree(child->stdout_pipe.get());
        ASSERT_EQ(tree.size(), 3u);
        // Makes sure the tree was running, or processes that never started would pass as ended.
        for (int pid : tree) EXPECT_FALSE(gone(pid));
        if (c.close_job) job.reset();
        if (c.terminate) platform::terminate_child(child->process());
        if (!c.close_job && !c.terminate) child->stdin_pipe.reset();  // its `read` ends, and so does it
        EXPECT_TRUE(all_gone_within(tree, std::chrono::milliseconds(1000)));
        platform::wait_child(child->pid);
    }
}

TEST(ChildProcessInJob, AParentKilledOutrightTakesTheWholeTreeWithIt) {
    // The job's holder is a process of its own that the test kills with SIGKILL: it runs no code at its end.
    int report[2];
    // Carries the ids out of the holder, whose memory the test cannot see after the fork.
    ASSERT_EQ(::pipe(report), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // This branch has to leave through `_exit` and never return, or the forked copy would go on
    // running the remaining tests.
    if (holder == 0) {
        ::close(report[0]);
        auto child =
            platform::spawn_child({"/bin/sh", {"-c", std::string(kTreeScript) + "wait"}, "", {}, true});
        if (!child) ::_exit(1);
        auto job = platform::create_kill_on_close_group(*child);
        // The child's own id goes first, then its three descendants, and "started" closes the list
        // for `read_tree` on the other side.
        std::string text = std::to_string(child->pid) + "\n";
        for (int pid : read_tree(child->stdout_pipe.get())) text += std::to_string(pid) + "\n";
        (void)platform::write_all(report[1], text + "started\n");
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    std::vector<int> tree = read_tree(report[0]);
    ::close(report[0]);
    ASSERT_EQ(tree.size(), 4u);  // the child itself, then its tree
    for (int pid : tree) EXPECT_FALSE(gone(pid));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(all_gone_within(tree, std::chrono::milliseconds(1000)));
}

TEST(ChildProcess, ClosingTheKillOnCloseGroupEndsTheChildAndWhatItStarted) {
    // The child starts a grandchild and prints its id.
    auto child = platform::spawn_child({"/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, "", {}});
    ASSERT_TRUE(child);
    std::string line;
    char c;
    while (::read(child->stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
    int grandchild = std::stoi(line);
    {
        // The inner scope is the point of the test: leaving it destroys the group, and that must
        // kill the child.
        auto group = platform::create_kill_on_close_group(child->pid);
        ASSERT_TRUE(group);
        EXPECT_EQ(::kill(grandchild, 0), 0);
    }
    EXPECT_EQ(platform::wait_child(child->pid), 128 + SIGKILL);
    // The grandchild is not a child of this process and cannot be waited for, so it is polled.
    EXPECT_TRUE(all_gone_within({grandchild}, std::chrono::milliseconds(2000)));
}

}  // namespace
