// The GTK 3 + WebKitGTK 4.1 backend of the webview shell.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <tuple>

#include "page_scripts.h"
#include "platform/child_process.h"
#include "platform/instance_socket.h"
#include "platform/json.h"
#include "platform/known_folders.h"
#include "platform/notifications.h"
#include "platform/random.h"
#include "platform/url.h"
#include "platform/url_opener.h"
#include "platform/url_scheme.h"
#include "webview/acceleration.h"
#include "webview/app.h"
#include "webview/capability.h"

namespace webview {

namespace {

// The scheme is repeated inside kAppOrigin and in the allow list of install_scripts, and the
// handler name in the signal detail in build_window. They have to change together, or pages lose
// their scripts or their calls.
constexpr const char* kAppScheme = "tovrin-app";
constexpr const char* kAppOrigin = "tovrin-app://localhost";
constexpr const char* kMessageHandler = "tovrin";

// Reads the arguments from /proc, where a NUL ends each one, so no argv has to be passed in.
// "app\0x:y\0" is cut at indexes 3 and 7 into "app" and "x:y". An empty argument is kept as an
// empty string, and an unreadable file gives an empty list.
std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    // Keeps a last argument that has no closing NUL.
    if (start < all.size()) args.push_back(all.substr(start));
    return args;
}

// Empty when getcwd fails, for instance because the directory was removed or its path does not fit
// the buffer.
std::string current_dir() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// A resolver that answers the page's call on the UI thread, whichever thread answers it.
Resolver reply_resolver(WebKitScriptMessageReply* reply, JSCContext* context) {
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        CommandResult result;
    };
    // The reply and the context are borrowed from the signal handler, but the answer may come long
    // after it returns. These references keep both alive and are dropped in the destroy callback
    // below.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    // holder is freed by the destroy callback, so deliver must run exactly once. Resolver's slot
    // ensures that: a second answer is ignored, and a resolver dropped unanswered still delivers
    // an error.
    auto* holder = new Pending{reply, context, std::unexpected(std::string())};
    return Resolver([holder](CommandResult result) {
        holder->result = std::move(result);
        // Called on the thread that is running the main loop, this answers before returning; from
        // another thread it queues the answer for that loop. WebKit and JSC objects are thus
        // touched on the UI thread.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* p = static_cast<Pending*>(data);
                // A result is written as JSON text, which the page receives as a string and has to
                // parse. An error fails the page's call with its message.
                if (p->result) {
                    JSCValue* out =
                        jsc_value_new_string(p->context, platform::json::write(*p->result).c_str());
                    webkit_script_message_reply_return_value(p->reply, out);
                    g_object_unref(out);
                } else {
                    webkit_script_message_reply_return_error_message(p->reply, p->result.error().c_str());
                }
                return G_SOURCE_REMOVE;
            },
            holder,
            +[](gpointer data) {
                auto* p = static_cast<Pending*>(data);
                webkit_script_message_reply_unref(p->reply);
                g_object_unref(p->context);
                delete p;
            });
    });
}

// Undo and redo for a key the page did not take: Ctrl+Z undoes, Ctrl+Shift+Z and Ctrl+Y redo. The view hands a
// key press to the page first and emits it again, to run after its own handler, only when the page let it pass.
gboolean unhandled_edit_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
    // The mask drops Caps Lock and Num Lock, which would otherwise defeat the equality tests
    // below. Lowering the key value matters too, since Ctrl+Shift+Z arrives as a capital Z.
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(event->keyval);
    const char* command = nullptr;
    if (mods == GDK_CONTROL_MASK && key == GDK_KEY_z)
        command = WEBKIT_EDITING_COMMAND_UNDO;
    else if ((mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_KEY_z) ||
             (mods == GDK_CONTROL_MASK && key == GDK_KEY_y))
        command = WEBKIT_EDITING_COMMAND_REDO;
    // FALSE lets GTK go on with the key; TRUE marks it as used.
    if (!command) return FALSE;
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(widget), command);
    return TRUE;
}

class GtkWindowImpl;

// The application object behind App. It owns the windows, the web contexts and the instance
// socket, serves the embedded pages through on_app_request and answers their calls through
// handle_invoke. GTK callbacks hold plain pointers to it, so it must stay at one address and
// outlive the main loop.
class GtkApp final : public App {
  public:
    GtkApp(Context context, std::string key, CommandHandler handler, SetupStep setup, bool opener_script,
           bool notification_script)
        : key_(std::move(key)),
          handler_(std::move(handler)),
          setup_(std::move(setup)),
          opener_script_(opener_script),
          notification_script_(notification_script) {
        context_ = std::move(context);
    }
    ~GtkApp() override;

