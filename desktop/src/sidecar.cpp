#include "sidecar.h"

#include <chrono>

#include "broker_dispatch.h"
#include "channel.h"
#include "platform/crypto.h"
#include "platform/known_folders.h"
#include "platform/random.h"
#include "server_readers.h"

namespace desktop {

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(90);
constexpr const char* kNodeProgram = "tovrin-node";
constexpr const char* kPluginRunner = "tovrin-plugin-runner";

std::string beside(const std::string& exe, const std::string& name) {
    auto slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + name;
}

}  // namespace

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
                                                                     const std::string& token) {
    const std::string data = platform::join_path(start.channel_dir, "data");
    return {
        {"K3LTO_DATA", data},
        {"K3LTO_DB", platform::join_path(data, "k3lto.db")},
        {"K3LTO_FILES", platform::join_path(data, "files")},
        {"K3LTO_DESKTOP", "1"},
        {"K3LTO_PORT", "0"},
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

platform::Result<std::pair<std::shared_ptr<Sidecar>, std::uint16_t>> start_sidecar(
    const SidecarStart& start) {
    auto paths = resolve_sidecar_paths();
    if (!paths) return std::unexpected(paths.error());
    auto token = make_app_token();
    if (!token) return std::unexpected(token.error());

    platform::ChildCommand cmd;
    cmd.program = paths->node_program;
    cmd.args = {paths->server_script};
    cmd.current_dir = start.channel_dir;
    cmd.env = sidecar_environment(start, *paths, *token);
    auto child = platform::spawn_child(cmd);
    if (!child) return platform::fail("couldn't start " + paths->node_program + ": " + child.error().message);

    std::optional<platform::KillOnCloseGroup> job = platform::create_kill_on_close_group(child->pid);

    // The system credential store; the vault keeps it for the broker's later reloads, stores and deletes.
    BrokerVaultBox vault =
        load_broker_vault(platform::make_system_credential_store(), start.credential_namespace);
    if (auto written = write_vault_snapshot(*vault, child->stdin_pipe.get()); !written) {
        child->stdin_pipe.reset();
        vault.reset();
        job.reset();  // ends the server
        return std::unexpected(written.error());
    }

    const std::string log_path = platform::join_path(start.log_dir, "server.log");
    auto [sender, receiver] = make_ready_channel();
    spawn_stdout_reader(std::move(sender), log_path, std::move(vault), start.credential_namespace,
                        std::move(child->stdout_pipe), std::move(child->stdin_pipe));
    spawn_stderr_reader(log_path, std::move(child->stderr_pipe));

    PortWait wait = wait_for_port(receiver, std::chrono::steady_clock::now() + kReadyTimeout);
    auto port = server_start_error(wait, start.log_dir);
    if (!port) {
        job.reset();  // ends the server; the readers end with its pipes
        return std::unexpected(port.error());
    }
    auto sidecar = std::make_shared<Sidecar>();
    sidecar->job = std::move(job);
    sidecar->base = "http://127.0.0.1:" + std::to_string(*port);
    sidecar->token = std::move(*token);
    sidecar->child = child->pid;
    return std::pair{std::move(sidecar), *port};
}

void stop_sidecar(Sidecar& sidecar) {
    std::lock_guard lock(sidecar.child_mutex);
    if (!sidecar.child) return;
    int pid = *sidecar.child;
    sidecar.child.reset();
    platform::terminate_child(pid);
    (void)platform::wait_child(pid);
}

}  // namespace desktop
