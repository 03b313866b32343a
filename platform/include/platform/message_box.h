// A modal error box with no owner window; the same text also goes to standard error.
#pragma once

#include <string>

namespace platform {

// Shows `text` under `caption` with an error icon and an OK button, and returns once it is dismissed.
void show_error_box(const std::string& caption, const std::string& text);

}  // namespace platform
