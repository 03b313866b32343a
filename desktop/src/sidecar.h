// The notes server as a child process: started with its environment, tied to this program's life, fed its
// first secrets snapshot, waited for until it listens, started again when it ends unexpectedly, and stopped
// at exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/error.h"

namespace desktop {

struct SidecarStart {
    std::string channel_dir;
    std::string log_dir;
    std::string credential_namespace;
    std::string auth_redirect;
    std::string client_id;
    std::string cloud_url;
};

struct Sidecar {
    // `job`, `base` and `child` change when the server is started again; read them under `child_mutex`.
    std::optional<platform::KillOnCloseGroup> job;
    std::string base;
    std::string token;
    std::mutex child_mutex;
    std::optional<platform::ChildProcess> child;  // the notes server's process; taken by stop_sidecar

    // What starting it again takes, and whether the program is stopping it (then it is not started again).
    SidecarStart start;
    std::uint16_t port = 0;
    std::chrono::steady_clock::time_point ready_at;
    bool stopping = false;
    std::condition_variable stop_requested;
    // Told when a server started again had to take another port (set by keep_sidecar_alive).
    std::function<void(const std::string& base)> on_new_base;

    Sidecar() = default;
    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;
    // Closing the job ends every process still in it.
    ~Sidecar() = default;
};

// The file paths a start resolves, beside the program and in its resource folder.
struct SidecarPaths {
    std::string node_program;
    std::string server_script;
    std::string plugin_runner;
    std::string plugin_runtime;
};
platform::Result<SidecarPaths> resolve_sidecar_paths();

// The variables added to the inherited environment, in order.
// `port` is 0 at start (the server chooses a free port); a server started again is asked for its
// predecessor's port, so that the page's address stays the same.
std::vector<std::pair<std::string, std::string>> sidecar_environment(const SidecarStart& start,
                                                                     const SidecarPaths& paths,
                                                                     const std::string& token,
                                                                     std::uint16_t port = 0);

// 64 lowercase hexadecimal digits from 32 bytes of the system's random source.
platform::Result<std::string> make_app_token();

// Starts the notes server and waits up to 90 seconds for its port.
platform::Result<std::pair<std::shared_ptr<Sidecar>, std::uint16_t>> start_sidecar(const SidecarStart& start);

// Ends the notes server if it still runs (kill, then wait) and keeps it from being started again; a second
// call does nothing.
void stop_sidecar(Sidecar& sidecar);

// When the server ends without stop_sidecar, it is started again, with the same token and, when free, the
// same port: after 1 s, then after twice as long for each start in a row that did not run for a minute, and
// no more after 5 such starts. Each end and each start is logged in server.log. `on_new_base` is told when
// the server had to take another port (on the watching thread).
inline constexpr int kMaxQuickRestarts = 5;
inline constexpr auto kRestartDelay = std::chrono::seconds(1);
inline constexpr auto kSteadyRun = std::chrono::seconds(60);
void keep_sidecar_alive(std::shared_ptr<Sidecar> sidecar,
                        std::function<void(const std::string& base)> on_new_base);

// Starts the notes server again after stop_sidecar (an installer that did not start hands the program back), with
// the same token and, when free, the same port, and watches it again as keep_sidecar_alive does. Does nothing
// while a server runs.
platform::Result<void> resume_sidecar(const std::shared_ptr<Sidecar>& sidecar);

// The delay before start number `quick_ends` in a row (1-based), or none once they are too many.
std::optional<std::chrono::seconds> restart_delay(int quick_ends);

}  // namespace desktop
