/*
 * Keeps the application up to date: it asks the updater for a newer release, downloads it into
 * memory and holds it until installation is asked for. The background loop calls a guarded run,
 * and that run does the check and download, reporting each stage through the shared status that
 * the status query turns into JSON. Status and pending update have separate mutexes, which are
 * never held together, while an atomic flag keeps a second run from starting beside the first.
 * Installation takes the update as an argument and builds a fresh updater for it.
 */
#include "updates.h"

#include <chrono>

#include "channel.h"
#include "desktop_app.h"
#include "services.h"
#include "webview/async_runtime.h"

namespace desktop {

namespace {

constexpr auto kFirstCheckDelay = std::chrono::seconds(1);
constexpr auto kCheckInterval = std::chrono::hours(6);

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::optional<std::uint64_t> now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time; without a value, `checkedAt` is null instead.
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

webview::Updater::Settings updater_settings(const UpdateSource& source) {
    // A version that does not parse falls back to a default-constructed one instead of failing the
    // run.
    auto current = webview::parse_semantic_version(source.current_version).value_or(webview::SemanticVersion{});
    return webview::Updater::settings_from(source.updater, current);
}

// One run after the busy flag was taken; the failure, if any.
platform::Result<void> run_once(const UpdateSource& source, Updates& updates, std::stop_token stop) {
    auto updater = webview::Updater::build(updater_settings(source));
    if (!updater) return std::unexpected(updater.error());
    auto release = updater->check(stop);
    if (!release) return std::unexpected(release.error());
    if (!*release) {
        std::lock_guard lock(updates.status_mutex);
        updates.state.status = "upToDate";
        updates.state.version.reset();
        updates.state.notes.reset();
        return {};
    }
    {
        // The counters must restart here because the callback below adds to them: chunks of 4096
        // and 1000 bytes leave 5096.
        std::lock_guard lock(updates.status_mutex);
        updates.state.status = "downloading";
        updates.state.version = (*release)->version;
        updates.state.notes = (*release)->notes;
        updates.state.downloaded = 0;
        updates.state.total.reset();
    }
    auto bytes = updater->download(
        **release,
        [&](std::size_t chunk, std::optional<std::uint64_t> total) {
            std::lock_guard lock(updates.status_mutex);
            updates.state.downloaded += chunk;
            updates.state.total = total;
        },
        stop);
    if (!bytes) return std::unexpected(bytes.error());
    {
        // The update is stored before the status says "ready", so whoever reads "ready" can
        // already find it. Moving the release is fine here, since its version and notes were
        // copied into the state before the download.
        std::lock_guard lock(updates.pending_mutex);
        updates.pending = DownloadedUpdate{std::move(**release), std::move(*bytes)};
    }
    std::lock_guard lock(updates.status_mutex);
    updates.state.status = "ready";
    return {};
}

}  // namespace

UpdateSource update_source(webview::App& app) {
    UpdateSource s{app.config().identifier, app.config().version, {}};
    if (auto* u = app.updater()) s.updater = *u;
    return s;
}

nlohmann::json update_status(Updates& updates, const std::string& current_version) {
    // One lock over the whole object, so that its fields all belong to the same moment of a run.
    std::lock_guard lock(updates.status_mutex);
    const UpdateState& s = updates.state;
    return nlohmann::json{
        {"checkedAt", or_null(s.checked_at)},
        {"current", current_version},
        {"downloaded", s.downloaded},
        {"error", or_null(s.error)},
        {"notes", or_null(s.notes)},
        {"state", s.status.empty() ? std::string("idle") : s.status},
        {"total", or_null(s.total)},
        {"version", or_null(s.version)},
    };
}

void check_and_download(const UpdateSource& source, Updates& updates, std::stop_token stop) {
    if (source.identifier == kStagingIdentifier) return;
    {
        std::lock_guard lock(updates.pending_mutex);
        // A waiting update ends further checks, so the status stays "ready" and the stored bytes
        // are not replaced.
        if (updates.pending) return;
    }
    // `exchange` returns the former value: of two simultaneous callers one gets false and runs,
    // the other gets true and leaves.
    if (updates.busy.exchange(true)) return;
    {
        std::lock_guard lock(updates.status_mutex);
        updates.state.status = "checking";
        updates.state.error.reset();
    }
    auto result = run_once(source, updates, stop);
    {
        std::lock_guard lock(updates.status_mutex);
        updates.state.checked_at = now_ms();
        // A failed run keeps the version, notes and byte counts it had reached; the next run
        // clears the error when it starts.
        if (!result) {
            updates.state.status = "error";
            updates.state.error = result.error().message;
        }
    }
    // Released after the last status write, otherwise a new run's "checking" could be overwritten
    // by this run's result.
    updates.busy = false;
}

void spawn_update_loop(webview::App& app) {
    auto updates = app.state<Updates>();
    auto services = app.state<Services>();
    if (!updates || !services) return;
    services->tasks.spawn("update-loop", [source = update_source(app), updates](std::stop_token stop) {
        if (!webview::AsyncRuntime::sleep_for(stop, kFirstCheckDelay)) return;
        for (;;) {
            check_and_download(source, *updates, stop);
            if (!webview::AsyncRuntime::sleep_for(stop, kCheckInterval)) return;
        }
    });
}

platform::Result<void> install_update(webview::App& app, DownloadedUpdate update) {
    auto settings = updater_settings(update_source(app));
    // Has to be set before `build`, which takes the settings over. The hook refers to `app`, so
    // `app` must outlive the installation.
    settings.before_exit = [&app] { stop_sidecar_before_exit(app); };
    auto updater = webview::Updater::build(std::move(settings));
    if (!updater) return std::unexpected(updater.error());
    return updater->install(update.release, update.bytes);
}

}  // namespace desktop
