// The user's per-application folders and the running program's own path.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// Roaming application data (XDG: $XDG_DATA_HOME or ~/.local/share), subfolder `identifier`.
Result<std::string> app_data_dir(const std::string& identifier);
// Local, machine-bound data (XDG: $XDG_STATE_HOME or ~/.local/state), subfolder `identifier`.
Result<std::string> local_data_dir(const std::string& identifier);
// The running program's file path.
Result<std::string> current_exe();
// The folder that holds the running program.
Result<std::string> resource_dir();
// Creates `path` and every missing parent; an existing folder is fine. The error is the system's text.
Result<void> create_dir_all(const std::string& path);
// `a` joined with `b` by one "/".
std::string join_path(const std::string& a, const std::string& b);

}  // namespace platform