    void set_components(std::optional<DeepLinkComponent> dl, std::optional<UrlOpenerComponent> op,
                        std::optional<UpdaterComponent> up, std::optional<NotificationComponent> nt) {
        deep_link_ = std::move(dl);
        url_opener_ = std::move(op);
        updater_ = std::move(up);
        notification_ = std::move(nt);
    }

    // Takes over the descriptor and the file name: the destructor closes the one and unlinks the
    // other. The callback is stored before the watch is added, so a hand-over that arrives at once
    // finds it.
    void hold_instance_socket(int fd, std::string socket_file, SecondInstanceCallback cb) {
        instance_fd_ = fd;
        instance_file_ = std::move(socket_file);
        on_second_instance_ = std::move(cb);
        g_unix_fd_add(fd, G_IO_IN, &GtkApp::on_instance_ready, this);
    }

    platform::Result<Window*> build_window(const WindowOptions& options) override;
    Window* window(const std::string& label) override;
    // gtk_main_quit needs a running loop. A call made before run enters it is remembered instead,
    // and run then skips the loop but still reports the code.
    void exit(int code) override {
        exit_code_ = code;
        if (loop_running_)
            gtk_main_quit();
        else
            exit_before_loop_ = true;
    }
    void listen(const std::string& event, EventListener listener) override {
        listeners_[event].push_back(std::move(listener));
    }
    void emit(const std::string& event, const std::string& payload) override {
        auto it = listeners_.find(event);
        if (it == listeners_.end()) return;
        // A listener may call listen for the same event, which can reallocate the stored vector,
        // so the loop walks a copy.
        auto copy = it->second;
        for (auto& l : copy) l(*this, payload);
    }
    // Runs the task with the app on the main loop. From another thread, while the loop runs, the
    // task is queued; on the loop's own thread it runs before post returns, so a caller there must
    // not hold a lock the task needs.
    void post(std::function<void(App&)> task) override {
        struct Posted {
            GtkApp* app;
            std::function<void(App&)> task;
        };
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* p = static_cast<Posted*>(data);
                p->task(*p->app);
                return G_SOURCE_REMOVE;
            },
            new Posted{this, std::move(task)}, +[](gpointer data) { delete static_cast<Posted*>(data); });
    }
    int run(RunEventHandler handler) override;

    void window_closed(const std::string& label);
    // The command bridge: a page's call arrives here on the UI thread and is answered through `resolver`.
    void handle_invoke(GtkWindowImpl& window, const std::string& body, const Resolver& resolver);
    WebKitWebContext* web_context(const std::string& data_dir);

    const std::string& bridge_key() const { return key_; }
    bool opener_script() const { return opener_script_; }
    bool notification_script() const { return notification_script_; }

  private:
    static gboolean on_instance_ready(gint fd, GIOCondition, gpointer self);
    static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
    CommandResult builtin(GtkWindowImpl& window, const std::string& name, const nlohmann::json& args);

    std::string key_;
    CommandHandler handler_;
    SetupStep setup_;
    bool opener_script_, notification_script_;
    RunEventHandler run_handler_;
    // Keyed by label. An entry outlives its GTK widget for a moment after closing, until the idle
    // step of window_closed erases it.
    std::map<std::string, std::unique_ptr<GtkWindowImpl>> windows_;
    std::map<std::string, std::vector<EventListener>> listeners_;
    // One owned reference per data directory; the empty key holds the context that has no
    // directory of its own.
    std::map<std::string, WebKitWebContext*> contexts_;
    // -1 means that no instance socket is held.
    int instance_fd_ = -1;
    std::string instance_file_;  // removed at exit when the hand-over socket is a file
    SecondInstanceCallback on_second_instance_;
    int exit_code_ = 0;
    bool loop_running_ = false;
    bool exit_before_loop_ = false;
};

