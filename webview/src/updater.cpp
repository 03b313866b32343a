// The updater's network and installer half: libcurl requests through the platform layer, the installer
// written to a private temporary file and started on its own.
#include <cstdlib>
#include <iostream>

#include "platform/child_process.h"
#include "platform/http.h"
#include "platform/temp_files.h"
#include "webview/app.h"
#include "webview/updater.h"

namespace webview {

namespace {

// Caps a manifest at 1048576 bytes; a body of exactly that size is still accepted.
constexpr std::size_t kManifestLimit = 1 << 20;

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

Updater::Settings Updater::settings_from(const UpdaterComponent& c, const SemanticVersion& current) {
    Settings s;
    s.endpoints = c.endpoints;
    s.pubkey = c.pubkey;
    s.install_mode = c.install_mode;
    s.ca_file = c.ca_file;
    s.current = current;
    // std::exit runs static destructors but does not unwind the stack, so work that needs an
    // orderly end belongs in before_exit, which install calls earlier.
    s.end_program = [] {
        std::cout.flush();
        std::cerr.flush();
        std::exit(0);
    };
    return s;
}

// The key is parsed here so that a malformed one is reported at setup and not after a download has
// finished.
platform::Result<Updater> Updater::build(Settings settings) {
    if (settings.endpoints.empty()) return platform::fail("no update endpoints are configured");
    auto key = parse_update_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    return Updater(std::move(settings), std::move(*key));
}

// Endpoints are tried in order until one gives a valid manifest. If all fail, only the last
// failure is reported.
platform::Result<std::optional<Release>> Updater::check(std::stop_token stop) const {
    std::string last_failure;
    for (const auto& endpoint : settings_.endpoints) {
        platform::HttpRequest req{endpoint, {{"Accept", "application/json"}}, settings_.ca_file};
        std::string body;
        bool too_long = false;
        auto head = platform::http_get(
            req, [](const platform::HttpHead& h) { return success(h.status); },
            [&](std::span<const std::uint8_t> chunk) {
                // The assignment sets the flag and the negation returns false, refusing the chunk:
                // 1000000 bytes held plus 50000 more would pass the limit. The flag lets the code
                // below reject the shortened body instead of parsing it.
                if (body.size() + chunk.size() > kManifestLimit) return !(too_long = true);
                body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                return true;
            },
            stop);
        if (!head) {
            last_failure = head.error().message;
        } else if (!success(head->status)) {
            last_failure = "the release service answered " + std::to_string(head->status) + " " +
                           platform::http_reason_phrase(head->status).value_or("") + " for " + endpoint;
        } else if (too_long) {
            last_failure = "the release manifest at " + endpoint + " is too long";
        } else {
            auto release = parse_release_manifest(body, update_target(), settings_.current);
            // This tests the Result, not the optional inside it: a manifest without a newer
            // release also ends the search, with an empty optional.
            if (release) return release;
            last_failure = release.error().message;
        }
    }
    return platform::fail("Could not fetch a valid release JSON from the remote: " + last_failure);
}

// The whole body is gathered in memory and its signature checked before any byte is returned.
// progress receives the size of each chunk, not a running sum, so the callback must add them up
// itself.
platform::Result<std::vector<std::uint8_t>> Updater::download(
    const Release& release, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& progress,
    std::stop_token stop) const {
    platform::HttpRequest req{release.url, {{"Accept", "application/octet-stream"}}, settings_.ca_file};
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> total;
    auto head = platform::http_get(
        req,
        [&](const platform::HttpHead& h) {
            total = h.content_length;
            return success(h.status);
        },
        [&](std::span<const std::uint8_t> chunk) {
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
            if (progress) progress(chunk.size(), total);
            return true;
        },
        stop);
    if (!head) return std::unexpected(head.error());
    if (!success(head->status)) return platform::fail(download_status_message(head->status));
    if (auto ok = verify_update_signature(key_, bytes, release.signature); !ok) return std::unexpected(ok.error());
    return bytes;
}

// The signature is checked again because the bytes come from the caller and need not be those
// download returned. The order matters: the file is written first, so a failed write returns
// before before_exit has run, while a failed start returns after it. With the end_program from
// settings_from, a successful install does not return.
platform::Result<void> Updater::install(const Release& release, std::span<const std::uint8_t> bytes) const {
    if (auto ok = verify_update_signature(key_, bytes, release.signature); !ok) return std::unexpected(ok.error());
    auto path = platform::write_private_executable("tovrin-update", bytes);
    if (!path) return std::unexpected(path.error().context("couldn't write the installer"));
    if (settings_.before_exit) settings_.before_exit();
    if (auto started = platform::run_detached(*path, installer_args(settings_.install_mode)); !started)
        return platform::fail("couldn't start the installer: " + started.error().message);
    if (settings_.end_program) settings_.end_program();
    return {};
}

}  // namespace webview
