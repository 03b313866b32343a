#include "platform/standard_streams.h"

#include <csignal>

namespace platform {

void prepare_binary_standard_streams() {
    // The streams carry bytes unchanged already; a parent that closed its end must not kill the program.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
