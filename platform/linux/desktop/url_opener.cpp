// Linux backend of the URL opener: the desktop's default handler through GIO.
#include "platform/url_opener.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string_view>

namespace platform {

namespace {

constexpr std::string_view kNotificationSettings = "ms-settings:notifications";

// The settings program of the running desktop, at its notifications page.
const char* notification_settings_command() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop && std::string_view(desktop).find("KDE") != std::string_view::npos)
        return "systemsettings kcm_notifications";
    return "gnome-control-center notifications";
}

Result<void> from_gerror(GError* err, const char* fallback) {
    std::string msg = err ? err->message : fallback;
    if (err) g_error_free(err);
    return fail(msg);
}

}  // namespace

Result<void> open_url(const std::string& url) {
    GError* err = nullptr;
    if (url == kNotificationSettings) {
        GAppInfo* app = g_app_info_create_from_commandline(notification_settings_command(), nullptr,
                                                           G_APP_INFO_CREATE_NONE, &err);
        if (!app) return from_gerror(err, "the notification settings could not be opened");
        bool ok = g_app_info_launch(app, nullptr, nullptr, &err);
        g_object_unref(app);
        if (!ok) return from_gerror(err, "the notification settings could not be opened");
        return {};
    }
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err))
        return from_gerror(err, "the address could not be opened");
    return {};
}

}  // namespace platform
