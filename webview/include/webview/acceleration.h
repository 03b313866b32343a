// Whether WebKit composites the page with OpenGL. With no GPU, OpenGL is Mesa's software rasteriser, which spends
// more on every frame than WebKit's own painting without compositing; such a machine gets "never".
#pragma once

#include <filesystem>
#include <string_view>

namespace webview {

enum class Acceleration { WebKitDefault, Never, Always };

// True when `dri_dir` (normally /dev/dri) holds a render node (renderD*): a GPU a program can draw with.
bool has_render_node(const std::filesystem::path& dri_dir);

// The policy for the web views: the person's choice (TOVRIN_HARDWARE_ACCELERATION: "never", "always"; empty or
// "auto" decides from the machine) else "never" when `dri_dir` has no render node, else WebKit's own default.
Acceleration acceleration_policy(std::string_view choice, const std::filesystem::path& dri_dir);

}  // namespace webview
