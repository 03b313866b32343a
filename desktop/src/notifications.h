// Notifications: the switch file, the status the page reads, the three kinds and the tap routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "webview/app.h"

namespace desktop {

inline constexpr std::string_view kNotificationsFile = "notifications.json";
inline constexpr std::string_view kNotificationsEnabledBytes = R"({"enabled":true})";

// The switch's reading rule over the file's content: `enabled` of a top-level object when it is a boolean,
// false for anything else.
bool notifications_enabled_in(const std::optional<std::string>& file_content);
// The reading rule applied to the file in the application's config folder, read anew.
bool notifications_enabled(webview::App& app);
// Writes the 16 bytes of the switch, creating or replacing the file.
platform::Result<void> write_notifications_enabled(const std::string& path);

nlohmann::json notification_status(bool enabled);

struct NotificationText {
    std::string_view title;
    std::string_view body;
};
// The texts of a notification kind ("cloud-job", "reply", "test"), compared exactly.
std::optional<NotificationText> notification_text(std::string_view kind);

// The script that takes the page to a tapped notification's page.
std::string tap_route_script(const nlohmann::json& extra);

// The tap listener: routes the page and brings window "main" forward.
void on_notification_action(webview::App& app, const webview::NotificationAction& action);

// The commands.
webview::CommandResult enable_notifications(webview::App& app);
webview::CommandResult show_notification(webview::App& app, const std::string& kind);

}  // namespace desktop
