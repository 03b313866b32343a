// Linux backend of the URL opener: the desktop's default handler through GIO.
#include "platform/url_opener.h"

#include <gio/gio.h>

namespace platform {

Result<void> open_url(const std::string& url) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::string msg = err ? err->message : "the address could not be opened";
        if (err) g_error_free(err);
        return fail(msg);
    }
    return {};
}

}  // namespace platform