// One window with its web view. GTK owns the widgets, and window_ and view_ turn null together
// when the window is destroyed, so the public methods test them and return an error. The object
// itself stays in GtkApp's map until an idle step removes it.
class GtkWindowImpl final : public Window {
  public:
    GtkWindowImpl(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}
    ~GtkWindowImpl() override {
        if (window_) {
            // Disconnecting first keeps the destroy handler from running. It would call
            // window_closed and queue an idle step for a window, and perhaps an app, that is
            // already going away.
            g_signal_handlers_disconnect_by_data(window_, this);
            gtk_widget_destroy(window_);
        }
    }
    const std::string& label() const override { return label_; }
    // Replaces the earlier init script. User scripts are injected when a document starts, so the
    // page already loaded is not affected until its next load.
    platform::Result<void> set_init_script(const std::string& script) override {
        if (!view_) return platform::fail("the window has no webview");
        init_script_ = script;
        install_scripts();
        return {};
    }
    // The shell's own page scripts, then the window's init script, for every load of the main frame.
    void install_scripts() {
        WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view_);
        // Removal comes first because this method runs again whenever the init script changes;
        // without it the shell scripts would be injected twice.
        webkit_user_content_manager_remove_all_scripts(ucm);
        // Limits injection to pages of the app's scheme. The bridge script is built with the
        // bridge key, which pages from elsewhere must not receive.
        const char* allow[] = {"tovrin-app://*/*", nullptr};
        std::vector<std::string> scripts = shell_scripts_;
        if (!init_script_.empty()) scripts.push_back(init_script_);
        for (const auto& js : scripts) {
            WebKitUserScript* s =
                webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(ucm, s);
            webkit_user_script_unref(s);
        }
    }
    platform::Result<void> eval(const std::string& script) override {
        if (!view_) return platform::fail("the window has no webview");
        // A script given while a page loads runs once it has loaded, in that page.
        if (!loaded_) {
            pending_scripts_.push_back(script);
            return {};
        }
        run_script(script);
        return {};
    }
    void run_script(const std::string& script) {
        // Makes the script's final value undefined, so whatever it last computed is not handed
        // back. The semicolon closes a last statement that lacks one.
        std::string wrapped = script + ";undefined";
        // The length -1 means NUL-terminated. No callback is passed, so an exception in the script
        // is not reported to the caller of eval.
        webkit_web_view_evaluate_javascript(view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
    // Drives the queue that eval fills: a starting load closes the gate, and a finished one opens
    // it and runs the waiting scripts in the order they were given.
    void load_changed(WebKitLoadEvent event) {
        if (event == WEBKIT_LOAD_STARTED) loaded_ = false;
        if (event != WEBKIT_LOAD_FINISHED) return;
        loaded_ = true;
        // The queue is moved out and cleared before the scripts run, so the loop does not walk a
        // vector that a nested eval could extend.
        auto scripts = std::move(pending_scripts_);
        pending_scripts_.clear();
        for (const auto& s : scripts) run_script(s);
    }
    platform::Result<void> show() override {
        if (!window_) return platform::fail("the window is gone");
        gtk_widget_show(window_);
        return {};
    }
    platform::Result<void> unminimize() override {
        if (!window_) return platform::fail("the window is gone");
        gtk_window_deiconify(GTK_WINDOW(window_));
        return {};
    }
    bool has_webview() const override { return view_ != nullptr; }
    platform::Result<void> set_focus() override {
        if (!window_) return platform::fail("the window is gone");
        gtk_window_present(GTK_WINDOW(window_));
        return {};
    }

    GtkApp& app_;
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // False from the start, so scripts given before the first load finishes are queued too.
    bool loaded_ = false;
    std::vector<std::string> pending_scripts_;
    // Filled in build_window and injected ahead of init_script_, so the init script can use what
    // they define.
    std::vector<std::string> shell_scripts_;
    std::string init_script_;
};

// Windows go first: their views use the contexts, and the window objects refer to this app.
GtkApp::~GtkApp() {
    windows_.clear();
    for (auto& [_, ctx] : contexts_) g_object_unref(ctx);
    if (instance_fd_ >= 0) ::close(instance_fd_);
    if (!instance_file_.empty()) ::unlink(instance_file_.c_str());
}

// Takes one hand-over from a later launch, a JSON object with "args" and "cwd" as
// AppBuilder::build writes it, and passes it to the callback. Each path returns G_SOURCE_CONTINUE,
// since removing the watch after one bad message would leave later launches unheard.
gboolean GtkApp::on_instance_ready(gint fd, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    auto msg = platform::read_hand_over(fd);
    if (!msg) {
        std::cerr << "[instance] " << msg.error().message << std::endl;
        return G_SOURCE_CONTINUE;
    }
    auto parsed = platform::json::parse(*msg);
    if (!parsed || !parsed->is_object()) return G_SOURCE_CONTINUE;
    std::vector<std::string> args;
    if (auto* a = platform::json::member(*parsed, "args"); a && a->is_array())
        for (const auto& v : *a)
            if (v.is_string()) args.push_back(v.get<std::string>());
    const std::string* cwd = platform::json::string_member(*parsed, "cwd");
    // Entries of args that are not strings were skipped above, and a missing cwd arrives as an
    // empty string.
    if (self->on_second_instance_) self->on_second_instance_(*self, args, cwd ? *cwd : std::string());
    return G_SOURCE_CONTINUE;
}

// Serves a request for the app's scheme from the embedded assets: the path is resolved to a table
// key, the body is decompressed, HTML gets its nonce and policy, and the result goes back as a
// stream. Each failure ends the request with an error, since WebKit waits until it is finished one
// way or the other.
void GtkApp::on_app_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    const AssetTable* table = self->context_.assets;
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // An empty key stands for both a missing table and a path that resolves to nothing.
    std::string key = table ? resolve_asset_path(*table, raw_path ? raw_path : "") : std::string();
    auto fail_request = [&](const std::string& why) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
    };
    if (key.empty()) return fail_request("no page is embedded");
    // at throws for an unknown key, so resolve_asset_path has to return either an empty string or
    // a key present in files.
    auto body = brotli_decompress(table->files.at(key));
    if (!body) return fail_request(body.error().message);
    std::string type = content_type_for(key);
    std::string policy;
    // Only HTML carries a policy; for other types it stays empty and the header is left out
    // further down.
    if (type == "text/html") {
        auto nonce = make_nonce();
        if (!nonce) return fail_request(nonce.error().message);
        std::vector<std::string> digests = table->script_digests;
        if (auto it = table->page_script_digests.find(key); it != table->page_script_digests.end())
            digests.insert(digests.end(), it->second.begin(), it->second.end());
        *body = apply_style_nonce(*body, *nonce);
        policy = served_content_policy(self->context_.content_policy, *nonce, digests);
    }
    // The stream reads this buffer without copying it, so the string moves to the heap and must
    // live as long as the stream.
    auto* owned = new std::string(std::move(*body));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        owned->data(), static_cast<gssize>(owned->size()), [](gpointer) {});
    // Ties the string to the stream: it is deleted when the last reference to the stream goes,
    // which may be well after this method returns. That is why the stream's own free function
    // above does nothing.
    g_object_set_data_full(G_OBJECT(stream), "tovrin-body", owned,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    // "text/html" becomes "text/html; charset=utf-8", while "image/png" stays as it is.
    std::string ctype = type + (type.starts_with("text/") ? "; charset=utf-8" : "");
    webkit_uri_scheme_response_set_content_type(resp, ctype.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", ctype.c_str());
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // The request keeps its own references for as long as it needs them; these two calls drop the
    // ones made above.
    g_object_unref(resp);
    g_object_unref(stream);
}

// Returns the context for a data directory, creating it on first use. Windows that name the same
// directory share one context, and with it cookies and storage. The caller gets a borrowed pointer
// and must not release it.
WebKitWebContext* GtkApp::web_context(const std::string& data_dir) {
    auto it = contexts_.find(data_dir);
    if (it != contexts_.end()) return it->second;
    WebKitWebContext* ctx;
    if (data_dir.empty()) {
        ctx = webkit_web_context_new();
    } else {
        std::string cache = data_dir + "/cache";
        WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        ctx = webkit_web_context_new_with_website_data_manager(mgr);
        // The new context holds its own reference to the manager.
        g_object_unref(mgr);
    }
    // Registration belongs to a context, so it is repeated for each new one, before a view can
    // load a page through it. The callback gets this app as a plain pointer.
    webkit_web_context_register_uri_scheme(ctx, kAppScheme, &GtkApp::on_app_request, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    // Secure makes pages of the scheme count as secure contexts, which some web APIs require.
    // CORS-enabled lets cross-origin requests to the scheme be made under the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme);
    contexts_[data_dir] = ctx;
    return ctx;
}

// Answers the built-in operations that this backend implements. The allow list is wider than the
// branches here, so an allowed name without a branch, such as a menu operation, falls through to
// the error at the end. The window must still have its widget, because the GTK calls use it
// directly.
CommandResult GtkApp::builtin(GtkWindowImpl& w, const std::string& name, const nlohmann::json&) {
    std::string op = name.substr(name.find('|') + 1);
    // The prefix "plugin:" is 7 characters long. In "plugin:window|title" the bar is at index 13,
    // so the module is the 6 characters from index 7, "window", and the operation is what follows
    // the bar, "title". Names from the allow list contain the bar.
    std::string module = name.substr(7, name.find('|') - 7);
    GtkWindow* gw = GTK_WINDOW(w.window_);
    GdkWindow* gdk = gtk_widget_get_window(w.window_);
    // There is no GdkWindow until the widget is realized; the state is then 0, and the flag
    // queries answer false.
    GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (module == "app") {
        if (op == "version") return nlohmann::json(context_.version);
        if (op == "identifier") return nlohmann::json(context_.identifier);
        // Packs the WebKitGTK version of the build headers into one number: 2.44 gives 2 * 10000 +
        // 44 = 20044.
        if (op == "shell_version") return nlohmann::json(WEBKIT_MAJOR_VERSION * 10000 + WEBKIT_MINOR_VERSION);
        if (op == "supports_multiple_windows") return nlohmann::json(true);
    } else if (module == "window") {
        if (op == "title") return nlohmann::json(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
        if (op == "scale_factor") return nlohmann::json(gtk_widget_get_scale_factor(w.window_));
        if (op == "inner_size" || op == "outer_size") {
            int width = 0, height = 0;
            gtk_window_get_size(gw, &width, &height);
            // GTK measures in logical pixels and the page gets physical ones: 800 by 600 at scale
            // 2 is reported as 1600 by 1200.
            int s = gtk_widget_get_scale_factor(w.window_);
            return nlohmann::json{{"height", height * s}, {"width", width * s}};
        }
        if (op == "is_visible") return nlohmann::json(static_cast<bool>(gtk_widget_get_visible(w.window_)));
        if (op == "is_focused") return nlohmann::json(static_cast<bool>(gtk_window_is_active(gw)));
        if (op == "is_resizable") return nlohmann::json(static_cast<bool>(gtk_window_get_resizable(gw)));
        if (op == "is_decorated") return nlohmann::json(static_cast<bool>(gtk_window_get_decorated(gw)));
        if (op == "is_maximized") return nlohmann::json((st & GDK_WINDOW_STATE_MAXIMIZED) != 0);
        if (op == "is_minimized") return nlohmann::json((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
        if (op == "is_fullscreen") return nlohmann::json((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
        if (op == "is_always_on_top") return nlohmann::json((st & GDK_WINDOW_STATE_ABOVE) != 0);
        if (op == "is_closable") return nlohmann::json(static_cast<bool>(gtk_window_get_deletable(gw)));
        if (op == "internal_toggle_maximize") {
            if (st & GDK_WINDOW_STATE_MAXIMIZED)
                gtk_window_unmaximize(gw);
            else
                gtk_window_maximize(gw);
            return nlohmann::json(nullptr);
        }
    } else if (module == "deep-link") {
        if (op == "get_current") {
            // Without the component or without a link the page gets null, not an empty array.
            if (!deep_link_ || deep_link_->current_links.empty()) return nlohmann::json(nullptr);
            return nlohmann::json(deep_link_->current_links);
        }
    }
    return std::unexpected(name + " is not available on this platform");
}

// Checks a call in a fixed order before anything runs: the page's address, the shape of the
// message, the bridge key, the window's label, then the kind of command. Each refusal returns at
// once with a message. The resolver may be kept by the handler and answered later from another
// thread.
void GtkApp::handle_invoke(GtkWindowImpl& w, const std::string& body, const Resolver& resolver) {
    const char* uri = webkit_web_view_get_uri(w.view_);
    // The slash is part of the test, so a host that merely begins with the same letters, such as
    // localhost2, does not match.
    if (!uri || !std::string_view(uri).starts_with(std::string(kAppOrigin) + "/"))
        return resolver.reject("commands are only answered to the app's own pages");
    auto parsed = platform::json::parse(body);
    if (!parsed || !parsed->is_object()) return resolver.reject("invalid command message");
    const std::string* key = platform::json::string_member(*parsed, "key");
    const std::string* cmd = platform::json::string_member(*parsed, "cmd");
    // The key is made in AppBuilder::create and reaches pages through the bridge script, so a
    // message without it did not come through that script.
    if (!key || *key != key_) return resolver.reject("invalid command key");
    if (!cmd) return resolver.reject("invalid command message");
    const nlohmann::json* args = platform::json::member(*parsed, "args");
    // Arguments that are missing or not an object become an empty object, so handlers can look up
    // keys without checking first. The window's label fills both remaining fields.
    Invocation call{*cmd, args && args->is_object() ? *args : nlohmann::json::object(), w.label_, w.label_};
    // This applies to the program's own commands as well as the built-in ones: a window missing
    // from capability_windows can call nothing.
    if (std::find(context_.capability_windows.begin(), context_.capability_windows.end(), w.label_) ==
        context_.capability_windows.end())
        return resolver.reject(*cmd + " not allowed on window " + w.label_);
    switch (classify_invoke(*cmd)) {
        case InvokeKind::BuiltinRefused:
            return resolver.reject(refused_message(*cmd));
        case InvokeKind::BuiltinAllowed:
            return resolver.answer(builtin(w, *cmd, call.args));
        case InvokeKind::Command:
            break;
    }
    // The handler returns false for a command it does not know. If it had already answered, the
    // rejection here is ignored, because the resolver takes one answer.
    if (!handler_ || !handler_(*this, call, resolver)) resolver.reject("Command " + *cmd + " not found");
}

// Builds the window in an order that matters: scripts and message handler first, then the view
// with its context, the signals, the settings, the widget tree and at last the load. Fails if the
// label is still in the map, which includes a window closed a moment ago whose idle step has not
// run. The returned pointer belongs to the app.
platform::Result<Window*> GtkApp::build_window(const WindowOptions& o) {
    if (windows_.contains(o.label)) return platform::fail("a window labelled " + o.label + " already exists");
    auto w = std::make_unique<GtkWindowImpl>(*this, o.label);
    // This reference is ours until the view has taken its own, and is released right after the
    // view is created.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (context_.global_api) w->shell_scripts_.push_back(detail::bridge_script(key_));
    if (opener_script_) w->shell_scripts_.push_back(detail::url_opener_script());
    if (notification_script_) w->shell_scripts_.push_back(detail::notification_script());
    w->init_script_ = o.init_script;
    // The null world name selects the page's own script world, where page code can reach the
    // handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
    GtkWindowImpl* raw = w.get();
    // The part after the colons must equal kMessageHandler, or the signal does not fire for the
    // page's messages.
    g_signal_connect(ucm, "script-message-with-reply-received::tovrin",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                         auto* win = static_cast<GtkWindowImpl*>(data);
                         std::string body;
                         // A message that is not a string leaves the body empty. That is not valid
                         // JSON, so handle_invoke rejects it and the page still gets an answer.
                         if (jsc_value_is_string(value)) {
                             char* s = jsc_value_to_string(value);
                             body = s;
                             g_free(s);
                         }
                         win->app_.handle_invoke(*win, body,
                                                 reply_resolver(reply, jsc_value_get_context(value)));
                         // TRUE tells WebKit that the reply is taken care of, even when the answer
                         // comes later.
                         return TRUE;
                     }),
                     raw);
    // The web context can be set only while a view is being constructed, so it has to exist by
    // now.
    WebKitWebContext* ctx = web_context(o.data_directory);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    w->view_ = WEBKIT_WEB_VIEW(view);
    // Needs view_, through which it finds the content manager, and has to come before the load so
    // that the first page gets the scripts.
    w->install_scripts();
    // WebKitGTK binds no key to its undo and redo: the keys the page left alone reach the view's editing
    // commands, as they reach a text field's own undo in other web views.
    g_signal_connect_after(view, "key-press-event", G_CALLBACK(&unhandled_edit_key), nullptr);
    // A web process that ended under the page (a crash, too little memory) leaves the view blank: the page loads
    // again, and sends what it kept of the edits the server had not confirmed.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                         std::cerr << "[webview] the web process ended ("
                                   << (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                                          : "crashed")
                                   << "); loading the page again" << std::endl;
                         webkit_web_view_reload(v);
                     }),
                     nullptr);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         static_cast<GtkWindowImpl*>(data)->load_changed(event);
                     }),
                     raw);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
    const char* choice = std::getenv("TOVRIN_HARDWARE_ACCELERATION");
    // An unset variable is passed as an empty choice, which leaves the decision to whether
    // /dev/dri holds a render node.
    switch (acceleration_policy(choice ? choice : "", "/dev/dri")) {
        case Acceleration::Never:
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
            break;
        case Acceleration::Always:
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
            break;
        case Acceleration::WebKitDefault:
            break;
    }
    if (std::getenv("TOVRIN_WEBVIEW_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window_), o.title.c_str());
    if (const auto& icon = context_.default_icon) {
        // g_bytes_new copies the pixels, so the pixbuf does not depend on the icon's memory in
        // context_.
        GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                      static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
        g_bytes_unref(pixels);
        gtk_window_set_icon(GTK_WINDOW(w->window_), pixbuf);
        g_object_unref(pixbuf);
    }
    gtk_window_set_default_size(GTK_WINDOW(w->window_), o.width, o.height);
    // One limit is enough to set the hint; the other may stay 0 and then demands nothing.
    if (o.min_width > 0 || o.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = o.min_width;
        hints.min_height = o.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(w->window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(w->window_), view);
    // The widgets are dying here, so both pointers are cleared before window_closed runs. From
    // then on the window's methods return errors instead of touching freed widgets, and window()
    // no longer finds it.
    g_signal_connect(w->window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* win = static_cast<GtkWindowImpl*>(data);
                         win->window_ = nullptr;
                         win->view_ = nullptr;
                         win->app_.window_closed(win->label_);
                     }),
                     raw);
    std::string url = o.url;
    if (url.find("://") == std::string::npos)
        url = std::string(kAppOrigin) + "/" + (url.starts_with("/") ? url.substr(1) : url);
    webkit_web_view_load_uri(w->view_, url.c_str());
    gtk_widget_show_all(w->window_);
    // Moving the unique_ptr does not move the window object, so raw stays valid here and in the
    // signals connected above.
    windows_[o.label] = std::move(w);
    return raw;
}

