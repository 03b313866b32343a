/*
 * Checks how launches of one user find each other over a Unix socket. The first claim of a path
 * yields a listener, and a later claim sends its message there and yields none. The folder around
 * the socket must belong to the user alone, and neither side deals with a peer of another user:
 * the listener refuses the message, the launch refuses the listener. The tests use real files and
 * sockets in a temporary folder. The other user is a forked child that gives up root, so the parts
 * that need one run just when the tests run as root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "env_guard.h"
#include "platform/instance_socket.h"

namespace {

namespace fs = std::filesystem;

// A user id that no account on the machine has: the other local user of these tests.
constexpr uid_t kStranger = 54321;

struct TempDir {
    std::string path;
    TempDir() {
        // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char templ[] = "/tmp/tovrin-instance-XXXXXX";
        path = ::mkdtemp(templ);
    }
    ~TempDir() { fs::remove_all(path); }
};

// lstat looks at the path itself, not at what a link points to. The mask drops the file type: a
// private folder has st_mode 040700 and comes out as 0700.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs `body` in a child process as the stranger; returns the child's exit status.
int as_stranger(const std::function<int()>& body) {
    // The child leaves through _exit, so it doesn't run the destructors of its copy of the test,
    // where TempDir would delete the folder the parent still uses.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Groups and group id go first, since after the user id has changed the process may no
        // longer change them. Status 99 keeps a failure here apart from the 0, 1 and 2 that the
        // bodies return.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kStranger, kStranger, kStranger) != 0 ||
            ::setresuid(kStranger, kStranger, kStranger) != 0)
            ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, so a crash can't pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceSocket, TheSocketFolderIsOnlyEverThisUsersOwn) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
        bool usable;
    };
    // The open folder gets a chmod as well because mkdir's mode is cut by the umask: with 022,
    // 0777 would become 0755. The link points to a folder that is itself 0700, so its refusal is
    // due to the link.
    const Case cases[] = {
        {"missing: made 0700", [](const std::string&) {}, true},
        {"ours but open to others: narrowed",
         [](const std::string& p) {
             ::mkdir(p.c_str(), 0777);
             ::chmod(p.c_str(), 0777);
         },
         true},
        {"a link to a folder of ours",
         [&](const std::string& p) {
             ::mkdir((tmp.path + "/target").c_str(), 0700);
             ::symlink((tmp.path + "/target").c_str(), p.c_str());
         },
         false},
        {"a file", [](const std::string& p) { ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a path of its own, case0, case1 and so on, which doesn't exist until
        // prepare() makes something there.
        std::string dir = tmp.path + "/case" + std::to_string(n++);
        c.prepare(dir);
        auto made = platform::ensure_private_dir(dir);
        EXPECT_EQ(bool(made), c.usable) << (made ? "" : made.error().message);
        if (made) {
            EXPECT_EQ(mode_of(dir), 0700u);
        }
    }
    // Giving a folder to another user takes root. Its mode is already 0700, so the owner alone is
    // the reason for refusal.
    if (::geteuid() == 0) {
        std::string foreign = tmp.path + "/foreign";
        ::mkdir(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), kStranger, kStranger), 0);
        auto made = platform::ensure_private_dir(foreign);
        ASSERT_FALSE(made);
        EXPECT_NE(made.error().message.find("belongs to user 54321"), std::string::npos)
            << made.error().message;
    }
}

TEST(InstanceSocket, WithoutARuntimeFolderTheSocketLivesInAPrivateFolderOfTheLocalData) {
    TempDir tmp;
    // Declared before the variables are changed, so the guards hold the original values and put
    // them back even when an ASSERT leaves early.
    EnvGuard runtime("XDG_RUNTIME_DIR"), state("XDG_STATE_HOME");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_STATE_HOME", tmp.path.c_str(), 1);
    auto path = platform::instance_socket_path("net.tovrin.test");
    ASSERT_TRUE(path) << path.error().message;
    // The first "instance" is the private folder, the second the socket file in it.
    EXPECT_EQ(*path, tmp.path + "/net.tovrin.test/instance/instance");
    EXPECT_EQ(mode_of(tmp.path + "/net.tovrin.test/instance"), 0700u);

    // A runtime folder whose subfolder another user made first is passed over.
    if (::geteuid() == 0) {
        // Sticky and writable by all, so another user could make the subfolder first.
        // XDG_STATE_HOME is still set, so the expected fallback is the same path as above.
        std::string runtime_dir = tmp.path + "/run";
        ::mkdir(runtime_dir.c_str(), 01777);
        ::chmod(runtime_dir.c_str(), 01777);
        ::mkdir((runtime_dir + "/net.tovrin.test").c_str(), 0777);
        ASSERT_EQ(::chown((runtime_dir + "/net.tovrin.test").c_str(), kStranger, kStranger), 0);
        ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
        auto fallback = platform::instance_socket_path("net.tovrin.test");
        ASSERT_TRUE(fallback) << fallback.error().message;
        EXPECT_EQ(*fallback, tmp.path + "/net.tovrin.test/instance/instance");
    }
}

TEST(InstanceSocket, ASecondLaunchOfTheSameUserHandsOverAndATakenOverFileIsReused) {
    TempDir tmp;
    std::string path = tmp.path + "/instance";
    {
        // A socket file left by an instance that ended abruptly.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path has 36 characters, 27 for the folder and 9 for "/instance", and fits the 108
        // bytes that Linux gives sun_path.
        std::strcpy(addr.sun_path, path.c_str());
        // bind creates the file and close doesn't remove it, so the path exists with nobody behind
        // it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto first = platform::claim_instance(path, "first");
    ASSERT_TRUE(first) << first.error().message;
    // Two levels: the outer result says whether the claim worked, the inner value whether this
    // launch became the listener. A hand-over is a success with an empty inner value.
    ASSERT_TRUE(*first);
    auto second = platform::claim_instance(path, R"({"args":["tovrin-desktop","tovrin://auth/callback"]})");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(*second);
    // One thread can play both launches, because the connection and its bytes wait in the kernel
    // until they are read here.
    auto msg = platform::read_hand_over((*first)->fd());
    ASSERT_TRUE(msg) << msg.error().message;
    EXPECT_EQ(*msg, R"({"args":["tovrin-desktop","tovrin://auth/callback"]})");
}

TEST(InstanceSocket, AHandOverFromAnotherUserIsRefusedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    // mkdtemp makes the folder 0700; it is opened to 0755 so that the stranger can reach the
    // socket inside.
    TempDir tmp;
    ::chmod(tmp.path.c_str(), 0755);
    std::string path = tmp.path + "/instance";
    auto first = platform::claim_instance(path, "");
    ASSERT_TRUE(first && *first);
    ::chmod(path.c_str(), 0777);  // reachable by anyone, as an abstract name would be
    // Status 1 means no connection, 2 a failed write. It must be 0, so that the refusal below is
    // the reader's and not that of file permissions.
    int sent = as_stranger([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
        return platform::write_all(fd, R"({"args":["x","tovrin://auth/callback?code=attacker"]})") ? 0 : 2;
    });
    ASSERT_EQ(sent, 0);
    // The sender has already exited, so the user id in the error can't come from looking up a live
    // process.
    auto msg = platform::read_hand_over((*first)->fd());
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().message, "refused a hand-over from user 54321: only this user's launches are read");
}

TEST(InstanceSocket, ALaunchNeverHandsItsLinkToAnotherUsersListener) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    TempDir tmp;
    ::chmod(tmp.path.c_str(), 0755);
    // The stranger's own private folder, where another user (here root) listens first.
    std::string dir = tmp.path + "/stranger";
    ::mkdir(dir.c_str(), 0700);
    // To the stranger this folder is its own and private, so the listener's owner is what is left
    // to refuse.
    ASSERT_EQ(::chown(dir.c_str(), kStranger, kStranger), 0);
    std::string path = dir + "/instance";
    auto squatter = platform::claim_instance(path, "");
    ASSERT_TRUE(squatter && *squatter);
    ::chmod(path.c_str(), 0777);
    int outcome = as_stranger([&] {
        auto claimed = platform::claim_instance(path, R"({"args":["x","tovrin://auth/callback?code=mine"]})");
        if (claimed) return 1;  // it either handed over or listened in the squatter's place
        // Only an error that names user 0 counts; another failure gives 2 and can't pass for the
        // refusal.
        return claimed.error().message.find("belongs to user 0") != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(outcome, 0);
    // Whatever connected sent nothing.
    ::fcntl((*squatter)->fd(), F_SETFL, O_NONBLOCK);
    // Non-blocking, so it returns -1 at once if the child never connected, which is just as good
    // an outcome.
    int conn = ::accept4((*squatter)->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
        char buf[256];
        // Zero is end of input: the child has exited, so its end is closed and the read doesn't
        // wait.
        EXPECT_EQ(::read(conn, buf, sizeof buf), 0);
        ::close(conn);
    }
}

}  // namespace
