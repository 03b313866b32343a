/*
 * Fills a caller's buffer from the kernel's random source, asking again for the rest whenever
 * getrandom returns fewer bytes than requested.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::expected<void, std::string> random_fill(std::uint8_t* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(out + done, len - done, 0);
        if (n < 0) {
            // A signal came before any byte was delivered, so nothing is lost by asking again.
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace platform
