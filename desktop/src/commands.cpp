/*
 * Carries out the commands the page sends by name and answers them through the call's resolver.
 * Short commands are answered before the dispatcher returns, while the update check and the
 * presence prompt go through run_async to a task that answers later. Shared state is looked up in
 * the app on each call and may be absent, for example before start-up has finished, in which case
 * the call is rejected. A downloaded update waits in Updates::pending under its mutex, and
 * restart_to_update takes it out before installing.
 */
#include "commands.h"

#include <exception>

#include "notifications.h"
#include "presence.h"
#include "services.h"
#include "sidecar.h"
#include "updates.h"

namespace desktop {

namespace {

constexpr std::string_view kOnlyHttps = "only https pages open in the browser";
constexpr std::string_view kNoDownload = "No update has been downloaded.";
constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";
constexpr std::string_view kNotificationSettings = "ms-settings:notifications";

// Takes the address as given. The https rule sits in open_external, because the notification
// settings address must pass through here too. Success is answered with JSON null.
webview::CommandResult open_with_opener(webview::App& app, const std::string& url) {
    auto* opener = app.url_opener();
    if (!opener || !opener->open) return std::unexpected(std::string("no URL opener is available"));
    if (auto opened = opener->open(url); !opened) return std::unexpected(opened.error().message);
    return nlohmann::json(nullptr);
}

webview::CommandResult restart_to_update(webview::App& app) {
    auto updates = app.state<Updates>();
    std::optional<DownloadedUpdate> pending;
    if (updates) {
        std::lock_guard lock(updates->pending_mutex);
        // Swapping under the lock empties the slot, so a second call, or the exit handler, cannot
        // install the same update. The lock is released before the installation starts.
        pending.swap(updates->pending);
    }
    // A pending update can only have come from `updates`, so past this check that handle is not
    // null and is used below without a test.
    if (!pending) return std::unexpected(std::string(kNoDownload));
    auto installed = install_update(app, std::move(*pending));
    // The installer did not take over: the notes server, stopped for it, runs again (a failure to start it is
    // in server.log; the page's edits wait in its own storage meanwhile).
    if (auto sidecar = app.state<Sidecar>()) (void)resume_sidecar(sidecar);
    // Getting this far counts as an error even if install_update reported success: the status
    // becomes "error" with no message, and the call is rejected with an empty text.
    std::string text = installed ? std::string() : installed.error().message;
    {
        std::lock_guard lock(updates->status_mutex);
        updates->state.status = "error";
        if (installed)
            updates->state.error.reset();
        else
            updates->state.error = text;
    }
    return std::unexpected(text);
}

// Starts `work` off the UI thread; a failure of the work itself becomes the call's rejection.
void run_async(webview::App& app, const webview::Resolver& resolver, const char* name,
               std::function<webview::CommandResult(std::stop_token)> work) {
    auto services = app.state<Services>();
    if (!services) return resolver.reject("the async runtime is not running");
    // The task can outlive this call, so it holds its own copies of the resolver and the work.
    services->tasks.spawn(name, [resolver, work = std::move(work)](std::stop_token stop) {
        // An exception from the work would otherwise skip the answer and leave the page's call
        // waiting.
        try {
            resolver.answer(work(stop));
        } catch (const std::exception& e) {
            resolver.reject(std::string("the task failed: ") + e.what());
        } catch (...) {
            resolver.reject("the task failed");
        }
    });
}

}  // namespace

webview::CommandResult open_external(webview::App& app, const std::string& url) {
    if (!url.starts_with("https://")) return std::unexpected(std::string(kOnlyHttps));
    return open_with_opener(app, url);
}

// The return value tells whether the name was known, not whether the command succeeded: a rejected
// call still returns true. In the early exits the comma operator rejects first and then yields
// true.
bool dispatch_shell_command(webview::App& app, const webview::Invocation& call, const webview::Resolver& resolver) {
    const std::string& name = call.name;
    // Reads a string argument, or rejects the call with the bridge's message.
    auto arg = [&](std::string_view key) -> std::optional<std::string> {
        // On failure the call has already been rejected here, so a caller that gets nothing back
        // must not answer again.
        auto v = webview::string_arg(call, key);
        if (!v) resolver.reject(v.error());
        return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    // A copy, because the update-check task uses the version after this function has returned.
    const std::string current = app.config().version;

    if (name == "open_external") {
        if (auto url = arg("url")) resolver.answer(open_external(app, *url));
    } else if (name == "update_status") {
        auto updates = app.state<Updates>();
        if (!updates) return resolver.reject("the update service is not running"), true;
        resolver.resolve(update_status(*updates, current));
    } else if (name == "check_for_update") {
        auto updates = app.state<Updates>();
        if (!updates) return resolver.reject("the update service is not running"), true;
        // The update source is built here, before the task starts, and captured by value. The task
        // answers with the status read after the check, so the page learns the outcome from that
        // status.
        run_async(app, resolver, "update-check",
                  [source = update_source(app), updates, current](std::stop_token stop) -> webview::CommandResult {
                      check_and_download(source, *updates, stop);
                      return update_status(*updates, current);
                  });
    } else if (name == "restart_to_update") {
        resolver.answer(restart_to_update(app));
    } else if (name == "confirm_presence") {
        webview::Window* w = app.window(call.window);
        // The call must come from a webview that carries the same label as its window; another
        // webview inside that window is turned away.
        if (!w || !w->has_webview() || call.webview != call.window) return resolver.reject(std::string(kNotAWebviewWindow)), true;
        auto reason = arg("reason");
        if (!reason) return true;
        auto services = app.state<Services>();
        auto verifier = services ? services->presence : nullptr;
        if (!verifier) return resolver.reject("presence confirmation is not available"), true;
        run_async(app, resolver, "presence",
                  [verifier, cut = cut_to_scalars(*reason, kPresenceReasonLimit)](std::stop_token stop)
                      -> webview::CommandResult {
                      auto answer = verify_presence_blocking(*verifier, cut, std::nullopt, stop);
                      // Failure to get an answer rejects the call, while an answer of either kind
                      // resolves it as a value.
                      if (!answer) return std::unexpected(answer.error());
                      return nlohmann::json(*answer);
                  });
    } else if (name == "notification_status") {
        resolver.resolve(notification_status(notifications_enabled(app)));
    } else if (name == "enable_notifications") {
        resolver.answer(enable_notifications(app));
    } else if (name == "show_notification") {
        if (auto kind = arg("kind")) resolver.answer(show_notification(app, *kind));
    } else if (name == "open_notification_settings") {
        resolver.answer(open_with_opener(app, std::string(kNotificationSettings)));
    } else {
        // The resolver is left untouched, so the call is still open for the caller to answer.
        return false;
    }
    return true;
}

}  // namespace desktop
