// The floor for the desktop program's start-up: a plain WebKitGTK window that serves the same web build from
// the same files (read from disk, uncompressed) and sets the same host object, with nothing else around it.
//   plain_window <dist folder> <server base> <token>
// The floor for typing: the same window titled "Plain text area", holding one focused text area and nothing else.
//   plain_window --text-area
// TOVRIN_HARDWARE_ACCELERATION=never|always sets WebKit's compositing policy as it does in the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

static std::string g_dist;

static void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    std::string file = g_dist + path;
    gchar* data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(file.c_str(), &data, &len, nullptr)) {
        file = g_dist + "/index.html";
        g_file_get_contents(file.c_str(), &data, &len, nullptr);
    }
    const char* type = g_str_has_suffix(file.c_str(), ".html")  ? "text/html"
                       : g_str_has_suffix(file.c_str(), ".js")  ? "text/javascript"
                       : g_str_has_suffix(file.c_str(), ".css") ? "text/css"
                                                                : "font/woff2";
    GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(len), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(len), type);
    g_object_unref(stream);
}

// The program's policy when asked for one by name; otherwise WebKit's own default.
static void set_acceleration(GtkWidget* view) {
    const char* choice = g_getenv("TOVRIN_HARDWARE_ACCELERATION");
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    if (g_strcmp0(choice, "never") == 0)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    else if (g_strcmp0(choice, "always") == 0)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

static int text_area_window(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* view = webkit_web_view_new();
    set_acceleration(view);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "Plain text area");
    gtk_window_set_default_size(GTK_WINDOW(win), 1280, 820);
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><body style='margin:0'><textarea autofocus "
                              "style='width:100%;height:90vh;font:16px sans-serif'></textarea></body>",
                              "about:blank");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--text-area") return text_area_window(argc, argv);
    if (argc != 4) return 2;
    g_dist = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, "tovrin-app", serve, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "tovrin-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "tovrin-app");
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string script =
        std::string("window.__TOVRIN__ = {\"base\":\"") + argv[2] + "\",\"token\":\"" + argv[3] + "\"};";
    WebKitUserScript* s =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
    set_acceleration(view);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1280, 820);
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tovrin-app://localhost/index.html");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
