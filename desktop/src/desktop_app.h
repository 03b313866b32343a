// The desktop program's assembly, its start-up step and its run-event handling.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "updates.h"
#include "webview/app.h"

namespace desktop {

// Deep links that arrived while window "main" did not exist yet.
struct Server {
    std::mutex mutex;
    std::vector<std::string> links;
};

// The program's entry: assembles the application and runs it; returns the exit status.
[[nodiscard]] int run_desktop();

platform::Result<void> setup_app(webview::App& app);
void on_run_event(webview::App& app, const webview::RunEvent& event);
webview::CommandResult dispatch_shell_command(webview::App& app, const std::string& name,
                                              const nlohmann::json& args);
void on_second_instance(webview::App& app, const std::vector<std::string>& args, const std::string& cwd);
platform::Result<void> install_update(webview::App& app, DownloadedUpdate update);
void stop_sidecar_before_exit(webview::App& app);

}  // namespace desktop
