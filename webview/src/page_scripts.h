// The shell's own page scripts and those of its components, run in the main frame before any page script.
#pragma once

#include <string>

namespace webview::detail {

std::string bridge_script(const std::string& key);
std::string url_opener_script();
std::string notification_script();

}  // namespace webview::detail
