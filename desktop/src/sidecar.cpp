/*
 * Runs the notes server as a child process and keeps it running until it is told to stop. A launch
 * spawns it, writes the secrets snapshot to its input, hands its pipes to the reader threads and
 * waits for its port; the first start, the watcher's restarts and a resume all take that one path.
 * The current process and the `stopping` flag are shared under `child_mutex`, which is not held
 * during a launch or while the watcher waits for a running server to end. start_sidecar launches
 * without watching, so keep_sidecar_alive has to follow it.
 */
#include "sidecar.h"

#include <sys/wait.h>
#include <cerrno>
#include <chrono>
#include <thread>

#include "broker_dispatch.h"
#include "channel.h"
#include "platform/crypto.h"
#include "platform/known_folders.h"
#include "platform/random.h"
#include "server_log.h"
#include "server_readers.h"

namespace desktop {

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(90);
constexpr const char* kNodeProgram = "tovrin-node";
constexpr const char* kPluginRunner = "tovrin-plugin-runner";

// Keeps the slash: "/opt/a/main" with "tovrin-node" gives "/opt/a/tovrin-node". Without a slash
// the bare name is returned.
std::string beside(const std::string& exe, const std::string& name) {
    auto slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + name;
}

}  // namespace

// Only builds the paths; there is no check here that the four files exist, so a missing program
// shows up when the launch fails.
platform::Result<SidecarPaths> resolve_sidecar_paths() {
    auto exe = platform::current_exe();
    if (!exe) return std::unexpected(exe.error());
    auto resources = platform::resource_dir();
    if (!resources) return std::unexpected(resources.error());
    SidecarPaths p;
    p.node_program = strip_verbatim_prefix(beside(*exe, kNodeProgram));
    p.server_script =
        strip_verbatim_prefix(platform::join_path(platform::join_path(*resources, "server"), "index.mjs"));
    p.plugin_runner = strip_verbatim_prefix(beside(*exe, kPluginRunner));
    p.plugin_runtime = strip_verbatim_prefix(
        platform::join_path(platform::join_path(*resources, "plugin-runtime"), "tovrin_plugin_js.wasm"));
    return p;
}

std::vector<std::pair<std::string, std::string>> sidecar_environment(const SidecarStart& start,
                                                                     const SidecarPaths& paths,
                                                                     const std::string& token,
                                                                     std::uint16_t port) {
    const std::string data = platform::join_path(start.channel_dir, "data");
    return {
        {"K3LTO_DATA", data},
        {"K3LTO_DB", platform::join_path(data, "k3lto.db")},
        {"K3LTO_FILES", platform::join_path(data, "files")},
        {"K3LTO_DESKTOP", "1"},
        {"K3LTO_PORT", std::to_string(port)},
        {"K3LTO_APP_TOKEN", token},
        {"K3LTO_SECRET_BROKER", "stdio"},
        {"K3LTO_AUTH_REDIRECT", start.auth_redirect},
        {"K3LTO_WORKOS_CLIENT_ID", start.client_id},
        {"K3LTO_CLOUD_URL", start.cloud_url},
        {"TOVRIN_PLUGIN_RUNNER_BIN", paths.plugin_runner},
        {"TOVRIN_PLUGIN_RUNTIME", paths.plugin_runtime},
        {"NODE_ENV", "production"},
    };
}

platform::Result<std::string> make_app_token() {
    auto bytes = platform::random_bytes(32);
    if (!bytes) return platform::fail(bytes.error());
    return platform::crypto::to_hex(*bytes);
}

