// Links of the program's own scheme: the sign-in completion link routed into the page, the links that wait
// for window "main", and a second launch.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url.h"
#include "webview/app.h"

namespace desktop {

// Sign-in links that matched a route while window "main" did not exist yet, in arrival order.
struct Server {
    std::mutex mutex;
    std::vector<platform::Url> links;
};

// "tovrin-staging" for the staging identifier, "tovrin" otherwise.
std::string_view expected_link_scheme(std::string_view identifier);

// The sign-in link's {"code","state"} object (each the query's text or null, later keys winning), or nothing
// when the link is not a sign-in link of the expected scheme (host "auth", path "/callback").
std::optional<nlohmann::json> sign_in_completion(const platform::Url& link, std::string_view identifier);

// The script that posts the completion object to the notes server's /auth/complete, then opens the
// settings and reloads the page.
std::string sign_in_script(const nlohmann::json& completion);

// The window labelled "main" when it holds a webview of its own label, else null.
webview::Window* main_window(webview::App& app);

void route_deep_link(webview::App& app, const platform::Url& link);
// The listener of "deep-link://new-url": a JSON array of URL strings, routed in order, or ignored whole.
void on_deep_link_event(webview::App& app, const std::string& payload);
void on_second_instance(webview::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace desktop
