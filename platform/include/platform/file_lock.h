// Whole-file exclusive locks shared between processes.
//
// The lock belongs to the open file (not to the process or thread), so two opens of one file in the same
// process exclude each other as two processes do. Closing the descriptor releases it.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// Takes an exclusive lock on the whole file open at `fd`, waiting as long as another holder keeps it.
// The error carries the system's text.
Result<void> lock_whole_file(int fd);

// Releases the lock taken by lock_whole_file; a failure is reported but harmless to ignore.
Result<void> unlock_whole_file(int fd);

}  // namespace platform
