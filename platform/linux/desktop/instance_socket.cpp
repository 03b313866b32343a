// Linux backend of the single-instance hand-over: a Unix stream socket in a private folder, with the peer's
// credentials (SO_PEERCRED) checked on both sides.
#include "platform/instance_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/known_folders.h"

namespace platform {

namespace {

std::string system_text(int e) {
    return std::strerror(e);
}

// Sets `len` to the bytes in use, the closing NUL included: with sun_path at offset 2, a path of
// 20 bytes gives 2 + 20 + 1 = 23. A path that leaves no room for the NUL is an error, as cutting
// it would name another socket.
Result<sockaddr_un> socket_address(const std::string& path, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return fail("the socket path " + path + " is too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return addr;
}

// The user id of the process at the other end of a connected socket.
Result<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(system_text(errno));
    return cred.uid;
}

enum class HandOver { Done, NobodyListens };

// Connects to the socket at `path`; when a process of this user listens there, sends it `message`.
Result<HandOver> hand_over(const std::string& path, std::string_view message) {
    socklen_t len = 0;
    auto addr = socket_address(path, len);
    if (!addr) return std::unexpected(addr.error());
    Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn.valid()) return fail(system_text(errno));
    if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&*addr), len) != 0) {
        int e = errno;
        // ECONNREFUSED means a socket file without a listener, ENOENT that the file has gone since
        // bind found it; claim_instance tries again after both.
        if (e == ECONNREFUSED || e == ENOENT) return HandOver::NobodyListens;
        return fail("couldn't reach the running instance at " + path + ": " + system_text(e));
    }
    auto uid = peer_uid(conn.get());
    if (!uid) return std::unexpected(uid.error());
    if (*uid != ::geteuid())
        return fail("the instance listening at " + path + " belongs to user " + std::to_string(*uid) +
                    ", not to this user; this launch is not handed to it");
    if (auto sent = write_all(conn.get(), message); !sent)
        return fail("couldn't hand this launch to the running instance: " + sent.error());
    // Returning closes the connection, which marks the end of the message for read_hand_over; no
    // length is sent.
    return HandOver::Done;
}

}  // namespace

Result<void> ensure_private_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("couldn't make the folder " + path + ": " + system_text(errno));
    // The checks and the fchmod work on this open descriptor, so they concern the same folder even
    // if the path is replaced meanwhile. O_NOFOLLOW refuses a symbolic link as the last part of
    // the path.
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return fail("the folder " + path + " can't be used: " + system_text(errno));
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return fail(system_text(errno));
    if (st.st_uid != ::geteuid())
        return fail("the folder " + path + " belongs to user " + std::to_string(st.st_uid) +
                    ", not to this user");
    // 077 masks the group and other bits: 0755 leaves 055 and is narrowed to 0700, while 0700
    // leaves 0 and is kept.
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0)
        return fail("the folder " + path +
                    " is open to other users and can't be narrowed: " + system_text(errno));
    return {};
}

// Prefers the runtime folder and falls back to the local data folder when the variable is unset,
// not absolute or its folder is refused. Launches have to arrive at the same path to find each
// other.
Result<std::string> instance_socket_path(const std::string& identifier) {
    std::string why;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        std::string dir = join_path(runtime, identifier);
        auto made = ensure_private_dir(dir);
        if (made) return join_path(dir, "instance");
        why = made.error().message + "; ";
    }
    auto local = local_data_dir(identifier);
    if (!local) return std::unexpected(local.error());
    if (auto r = create_dir_all(*local); !r) return std::unexpected(r.error());
    std::string dir = join_path(*local, "instance");
    auto made = ensure_private_dir(dir);
    if (!made) return fail(why + made.error().message);
    return join_path(dir, "instance");
}

InstanceListener::~InstanceListener() {
    // Skipped after release(), which empties path_: the socket file must then stay for whoever
    // holds the descriptor.
    if (fd_.valid() && !path_.empty()) ::unlink(path_.c_str());
}

std::pair<int, std::string> InstanceListener::release() {
    return {fd_.release(), std::exchange(path_, std::string())};
}

// bind serves as the lock, since it fails with EADDRINUSE while the file exists. A listener in the
// result makes this launch the running instance; an empty optional means that the message was
// handed over.
Result<std::optional<InstanceListener>> claim_instance(const std::string& path, std::string_view message) {
    socklen_t len = 0;
    auto addr = socket_address(path, len);
    if (!addr) return std::unexpected(addr.error());
    // With a left-over file, the first round removes it and the second binds; if another launch
    // binds in between, the second round hands over to that one instead.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return fail(system_text(errno));
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), len) == 0) {
            if (::listen(fd.get(), 8) != 0) return fail(system_text(errno));
            return std::optional<InstanceListener>(InstanceListener(std::move(fd), path));
        }
        if (errno != EADDRINUSE) return fail("couldn't listen at " + path + ": " + system_text(errno));
        auto handed = hand_over(path, message);
        if (!handed) return std::unexpected(handed.error());
        if (*handed == HandOver::Done) return std::optional<InstanceListener>();
        // A socket file left by an instance that ended abruptly: take it over.
        ::unlink(path.c_str());
    }
    return fail("the running instance at " + path + " does not answer");
}

Result<std::string> read_hand_over(int listen_fd) {
    Fd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return fail(system_text(errno));
    auto uid = peer_uid(conn.get());
    if (!uid) return std::unexpected(uid.error());
    if (*uid != ::geteuid())
        return fail("refused a hand-over from user " + std::to_string(*uid) +
                    ": only this user's launches are read");
    // Limits each read to two seconds, so that a silent sender can't hold up this thread; on a
    // time-out the loop ends with the bytes read so far.
    timeval tv{2, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string msg;
    char buf[4096];
    // The size is checked before each read: at 1,048,575 bytes one more read of up to 4,096 is
    // still made, so the result may reach 1,052,671 bytes.
    while (msg.size() < (1u << 20)) {
        ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        msg.append(buf, static_cast<std::size_t>(n));
    }
    return msg;
}

}  // namespace platform