// A window whose widget is gone counts as absent, even while its entry waits in the map for the
// idle step.
Window* GtkApp::window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() || !it->second->window_ ? nullptr : it->second.get();
}

void GtkApp::window_closed(const std::string& label) {
    // The widget is already being destroyed; forget it later, outside the signal.
    g_idle_add(
        +[](gpointer data) -> gboolean {
            // The pair carries a copy of the label, because the erase below destroys the window
            // that owned the original.
            auto* pair = static_cast<std::pair<GtkApp*, std::string>*>(data);
            pair->first->windows_.erase(pair->second);
            // Windows that are closed but not yet erased do not count as open; their own idle
            // steps will find them.
            bool none_left = true;
            for (auto& [_, w] : pair->first->windows_)
                if (w->window_) none_left = false;
            // With the last window gone the run handler hears ExitRequested, and the loop then
            // ends with code 0. The event is a notice: nothing the handler does with it is
            // consulted here.
            if (none_left) {
                if (pair->first->run_handler_)
                    pair->first->run_handler_(*pair->first, RunEvent{RunEventKind::ExitRequested, 0});
                pair->first->exit(0);
            }
            delete pair;
            return G_SOURCE_REMOVE;
        },
        new std::pair<GtkApp*, std::string>(this, label));
}

// Runs the main loop until exit is called and returns the exit code. The handler sees Ready once
// the loop turns, ExitRequested if the last window closes, and Exit after the loop.
int GtkApp::run(RunEventHandler handler) {
    run_handler_ = std::move(handler);
    // Ready and the setup step wait for the loop, so windows built there start in a running loop
    // and a call to exit can stop it through gtk_main_quit.
    g_idle_add(
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<GtkApp*>(data);
            if (self->run_handler_) self->run_handler_(*self, RunEvent{RunEventKind::Ready, 0});
            if (self->setup_) {
                auto r = self->setup_(*self);
                if (!r) {
                    std::cerr << r.error().long_form() << std::endl;
                    // A failed setup step ends the program with code 1 through the normal path, so
                    // Exit is still reported.
                    self->exit(1);
                }
            }
            return G_SOURCE_REMOVE;
        },
        this);
    // If exit was called before run, the loop is skipped, and with it the idle step queued above.
    if (!exit_before_loop_) {
        loop_running_ = true;
        gtk_main();
        loop_running_ = false;
    }
    // Exit is sent before the windows are cleared, so the handler can still reach those that are
    // open.
    if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::Exit, exit_code_});
    windows_.clear();
    return exit_code_;
}

}  // namespace

