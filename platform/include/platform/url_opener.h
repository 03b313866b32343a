// Opens an address with the desktop's default handler.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// Hands `url` to the handler the desktop has for it, without waiting for that program. The address
// "ms-settings:notifications" opens the desktop's own notification settings. The error is the opener's text.
Result<void> open_url(const std::string& url);

}  // namespace platform
