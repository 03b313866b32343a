/*
 * Delivers sign-in links to the page. on_deep_link_event parses a batch and hands each link to
 * route_deep_link, which drops anything but a sign-in link and runs a script in window "main" for
 * the rest. While that window is missing, links wait in Server::links under its mutex until
 * setup_app collects them.
 */
#include "deep_links.h"

#include "channel.h"
#include "platform/json.h"

namespace desktop {

namespace {

constexpr std::string_view kScheme = "tovrin";
constexpr std::string_view kStagingScheme = "tovrin-staging";
// The script reads the server's address and token from window.__TOVRIN__, so host_info_script must
// have run in the page. A refused answer is only logged and the page still reloads; if fetch
// itself fails, the steps after it do not run.
constexpr std::string_view kScriptHead =
    "(async () => { const e = window.__TOVRIN__; const r = await fetch(e.base + '/auth/complete', { method: "
    "'POST', headers: { 'content-type': 'application/json', authorization: 'Bearer ' + e.token }, body: "
    "JSON.stringify(";
constexpr std::string_view kScriptTail =
    ") }); location.hash = '#/settings'; if (!r.ok) console.error(await r.text()); location.reload(); })()";

// Restores and focuses the window; failures are ignored and do not stop the next step.
void bring_forward(webview::Window& w) {
    (void)w.unminimize();
    (void)w.set_focus();
}

}  // namespace

std::string_view expected_link_scheme(std::string_view identifier) {
    return identifier == kStagingIdentifier ? kStagingScheme : kScheme;
}

std::optional<nlohmann::json> sign_in_completion(const platform::Url& link, std::string_view identifier) {
    if (link.scheme != expected_link_scheme(identifier)) return std::nullopt;
    if (!link.host || link.path != "/callback" || *link.host != "auth") return std::nullopt;
    // Both keys exist from the start, so "code=a&x=1&code=b" gives code "b" and state null.
    nlohmann::json completion{{"code", nullptr}, {"state", nullptr}};
    for (auto& [name, value] : platform::form_urlencoded_pairs(link.query.value_or("")))
        if (name == "code" || name == "state") completion[name] = value;
    return completion;
}

std::string sign_in_script(const nlohmann::json& completion) {
    // JSON text is also a valid script expression, so it goes straight in as the argument of
    // JSON.stringify.
    return std::string(kScriptHead) + platform::json::write(completion) + std::string(kScriptTail);
}

webview::Window* main_window(webview::App& app) {
    webview::Window* w = app.window("main");
    return w && w->has_webview() ? w : nullptr;
}

void route_deep_link(webview::App& app, const platform::Url& link) {
    auto completion = sign_in_completion(link, app.config().identifier);
    if (!completion) return;
    if (webview::Window* w = main_window(app)) {
        (void)w->eval(sign_in_script(*completion));
        bring_forward(*w);
        return;
    }
    // Only links that passed the sign-in check get here, so unrelated ones never fill the queue.
    if (auto server = app.state<Server>()) {
        std::lock_guard lock(server->mutex);
        server->links.push_back(link);
    }
}

void on_deep_link_event(webview::App& app, const std::string& payload) {
    auto parsed = platform::json::parse(payload);
    if (!parsed || !parsed->is_array()) return;
    // Parsed in full before routing: a bad third entry means the first two are not routed either.
    std::vector<platform::Url> links;
    for (const auto& v : *parsed) {
        if (!v.is_string()) return;
        auto url = platform::parse_url(v.get<std::string>());
        if (!url) return;
        links.push_back(std::move(*url));
    }
    for (const auto& link : links) route_deep_link(app, link);
}

void on_second_instance(webview::App& app, const std::vector<std::string>& args, const std::string&) {
    if (auto* dl = app.deep_link()) dl->handle_command_line(app, args);
    // The window comes forward even when the second launch carried no link.
    if (webview::Window* w = main_window(app)) bring_forward(*w);
}

}  // namespace desktop
