#include "desktop_config/generated_context.h"

#include <charconv>

namespace desktop::config {

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    unsigned* parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto end = i < 2 ? text.find('.') : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        auto num = text.substr(0, end);
        if (num.empty() || (num.size() > 1 && num[0] == '0')) return std::nullopt;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
        if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
        text = i < 2 ? text.substr(end + 1) : std::string_view{};
    }
    return v;
}

platform::Result<GeneratedContext> generate_context() {
    auto version = parse_semver(kVersion);
    if (!version)
        return platform::fail("the version " + std::string(kVersion) + " is not a semantic version");
    GeneratedContext g;
    g.version = *version;
    auto& c = g.context;
    c.product_name = kProductName;
    c.version = kVersion;
    c.identifier = kIdentifier;
    c.content_policy = kContentPolicy;
    c.global_api = true;
    c.capability_windows = {"main"};
    // The release service's addresses and the update key belong to the release owner and are set per release.
    c.component_settings = {
        {"deep-link", {{"desktop", {{"schemes", {"tovrin"}}}}}},
        {"updater",
         {{"endpoints", nlohmann::json::array()}, {"pubkey", ""}, {"windows", {{"installMode", "passive"}}}}},
    };
    c.assets = &asset_table();
    // An icon that cannot be read leaves the windows with the desktop's default; nothing is reported.
    if (auto icon = platform::read_icon_group(program_icon_group(), kWindowIconSize)) c.default_icon = std::move(*icon);
    return g;
}

}  // namespace desktop::config
