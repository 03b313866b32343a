// The notes server as a child process: started with its environment, tied to this program's life, fed its
// first secrets snapshot, waited for until it listens, and stopped at exit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/error.h"

namespace desktop {

struct Sidecar {
    std::optional<platform::KillOnCloseGroup> job;
    std::string base;
    std::string token;
    std::mutex child_mutex;
    std::optional<int> child;  // the notes server's process id; taken by stop_sidecar

    Sidecar() = default;
    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;
    // Closing the job ends every process still in it.
    ~Sidecar() = default;
};

struct SidecarStart {
    std::string channel_dir;
    std::string log_dir;
    std::string credential_namespace;
    std::string auth_redirect;
    std::string client_id;
    std::string cloud_url;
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
std::vector<std::pair<std::string, std::string>> sidecar_environment(const SidecarStart& start,
                                                                     const SidecarPaths& paths,
                                                                     const std::string& token);

// 64 lowercase hexadecimal digits from 32 bytes of the system's random source.
platform::Result<std::string> make_app_token();

// Starts the notes server and waits up to 90 seconds for its port.
platform::Result<std::pair<std::shared_ptr<Sidecar>, std::uint16_t>> start_sidecar(const SidecarStart& start);

// Ends the notes server if it still runs (kill, then wait); a second call does nothing.
void stop_sidecar(Sidecar& sidecar);

}  // namespace desktop
