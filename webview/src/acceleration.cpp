/*
 * Maps a textual choice to an acceleration policy: "never" and "always" are taken as given, while
 * other text, empty included, gives WebKit's default if a renderD* entry exists and Never
 * otherwise.
 */
#include "webview/acceleration.h"

#include <system_error>

namespace webview {

bool has_render_node(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    // A missing or unreadable directory sets ec, which ends the loop and counts as no render node.
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

Acceleration acceleration_policy(std::string_view choice, const std::filesystem::path& dri_dir) {
    if (choice == "never") return Acceleration::Never;
    if (choice == "always") return Acceleration::Always;
    return has_render_node(dri_dir) ? Acceleration::WebKitDefault : Acceleration::Never;
}

}  // namespace webview
