/*
 * Keeps the notification switch in a small file, shows the notifications and turns a tap into a
 * page change. The file is read again for each status or show call instead of being cached, so a
 * change on disk takes effect at the next call. enable_notifications creates the folder, writes
 * the file and reads it back. show_notification attaches the kind as extra data, and
 * tap_route_script uses the "kind" of a tapped notification to pick the page.
 */
#include "notifications.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "deep_links.h"
#include "platform/child_process.h"
#include "platform/json.h"
#include "platform/known_folders.h"

namespace desktop {

namespace {

constexpr std::string_view kNotEnabled = "Enable notifications first.";
constexpr std::string_view kUnknownKind = "Unknown notification.";
constexpr std::string_view kDetail =
    "Alerts arrive while Tovrin is running. System notification settings and Focus can silence them.";

// The application's config folder: the roaming application data folder of the identifier.
platform::Result<std::string> config_dir(webview::App& app) { return platform::app_data_dir(app.config().identifier); }

// Gives nothing when the file cannot be opened or a read fails; notifications_enabled_in treats
// that as switched off.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

}  // namespace

bool notifications_enabled_in(const std::optional<std::string>& content) {
    if (!content) return false;
    auto parsed = platform::json::parse(*content);
    if (!parsed) return false;
    const auto* enabled = platform::json::member(*parsed, "enabled");
    // The type is tested before get, which would throw on a mismatch. {"enabled":true} is on,
    // while {"enabled":1} and {"enabled":"true"} are off.
    return enabled && enabled->is_boolean() && enabled->get<bool>();
}

bool notifications_enabled(webview::App& app) {
    auto dir = config_dir(app);
    // Without a config folder there is no switch to read, which counts as off.
    if (!dir) return false;
    return notifications_enabled_in(read_file(platform::join_path(*dir, std::string(kNotificationsFile))));
}

platform::Result<void> write_notifications_enabled(const std::string& path) {
    // The old content is cut before the new is written, so a write that stops midway leaves
    // unfinished JSON, which reads as off. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return platform::fail(std::strerror(errno));
    auto written = platform::write_all(fd, kNotificationsEnabledBytes);
    ::close(fd);
    // Checked after the close, so the descriptor is released on failure too.
    if (!written) return platform::fail(written.error());
    return {};
}

// Only `enabled` varies; the permission is reported as "unknown" because nothing here asks the
// system for it.
nlohmann::json notification_status(bool enabled) {
    return nlohmann::json{
        {"canOpenSettings", true},       {"delivery", "while-open"},   {"detail", kDetail},
        {"enabled", enabled},            {"permission", "unknown"},    {"settingsLabel", "Open system settings"},
    };
}

// The views point at string literals, so they stay valid after the return.
std::optional<NotificationText> notification_text(std::string_view kind) {
    if (kind == "cloud-job")
        return NotificationText{"A cloud job needs your approval",
                                "Open Tovrin \u2192 Settings \u2192 Cloud jobs to review it."};
    if (kind == "reply") return NotificationText{"Tovrin", "New replies or mentions"};
    if (kind == "test") return NotificationText{"Tovrin notifications", "Notifications are working on this device."};
    return std::nullopt;
}

std::string tap_route_script(const nlohmann::json& extra) {
    const std::string* kind = platform::json::string_member(extra, "kind");
    if (kind && *kind == "reply") return "location.hash = '#/inbox'";
    if (kind && *kind == "test") return "location.hash = '#/settings/notifications'";
    // Covers "cloud-job" and also a missing or unknown kind, so a tap always leads somewhere.
    return "location.hash = '#/settings/jobs'";
}

void on_notification_action(webview::App& app, const webview::NotificationAction& action) {
    // Other actions, such as a dismissal, must not move the page or raise the window.
    if (action.id != "tap") return;
    webview::Window* w = main_window(app);
    if (!w) return;
    (void)w->eval(tap_route_script(action.extra));
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
}

webview::CommandResult enable_notifications(webview::App& app) {
    auto dir = config_dir(app);
    if (!dir) return std::unexpected(dir.error().message);
    // The folder must exist first, because open creates the file but not its parent folders.
    if (auto made = platform::create_dir_all(*dir); !made) return std::unexpected(made.error().message);
    if (auto w = write_notifications_enabled(platform::join_path(*dir, std::string(kNotificationsFile))); !w)
        return std::unexpected(w.error().message);
    // Answers from the file just written, so the page sees the same state that show_notification
    // will check.
    return notification_status(notifications_enabled(app));
}

webview::CommandResult show_notification(webview::App& app, const std::string& kind) {
    // Tested before the kind, so an unknown kind gets this message while notifications are off.
    if (!notifications_enabled(app)) return std::unexpected(std::string(kNotEnabled));
    auto text = notification_text(kind);
    if (!text) return std::unexpected(std::string(kUnknownKind));
    auto* component = app.notification();
    if (!component) return std::unexpected(std::string("notifications are not available"));
    // The kind travels with the notification so that a later tap can be routed.
    if (auto shown = component->show(std::string(text->title), std::string(text->body), {{"kind", kind}}); !shown)
        return std::unexpected(shown.error().message);
    return nlohmann::json(nullptr);
}

}  // namespace desktop
