// The shell's own services that commands reach through the application: the async runtime for work off the
// UI thread, and the system's presence verifier.
#pragma once

#include <memory>

#include "platform/presence.h"
#include "webview/async_runtime.h"

namespace desktop {

struct Services {
    webview::AsyncRuntime tasks;
    std::shared_ptr<platform::PresenceVerifier> presence;
};

}  // namespace desktop