// Makes the bridge key for this launch. Z85 turns 4 bytes into 5 characters, so 16 bytes give 20.
// Without random bytes there is no builder, since a predictable key would not tell the app's pages
// from others.
platform::Result<AppBuilder> AppBuilder::create() {
    auto bytes = platform::random_bytes(16);
    if (!bytes) return platform::fail(bytes.error());
    AppBuilder b;
    b.bridge_key_ = z85_encode(*bytes);
    return b;
}

// build handles components in the order they were added. Adding this one first lets a second
// launch hand over and end before the others do work such as registering link schemes.
AppBuilder& AppBuilder::single_instance(SecondInstanceCallback callback) {
    components_.push_back(Component::SingleInstance);
    on_second_instance_ = std::move(callback);
    return *this;
}
AppBuilder& AppBuilder::deep_link() {
    components_.push_back(Component::DeepLink);
    return *this;
}
AppBuilder& AppBuilder::url_opener(UrlOpenerComponent settings) {
    components_.push_back(Component::UrlOpener);
    opener_settings_ = settings;
    return *this;
}
AppBuilder& AppBuilder::updater() {
    components_.push_back(Component::Updater);
    return *this;
}
AppBuilder& AppBuilder::notification() {
    components_.push_back(Component::Notification);
    return *this;
}
AppBuilder& AppBuilder::command_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}

