// The update service's state as start-up and exit see it: the download waiting to be installed at exit.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace desktop {

struct DownloadedUpdate {
    std::string version;
    std::vector<std::uint8_t> bytes;
};

struct Updates {
    std::mutex mutex;
    std::optional<DownloadedUpdate> pending;
};

}  // namespace desktop
