// The operating system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace platform {

// Fills `out` from the system's random source; the error carries the system's text.
std::expected<void, std::string> random_fill(std::uint8_t* out, std::size_t len);
std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t len);

}  // namespace platform
