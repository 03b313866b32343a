// The single-instance hand-over: the first launch listens on a socket in a folder only its user can enter; a
// later launch of the same user hands it its command line and ends. Both sides check who is at the other end
// (the peer's user id, as the kernel reports it), so a launch never hands its link to another user, and a
// hand-over from another user is never read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.h"
#include "platform/error.h"

namespace platform {

// Makes `path` a folder that only this user can enter: created with mode 0700 when missing; an existing one
// must be a real folder (not a link) owned by this user, and is narrowed to 0700. The error says why not.
Result<void> ensure_private_dir(const std::string& path);

// The socket's path: "instance" in `$XDG_RUNTIME_DIR/<identifier>` when that folder is (or can be made)
// private, else in the local data folder's "instance" folder (private too). The folder is made here.
Result<std::string> instance_socket_path(const std::string& identifier);

// The first instance's listening socket; the socket file is removed when it is dropped.
class InstanceListener {
  public:
    InstanceListener(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    InstanceListener(InstanceListener&&) = default;
    InstanceListener& operator=(InstanceListener&&) = default;
    ~InstanceListener();
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // Gives up the descriptor and the file's removal to the caller.
    std::pair<int, std::string> release();

  private:
    Fd fd_;
    std::string path_;
};

// Listens at `path` as the first instance, or hands `message` to the instance that listens there and returns
// none. A socket file that nobody answers on is taken over. A listener of another user is refused with an
// error, and the message is not sent.
Result<std::optional<InstanceListener>> claim_instance(const std::string& path, std::string_view message);

// Accepts one connection on the listening socket and reads its message (at most 1 MiB, 2 s). A peer that is
// not this user is refused: the error names its user id and nothing of it is read.
Result<std::string> read_hand_over(int listen_fd);

}  // namespace platform
