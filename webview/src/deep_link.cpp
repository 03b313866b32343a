// The deep-link component: links of the program's own schemes on its command line.
#include <algorithm>

#include "platform/json.h"
#include "platform/url.h"
#include "webview/app.h"

namespace webview {

std::optional<std::string> DeepLinkComponent::link_of(const std::vector<std::string>& command_line) const {
    if (command_line.size() != 2) return std::nullopt;
    auto url = platform::parse_url(command_line[1]);
    if (!url) return std::nullopt;
    // The parser gives the scheme in lower case; the configured schemes are compared the same way.
    bool known = std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) {
        std::string lower = s;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lower == url->scheme;
    });
    if (!known) return std::nullopt;
    return command_line[1];
}

void DeepLinkComponent::handle_command_line(App& app, const std::vector<std::string>& command_line) {
    auto link = link_of(command_line);
    if (!link) return;
    current_links = {*link};
    app.emit("deep-link://new-url", platform::json::write(nlohmann::json::array({*link})));
}

}  // namespace webview
