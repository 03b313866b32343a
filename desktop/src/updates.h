// The update service: its state, one check-and-download run, the background loop and installation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "webview/app.h"
#include "webview/updater.h"

namespace desktop {

struct UpdateState {
    std::string status;  // "", "checking", "upToDate", "downloading", "ready", "error"
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::string> error;
    std::optional<std::uint64_t> checked_at;  // milliseconds since 1970-01-01 00:00 UTC
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};

// A downloaded update: the release and all of its bytes, kept in memory until installation.
struct DownloadedUpdate {
    webview::Release release;
    std::vector<std::uint8_t> bytes;
};

struct Updates {
    std::mutex status_mutex;
    UpdateState state;
    std::mutex pending_mutex;
    std::optional<DownloadedUpdate> pending;
    std::atomic<bool> busy{false};
};

// What a run needs of the application, copied so that runs never reach back into it.
struct UpdateSource {
    std::string identifier;
    std::string current_version;
    webview::UpdaterComponent updater;
};
UpdateSource update_source(webview::App& app);

// The `UpdateStatus` object: keys in sorted order, null for what is absent.
nlohmann::json update_status(Updates& updates, const std::string& current_version);

// One run: check, download a newer release and keep it as the pending update.
void check_and_download(const UpdateSource& source, Updates& updates, std::stop_token stop = {});

// The background loop (production only): a run 1 s after start, then 6 hours after the end of each run.
void spawn_update_loop(webview::App& app);

// Hands the update to the updater, which stops the notes server, starts the installer and ends the program;
// returns only when installation failed.
platform::Result<void> install_update(webview::App& app, DownloadedUpdate update);

}  // namespace desktop