namespace {

// What a launch hands over before the Sidecar takes it. The pipes are absent, since the reader
// threads own them by then.
struct LaunchedServer {
    std::optional<platform::KillOnCloseGroup> job;
    platform::ChildProcess process;
    std::uint16_t port = 0;
};

// Starts one notes server in its job, hands it the vault and its readers, and waits for its port.
platform::Result<LaunchedServer> launch_server(const SidecarStart& start, const SidecarPaths& paths,
                                               const std::string& token, std::uint16_t port_hint) {
    platform::ChildCommand cmd;
    cmd.program = paths.node_program;
    cmd.args = {paths.server_script};
    cmd.current_dir = start.channel_dir;
    cmd.env = sidecar_environment(start, paths, token, port_hint);
    cmd.in_job = true;
    auto child = platform::spawn_child(cmd);
    if (!child) return platform::fail("couldn't start " + paths.node_program + ": " + child.error().message);

    std::optional<platform::KillOnCloseGroup> job = platform::create_kill_on_close_group(*child);

    // The system credential store; the vault keeps it for the broker's later reloads, stores and deletes.
    BrokerVaultBox vault =
        load_broker_vault(platform::make_system_credential_store(), start.credential_namespace);
    // Written before the stdout reader gets the input pipe, so no broker reply can come ahead of
    // the snapshot.
    auto written = write_vault_snapshot(*vault, child->stdin_pipe.get());
    // A server that ends at once may have closed its input before the credential store was read: it did not
    // start, as one that ends during the wait, and what it wrote before it ended still goes to server.log.
    bool ended_before_snapshot = false;
    if (!written) {
        // Has to be asked while the descriptor is still open, hence before the reset below.
        ended_before_snapshot = platform::pipe_reader_gone(child->stdin_pipe.get());
        child->stdin_pipe.reset();
        if (!ended_before_snapshot) {
            vault.reset();
            job.reset();  // ends the server
            platform::wait_child(child->pid);
            return std::unexpected(written.error());
        }
    }

    const std::string log_path = platform::join_path(start.log_dir, "server.log");
    auto [sender, receiver] = make_ready_channel();
    // The sender moves into the thread, so if the server dies before it is ready, the end of its
    // output releases the wait early with SenderGone instead of after the full 90 seconds.
    spawn_stdout_reader(std::move(sender), log_path, std::move(vault), start.credential_namespace,
                        std::move(child->stdout_pipe), std::move(child->stdin_pipe));
    spawn_stderr_reader(log_path, std::move(child->stderr_pipe));

    // A server without its snapshot is not waited for, even if it still runs: it is ended below.
    PortWait wait = ended_before_snapshot
                        ? PortWait{PortWaitOutcome::SenderGone}
                        : wait_for_port(receiver, std::chrono::steady_clock::now() + kReadyTimeout);
    auto port = server_start_error(wait, start.log_dir);
    if (!port) {
        job.reset();  // ends the server; the readers end with its pipes
        platform::wait_child(child->pid);
        return std::unexpected(port.error());
    }
    return LaunchedServer{std::move(job), child->process(), *port};
}

std::string base_of(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::string describe_end(int status) {
    // 137 becomes "killed by signal 9", since 128 is taken off; 1 stays "exit status 1".
    if (status >= 128) return "killed by signal " + std::to_string(status - 128);
    if (status < 0) return "its end could not be read";
    return "exit status " + std::to_string(status);
}

// Takes a server started again as the sidecar's (under its `child_mutex`); says whether it took another port.
bool adopt(Sidecar& sidecar, LaunchedServer launched) {
    sidecar.job = std::move(launched.job);
    sidecar.child = launched.process;
    sidecar.ready_at = std::chrono::steady_clock::now();
    // Compared before `port` is overwritten, or it would always come out false.
    const bool moved = launched.port != sidecar.port;
    sidecar.port = launched.port;
    sidecar.base = base_of(launched.port);
    return moved;
}

// Waits until `pid` has ended without reaping it, so that stop_sidecar may still wait for it.
void wait_for_end(int pid) {
    siginfo_t info{};
    // Only an interrupted call is repeated. Another failure, such as a process already collected
    // by stop_sidecar, ends the wait too, so the caller has to check the state again under the
    // mutex.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// One pass of the outer loop follows one server from its run to its replacement; the inner loop
// repeats the attempts until one succeeds, the limit is reached or a stop is requested. Returning
// ends this watch for good.
void watch_sidecar(const std::shared_ptr<Sidecar>& sidecar,
                   const std::function<void(const std::string&)>& on_new_base) {
    const std::string log_path = platform::join_path(sidecar->start.log_dir, "server.log");
    auto log = [&](const std::string& line) { ServerLog(log_path).append("[sidecar] " + line); };
    int quick_ends = 0;
    for (;;) {
        platform::ChildProcess current;
        std::chrono::steady_clock::time_point ready_at;
        {
            std::lock_guard lock(sidecar->child_mutex);
            if (sidecar->stopping || !sidecar->child) return;
            // Copied so that the long wait runs without the mutex, which stop_sidecar needs to end
            // this same process.
            current = *sidecar->child;
            ready_at = sidecar->ready_at;
        }
        wait_for_end(current.pid);
        {
            std::lock_guard lock(sidecar->child_mutex);
            // A stop, or a resume that put in another process, may have come during the wait; that
            // process isn't this thread's to handle.
            if (sidecar->stopping || !sidecar->child || sidecar->child->pid != current.pid) return;
            // Cleared under the mutex before the process is reaped: after that its pid may be
            // reused, and stop_sidecar must not find it here and signal a stranger.
            sidecar->child.reset();
            sidecar->job.reset();
        }
        const int status = platform::wait_child(current.pid);
        // A run of 60 s or more starts the count at 1 again. Ends after 10 s, 20 s and 70 s give
        // 1, 2 and 1, so delays of 1 s, 2 s and 1 s.
        quick_ends = std::chrono::steady_clock::now() - ready_at < kSteadyRun ? quick_ends + 1 : 1;
        log("the notes server ended unexpectedly (" + describe_end(status) + ")");
        std::uint16_t port_hint = sidecar->port;
        for (;;) {
            auto delay = restart_delay(quick_ends);
            if (!delay) {
                log("the notes server ended " + std::to_string(kMaxQuickRestarts) +
                    " times in a row soon after starting; it is not started again until Tovrin restarts");
                return;
            }
            log("starting the notes server again in " + std::to_string(delay->count()) + " s");
            {
                std::unique_lock lock(sidecar->child_mutex);
                // The predicate catches a stop made before the wait began; a notification alone
                // would be missed then.
                if (sidecar->stop_requested.wait_for(lock, *delay, [&] { return sidecar->stopping; })) return;
            }
            auto paths = resolve_sidecar_paths();
            auto launched = paths ? launch_server(sidecar->start, *paths, sidecar->token, port_hint)
                                  : platform::Result<LaunchedServer>(std::unexpected(paths.error()));
            if (!launched) {
                log("the notes server could not be started again: " + launched.error().message);
                // A failed launch counts like a quick end, so the next delay doubles and the limit
                // also covers a server that never comes up.
                ++quick_ends;
                port_hint = 0;  // its old port may be what stopped it
                continue;
            }
            bool moved = false;
            std::string base;
            {
                std::lock_guard lock(sidecar->child_mutex);
                // stop_sidecar found no child while the launch was under way, so the new server
                // has to be ended here.
                if (sidecar->stopping) {
                    launched->job.reset();
                    platform::terminate_child(launched->process);
                    platform::wait_child(launched->process.pid);
                    return;
                }
                moved = adopt(*sidecar, std::move(*launched));
                base = sidecar->base;
            }
            // The port is still readable after the move, because moving an integer only copies it.
            log("the notes server is running again on port " + std::to_string(launched->port));
            // Called without the mutex, so a callback that takes `child_mutex` doesn't deadlock.
            if (moved && on_new_base) on_new_base(base);
            break;
        }
    }
}

}  // namespace

std::optional<std::chrono::seconds> restart_delay(int quick_ends) {
    if (quick_ends < 1 || quick_ends > kMaxQuickRestarts) return std::nullopt;
    // Doubles by shifting: 1 gives 1 s, 3 gives 4 s and 5 gives 16 s, while 0 and 6 have already
    // returned none.
    return std::chrono::duration_cast<std::chrono::seconds>(kRestartDelay) * (1 << (quick_ends - 1));
}

platform::Result<std::pair<std::shared_ptr<Sidecar>, std::uint16_t>> start_sidecar(
    const SidecarStart& start) {
    auto paths = resolve_sidecar_paths();
    if (!paths) return std::unexpected(paths.error());
    auto token = make_app_token();
    if (!token) return std::unexpected(token.error());
    auto launched = launch_server(start, *paths, *token, 0);
    if (!launched) return std::unexpected(launched.error());
    auto sidecar = std::make_shared<Sidecar>();
    sidecar->job = std::move(launched->job);
    sidecar->base = base_of(launched->port);
    sidecar->token = std::move(*token);
    sidecar->child = launched->process;
    sidecar->start = start;
    sidecar->port = launched->port;
    sidecar->ready_at = std::chrono::steady_clock::now();
    return std::pair{std::move(sidecar), launched->port};
}

void stop_sidecar(Sidecar& sidecar) {
    std::lock_guard lock(sidecar.child_mutex);
    // Set before the check for a child, so that a watcher between two servers gives up as well.
    sidecar.stopping = true;
    sidecar.stop_requested.notify_all();
    if (!sidecar.child) return;
    platform::ChildProcess server = *sidecar.child;
    sidecar.child.reset();
    platform::terminate_child(server);
    (void)platform::wait_child(server.pid);
}

platform::Result<void> resume_sidecar(const std::shared_ptr<Sidecar>& sidecar) {
    std::uint16_t port_hint;
    {
        std::lock_guard lock(sidecar->child_mutex);
        if (sidecar->child) return {};
        port_hint = sidecar->port;
    }
    const std::string log_path = platform::join_path(sidecar->start.log_dir, "server.log");
    auto paths = resolve_sidecar_paths();
    auto launched = paths ? launch_server(sidecar->start, *paths, sidecar->token, port_hint)
                          : platform::Result<LaunchedServer>(std::unexpected(paths.error()));
    if (!launched) {
        ServerLog(log_path).append("[sidecar] the notes server could not be started again: " +
                                   launched.error().message);
        return std::unexpected(launched.error());
    }
    std::function<void(const std::string&)> on_new_base;
    std::string base;
    bool moved;
    {
        // A watcher of the stopped server finds another child, or none, and ends.
        std::lock_guard lock(sidecar->child_mutex);
        // Cleared only once a new server is there, so a failed resume leaves the flag as it was.
        // Doing it under one lock with adopt means that nobody sees the flag cleared before the
        // new child is in place.
        sidecar->stopping = false;
        moved = adopt(*sidecar, std::move(*launched));
        base = sidecar->base;
        on_new_base = sidecar->on_new_base;
    }
    ServerLog(log_path).append("[sidecar] the notes server is running again on port " +
                               std::to_string(launched->port));
    // Comes after the block, because keep_sidecar_alive locks the same non-recursive mutex.
    keep_sidecar_alive(sidecar, on_new_base);
    if (moved && on_new_base) on_new_base(base);
    return {};
}

void keep_sidecar_alive(std::shared_ptr<Sidecar> sidecar,
                        std::function<void(const std::string& base)> on_new_base) {
    {
        std::lock_guard lock(sidecar->child_mutex);
        // Kept for resume_sidecar, which passes it on to the next watcher.
        sidecar->on_new_base = on_new_base;
    }
    // The thread's own shared_ptr keeps the Sidecar alive for as long as the detached watcher
    // runs.
    std::thread([sidecar = std::move(sidecar), on_new_base = std::move(on_new_base)] {
        pthread_setname_np(pthread_self(), "sidecar-watch");
        watch_sidecar(sidecar, on_new_base);
    }).detach();
}

}  // namespace desktop
