// The standard streams of a program that speaks binary frames on them.
#pragma once

namespace platform {

// Makes standard input, output and error carry bytes unchanged, and makes a write to a reader that has gone
// fail instead of ending the process. Call once, first thing in main. (On Windows the C runtime opens them in
// text mode, which writes "\n" as "\r\n" and reads a 0x1A byte as the end of input; on Linux a closed pipe
// raises SIGPIPE.)
void prepare_binary_standard_streams();

}  // namespace platform
