/*
 * Sends a plugin's log line to the parent as a single frame.
 */
#include "log_host.h"

namespace runner {

void LogHost::log(HostState& state, LogLevel level, std::string_view message) {
    // Indexed by the LogLevel value, so the order must match the enum.
    static constexpr std::string_view kLevels[] = {"debug", "info", "warn", "error"};
    Json frame = Json::object();
    frame["type"] = "log";
    frame["level"] = std::string(kLevels[static_cast<int>(level)]);
    frame["message"] = std::string(message);
    write_frame(state.parent, frame);
}

}  // namespace runner
