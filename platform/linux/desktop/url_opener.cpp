// Linux backend of the URL opener: the desktop's default handler through GIO.
#include "platform/url_opener.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr std::string_view kNotificationSettings = "ms-settings:notifications";

Result<void> from_gerror(GError* err, const char* fallback) {
    std::string msg = err ? err->message : fallback;
    if (err) g_error_free(err);
    return fail(msg);
}

struct SettingsProgram {
    const char* program;
    const char* page;
};

// The settings programs that open at their notifications page, the running desktop's own first.
std::vector<SettingsProgram> notification_settings_programs() {
    std::vector<SettingsProgram> programs{{"gnome-control-center", "notifications"},
                                          {"systemsettings", "kcm_notifications"}};
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop && std::string_view(desktop).find("KDE") != std::string_view::npos)
        std::swap(programs[0], programs[1]);
    return programs;
}

// Starts the first settings program that is installed. It is looked up and started here rather than through a
// desktop launcher, which reports success before it finds out that the program does not exist.
Result<void> open_notification_settings() {
    for (const auto& candidate : notification_settings_programs()) {
        gchar* path = g_find_program_in_path(candidate.program);
        if (!path) continue;
        gchar* argv[] = {path, const_cast<gchar*>(candidate.page), nullptr};
        GError* err = nullptr;
        bool started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                                     nullptr, &err);
        g_free(path);
        if (!started) return from_gerror(err, "the notification settings could not be opened");
        return {};
    }
    return fail(
        "No settings program is installed to open the notification settings. \"Open system settings\" needs "
        "GNOME Settings (gnome-control-center) or KDE System Settings (systemsettings).");
}

}  // namespace

Result<void> open_url(const std::string& url) {
    if (url == kNotificationSettings) return open_notification_settings();
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err))
        return from_gerror(err, "the address could not be opened");
    return {};
}

}  // namespace platform