// Turns the collected settings into an app: components are prepared in the order they were added,
// then GTK is opened, then the app takes over the parts. It may end the process when another
// instance accepts the launch. Handlers are copied, not moved, out of the builder.
platform::Result<std::unique_ptr<App>> AppBuilder::build(Context context) {
    std::optional<DeepLinkComponent> dl;
    std::optional<UrlOpenerComponent> op;
    std::optional<UpdaterComponent> up;
    std::optional<NotificationComponent> nt;
    // Held here until the app takes it over, so a return in between has to close it.
    int instance_fd = -1;
    std::string instance_file;
    const auto args = own_command_line();
    bool gtk_ready = false;
    // Runs after the component loop, so a launch that hands over to another instance ends without
    // opening the display.
    auto ensure_gtk = [&]() -> platform::Result<void> {
        if (!gtk_ready && !gtk_init_check(nullptr, nullptr)) return platform::fail("cannot open the display");
        gtk_ready = true;
        return {};
    };
    for (Component c : components_) {
        switch (c) {
            case Component::SingleInstance: {
                // A launch that cannot hand over safely does not start: it never hands its link to a
                // stranger.
                auto path = platform::instance_socket_path(context.identifier);
                if (!path) return platform::fail("single instance: " + path.error().message);
                // These are the fields that on_instance_ready reads in the instance that receives
                // them.
                nlohmann::json msg{{"args", args}, {"cwd", current_dir()}};
                auto claimed = platform::claim_instance(*path, platform::json::write(msg));
                if (!claimed) return platform::fail("single instance: " + claimed.error().message);
                // Another instance of this user took this launch: end here.
                if (!*claimed) std::exit(0);
                // release gives up the socket without closing it; from here on this function is
                // responsible for it.
                std::tie(instance_fd, instance_file) = (*claimed)->release();
                break;
            }
            case Component::DeepLink: {
                DeepLinkComponent d;
                // A missing level of deep-link, desktop, schemes gives a null pointer and so an
                // empty scheme list, not an error.
                const auto* s = platform::json::member(context.component_settings, "deep-link");
                const auto* desktop = s ? platform::json::member(*s, "desktop") : nullptr;
                const auto* schemes = desktop ? platform::json::member(*desktop, "schemes") : nullptr;
                if (schemes && schemes->is_array())
                    for (const auto& v : *schemes)
                        if (v.is_string()) d.schemes.push_back(v.get<std::string>());
                // A link that started the program is only stored, not emitted, as no page is
                // listening yet. Pages fetch it with the deep-link get_current operation.
                if (auto link = d.link_of(args)) d.current_links.push_back(*link);
                // The desktop starts this program for links of its schemes once it knows the program.
                if (auto exe = platform::current_exe(); exe) {
                    auto registered = platform::register_url_schemes(context.identifier, context.product_name,
                                                                     *exe, d.schemes);
                    // Failure is reported but does not stop the launch; the program works without
                    // being opened by links.
                    if (!registered)
                        std::cerr << "the link schemes could not be registered: "
                                  << registered.error().message << std::endl;
                }
                dl = std::move(d);
                break;
            }
            case Component::UrlOpener:
                op = opener_settings_;
                // The system opener is used unless the settings brought their own function.
                if (!op->open) op->open = platform::open_url;
                break;
            case Component::Updater: {
                UpdaterComponent u;
                const auto* s = platform::json::member(context.component_settings, "updater");
                if (s) {
                    if (auto* e = platform::json::member(*s, "endpoints"); e && e->is_array())
                        for (const auto& v : *e)
                            if (v.is_string()) u.endpoints.push_back(v.get<std::string>());
                    if (auto* k = platform::json::string_member(*s, "pubkey")) u.pubkey = *k;
                    if (auto* w = platform::json::member(*s, "windows"))
                        if (auto* m = platform::json::string_member(*w, "installMode")) u.install_mode = *m;
                }
                // The environment replaces the configured endpoints rather than adding to them.
                // The value is split at white space, so "a b" gives two, and a variable that is
                // set but empty leaves none.
                if (const char* e = std::getenv("TOVRIN_UPDATE_ENDPOINTS")) {
                    u.endpoints.clear();
                    std::istringstream words(e);
                    for (std::string w; words >> w;) u.endpoints.push_back(w);
                }
                // Read after the settings, so the variable wins when both are present, even if it
                // is empty.
                if (const char* k = std::getenv("TOVRIN_UPDATE_PUBKEY")) u.pubkey = k;
                if (const char* ca = std::getenv("TOVRIN_UPDATE_CA_FILE")) u.ca_file = ca;
                up = std::move(u);
                break;
            }
            case Component::Notification:
                nt.emplace();
                break;
        }
    }
    if (auto r = ensure_gtk(); !r) {
        // No app exists yet to close the descriptor in its destructor.
        if (instance_fd >= 0) ::close(instance_fd);
        return std::unexpected(r.error());
    }
    // context is moved away here, so later code reads it through the app's config().
    auto app = std::make_unique<GtkApp>(std::move(context), bridge_key_, command_handler_, setup_,
                                        op && op->link_click_script, nt.has_value());
    app->set_components(std::move(dl), std::move(op), std::move(up), std::move(nt));
    if (auto* notifications = app->notification()) {
        App* raw = app.get();
        const auto& ctx = raw->config();
        // Installed after set_components, because the notifier belongs to the component inside the
        // app. Its callback holds the app as a plain pointer.
        notifications->set_notifier(platform::make_desktop_notifier(
            ctx.product_name.empty() ? ctx.identifier : ctx.product_name, ctx.identifier,
            [raw](const std::string& action, const std::string& data) {
                // data is the JSON text that show wrote for the notification. If it does not
                // parse, the listeners get null as the extra value.
                auto extra = platform::json::parse(data);
                if (auto* n = raw->notification())
                    n->dispatch(*raw, NotificationAction{action, extra ? *extra : nlohmann::json(nullptr)});
            }));
    }
    // The app owns the descriptor and the file from here on and starts to listen for later
    // launches.
    if (instance_fd >= 0) app->hold_instance_socket(instance_fd, instance_file, on_second_instance_);
    // These steps run on the complete app before run is called, so what they set up is there for
    // the setup step and the first commands.
    for (auto& f : pending_state_) f(*app);
    return std::unique_ptr<App>(std::move(app));
}

}  // namespace webview
