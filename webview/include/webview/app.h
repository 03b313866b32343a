// The webview application shell: an application builder with its components, managed state, the
// configuration, the event loop with its run events, windows with init scripts, and the command bridge.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/icon_group.h"
#include "platform/notifications.h"
#include "webview/protocol.h"

namespace webview {

// The application's configuration, built once before the application.
struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_policy;
    nlohmann::json component_settings =
        nlohmann::json::object();  // keyed by component ("deep-link", "updater")
    bool global_api = true;        // the page's command-bridge object
    std::vector<std::string> capability_windows{"main"};
    const AssetTable* assets = nullptr;
    std::optional<platform::IconImage>
        default_icon;  // every window's icon; none leaves the desktop's default
};

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
    RunEventKind kind;
    int exit_code = 0;
};

class App;
class Window;

using CommandResult = std::expected<nlohmann::json, std::string>;

// One call of the page: the command's name, its argument object and the labels of the calling window and
// webview.
struct Invocation {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    std::string window;
    std::string webview;
};

// Answers one call, from any thread, once: the first answer reaches the page, later ones are dropped. A call
// whose resolvers are all dropped unanswered is rejected, so that no page promise waits for ever.
class Resolver {
  public:
    explicit Resolver(std::function<void(CommandResult)> deliver);
    void resolve(nlohmann::json value) const { answer(std::move(value)); }
    void reject(std::string message) const { answer(std::unexpected(std::move(message))); }
    void answer(CommandResult result) const;

