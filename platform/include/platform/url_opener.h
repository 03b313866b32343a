// Opens an address with the desktop's default handler.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

Result<void> open_url(const std::string& url);

}  // namespace platform
