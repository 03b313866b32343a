// The host side of the `log` interface: a one-way `log` frame to the parent.
#pragma once

#include <string_view>

#include "../main/host_state.h"

namespace runner {

enum class LogLevel { Debug, Info, Warn, Error };

struct LogHost {
    // Sends no host call and waits for nothing; neither the grant nor the loading flag applies.
    static void log(HostState& state, LogLevel level, std::string_view message);
};

}  // namespace runner