  private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

// The application's command handler: answers the call through the resolver and returns true, or returns false
// for a name it does not know (the bridge then rejects the call with "Command <name> not found").
using CommandHandler = std::function<bool(App&, const Invocation&, const Resolver&)>;

// The bridge's reading of a string argument: the value of `key`, or the rejection text that names the
// command and the key when it is missing or not a string.
std::expected<std::string, std::string> string_arg(const Invocation& call, std::string_view key);
using SetupStep = std::function<platform::Result<void>(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
using SecondInstanceCallback =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
using EventListener = std::function<void(App&, const std::string& payload)>;

struct WindowOptions {
    std::string label;
    std::string url = "index.html";  // an app URL, served from the asset table
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    std::string init_script;     // main frame only, before any page script, on every load
    std::string data_directory;  // the webview profile; empty: the shell's default
};

// Components, initialised in the order they were added.
struct SingleInstanceComponent {
    SecondInstanceCallback on_second_instance;
};
struct DeepLinkComponent {
    std::vector<std::string> schemes;  // from the configuration's "deep-link" settings
    std::vector<std::string>
        current_links;  // the links this launch was started with, then the latest handed over

    // The link of a command line (the program's path, then its arguments): the one argument when there is
    // exactly one and it parses as a URL of one of `schemes`.
    std::optional<std::string> link_of(const std::vector<std::string>& command_line) const;
    // A second launch's command line: when it carries a link, records it as the current link and emits
    // "deep-link://new-url" with a one-element array.
    void handle_command_line(App& app, const std::vector<std::string>& command_line);
};
struct UrlOpenerComponent {
    bool link_click_script = true;
    // Opens an address with the system's handler for it; the error is the opener's text.
    std::function<platform::Result<void>(const std::string& url)> open;
};
struct UpdaterComponent {
    // From the configuration's "updater" settings; the settings TOVRIN_UPDATE_ENDPOINTS (addresses separated
    // by spaces), TOVRIN_UPDATE_PUBKEY and TOVRIN_UPDATE_CA_FILE (a certificate authority file for the
    // release service) take their place when set.
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string install_mode;
    std::string ca_file;
};

// An action on a notification: its identifier ("tap" for the notification itself) and the extra data it was
// shown with.
struct NotificationAction {
    std::string id;
    nlohmann::json extra;
};
using NotificationActionListener = std::function<void(App&, const NotificationAction&)>;

class NotificationComponent {
  public:
    explicit NotificationComponent(std::unique_ptr<platform::Notifier> notifier = nullptr)
        : notifier_(std::move(notifier)) {}
    // Shows a notification with a title, a body and extra data (an object); the error is the component's
    // text.
    platform::Result<void> show(const std::string& title, const std::string& body,
                                const nlohmann::json& extra);
    void add_action_listener(NotificationActionListener listener) {
        listeners_.push_back(std::move(listener));
    }
    // Hands one action to every listener, in the order they were added.
    void dispatch(App& app, const NotificationAction& action);
    void set_notifier(std::unique_ptr<platform::Notifier> notifier) { notifier_ = std::move(notifier); }

  private:
    std::unique_ptr<platform::Notifier> notifier_;
    std::vector<NotificationActionListener> listeners_;
};

class App {
  public:
    virtual ~App() = default;

    const Context& config() const { return context_; }

    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        state_.emplace(std::type_index(typeid(T)), std::move(value));
    }
    // The managed value of type T, or null.
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    virtual platform::Result<Window*> build_window(const WindowOptions& options) = 0;
    virtual Window* window(const std::string& label) = 0;
    // Ends the event loop; the exit event follows.
    virtual void exit(int code) = 0;
    virtual void listen(const std::string& event, EventListener listener) = 0;
    virtual void emit(const std::string& event, const std::string& payload) = 0;
    // Runs `task` on the UI thread; callable from any thread.
    virtual void post(std::function<void(App&)> task) = 0;

    DeepLinkComponent* deep_link() { return deep_link_ ? &*deep_link_ : nullptr; }
    UrlOpenerComponent* url_opener() { return url_opener_ ? &*url_opener_ : nullptr; }
    UpdaterComponent* updater() { return updater_ ? &*updater_ : nullptr; }
    NotificationComponent* notification() { return notification_ ? &*notification_ : nullptr; }

    // Runs the event loop until the application exits; the setup step runs once the loop is ready.
    // Returns the process's exit status.
    virtual int run(RunEventHandler handler) = 0;

  protected:
    friend class AppBuilder;
    Context context_;
    std::optional<DeepLinkComponent> deep_link_;
    std::optional<UrlOpenerComponent> url_opener_;
    std::optional<UpdaterComponent> updater_;
    std::optional<NotificationComponent> notification_;

  private:
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    // Runs `script` in the page's main frame.
    virtual platform::Result<void> eval(const std::string& script) = 0;
    // Replaces the window's own init script (WindowOptions::init_script) for the page's next loads.
    virtual platform::Result<void> set_init_script(const std::string& script) = 0;
    virtual platform::Result<void> show() = 0;
    virtual platform::Result<void> unminimize() = 0;
    virtual platform::Result<void> set_focus() = 0;
    // Whether the window holds a webview of its own label.
    virtual bool has_webview() const = 0;
};

class AppBuilder {
  public:
    // Makes the command-bridge key and the shell's own page scripts.
    static platform::Result<AppBuilder> create();

    AppBuilder& single_instance(SecondInstanceCallback callback);
    AppBuilder& deep_link();
    AppBuilder& url_opener(UrlOpenerComponent settings = {});
    AppBuilder& updater();
    AppBuilder& notification();
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> value) {
        pending_state_.push_back([value](App& app) { app.manage(value); });
        return *this;
    }
    AppBuilder& command_handler(CommandHandler handler);
    AppBuilder& setup(SetupStep step);

    // Initialises the components in the order they were added (a second launch hands over and ends the
    // process here) and prepares the app protocol for the configuration's assets.
    platform::Result<std::unique_ptr<App>> build(Context context);

    const std::string& bridge_key() const { return bridge_key_; }

  private:
    enum class Component { SingleInstance, DeepLink, UrlOpener, Updater, Notification };
    std::string bridge_key_;
    std::vector<Component> components_;
    SecondInstanceCallback on_second_instance_;
    UrlOpenerComponent opener_settings_;
    std::vector<std::function<void(App&)>> pending_state_;
    CommandHandler command_handler_;
    SetupStep setup_;
};

// Z85 (ZeroMQ base-85) text of `bytes`, whose length must be a multiple of 4.
std::string z85_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace webview
