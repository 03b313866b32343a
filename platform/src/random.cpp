/*
 * Returns a new vector of the given length filled by random_fill, or passes on its error.
 */
#include "platform/random.h"

namespace platform {

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t len) {
    std::vector<std::uint8_t> out(len);
    if (auto r = random_fill(out.data(), len); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace platform
