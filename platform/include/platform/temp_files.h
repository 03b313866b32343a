// Files that only this user may read, in a fresh folder of the system's temporary folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/error.h"

namespace platform {

// Writes `bytes` to a new file named `name` in a new folder that only this user can enter (0700); the file is
// readable and executable by this user only (0700). Returns the file's path; the error is the system's text.
Result<std::string> write_private_executable(const std::string& name, std::span<const std::uint8_t> bytes);

}  // namespace platform
