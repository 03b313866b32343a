#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "platform/child_process.h"

namespace {

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(ChildProcess, AddedVariablesReplaceInheritedOnesAndTheFolderIsSet) {
    ::setenv("NODE_ENV", "development", 1);
    platform::ChildCommand cmd{"/bin/sh",
                               {"-c", "echo \"$NODE_ENV|$EXTRA|$(pwd)\"; read line; echo \"got $line\" >&2"},
                               "/tmp",
                               {{"NODE_ENV", "production"}, {"EXTRA", "x y"}}};
    auto child = platform::spawn_child(cmd);
    ::unsetenv("NODE_ENV");
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(platform::write_all(child->stdin_pipe.get(), "hello\n"));
    child->stdin_pipe.reset();
    EXPECT_EQ(read_all(child->stdout_pipe.get()), "production|x y|/tmp\n");
    EXPECT_EQ(read_all(child->stderr_pipe.get()), "got hello\n");
    EXPECT_EQ(platform::wait_child(child->pid), 0);
}

TEST(ChildProcess, AMissingProgramFailsWithTheSystemsText) {
    auto child = platform::spawn_child({"/nonexistent/tovrin-node", {}, "", {}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, "No such file or directory");
}

TEST(ChildProcess, TerminateThenWaitReportsTheKill) {
    auto child = platform::spawn_child({"/bin/sleep", {"30"}, "", {}});
    ASSERT_TRUE(child);
    platform::terminate_child(child->pid);
    EXPECT_EQ(platform::wait_child(child->pid), 128 + SIGKILL);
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
        auto group = platform::create_kill_on_close_group(child->pid);
        ASSERT_TRUE(group);
        EXPECT_EQ(::kill(grandchild, 0), 0);
    }
    EXPECT_EQ(platform::wait_child(child->pid), 128 + SIGKILL);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

}  // namespace
