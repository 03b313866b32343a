#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>

namespace platform {

void prepare_binary_standard_streams() {
    // The C runtime opens them in text mode: "\n" would go out as "\r\n" and a 0x1A byte would read as the end
    // of input. Windows has no SIGPIPE: a write to a pipe whose reader has gone just fails.
    for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
}

}  // namespace platform
