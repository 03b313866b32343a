// The desktop program's assembly, its start-up step and its run-event handling.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "webview/app.h"

namespace desktop {

// The program's entry: assembles the application and runs it; returns the exit status.
[[nodiscard]] int run_desktop();

platform::Result<void> setup_app(webview::App& app);
void on_run_event(webview::App& app, const webview::RunEvent& event);
void stop_sidecar_before_exit(webview::App& app);

// The polkit action through which the person confirms their presence (packaging/net.tovrin.desktop.policy).
inline constexpr const char* kPresenceAction = "net.tovrin.desktop.confirm-presence";

}  // namespace desktop
