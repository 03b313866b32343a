// Linux backend of the URL parser: GLib's GUri, keeping every part as written.
#include <glib.h>

#include "platform/url.h"

namespace platform {

Result<Url> parse_url(std::string_view text) {
    std::string owned(text);
    GError* err = nullptr;
    GUri* uri = g_uri_parse(owned.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), &err);
    if (!uri) {
        std::string msg = err ? err->message : "not a URL";
        if (err) g_error_free(err);
        return fail(msg);
    }
    Url url;
    url.scheme = g_uri_get_scheme(uri);
    if (const char* h = g_uri_get_host(uri)) url.host = h;
    url.path = g_uri_get_path(uri);
    if (const char* q = g_uri_get_query(uri)) url.query = q;
    if (const char* f = g_uri_get_fragment(uri)) url.fragment = f;
    g_uri_unref(uri);
    return url;
}

}  // namespace platform
