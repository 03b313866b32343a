// Exclusive locks on a file, shared between processes.
//
// The lock belongs to the open file (not to the process or thread), so two opens of one file in the same
// process exclude each other as two processes do. Closing the file releases it. The lock only orders the
// processes that take it: a process that merely reads the file is never blocked or refused because of it
// (on Windows, whose byte-range locks refuse other handles' reads and writes of the range, the lock covers a
// range beyond the end of any real file instead of the data).
#pragma once

#include "platform/error.h"
#include "platform/file.h"

namespace platform {

// Takes the exclusive lock on `file`, waiting as long as another holder keeps it. The error carries the
// system's text.
Result<void> lock_whole_file(const File& file);

// Releases the lock taken by lock_whole_file; a failure is reported but harmless to ignore.
Result<void> unlock_whole_file(const File& file);

}  // namespace platform
