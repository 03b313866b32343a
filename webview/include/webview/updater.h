// The updater component: the release manifest over HTTPS, semantic-version precedence, minisign signatures
// (detached Ed25519) checked against the configured public key, the download with progress per chunk, and
// the hand-over to the installer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace webview {

struct UpdaterComponent;

// MAJOR.MINOR.PATCH, an optional pre-release after "-" and build metadata after "+".
struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;
    std::string build;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence: negative when `a` ranks below `b`, 0 when equal (build metadata plays no part), positive above.
// A pre-release ranks below the release with the same numbers.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// A minisign public key: its key id and its Ed25519 key.
struct UpdateKey {
    std::vector<std::uint8_t> key_id;  // 8 bytes
    std::vector<std::uint8_t> public_key;  // 32 bytes
};
// Reads the configured key: base64 text of a minisign public-key file (a comment line, then the key line).
platform::Result<UpdateKey> parse_update_key(std::string_view base64_key_file);
// Checks `data` against a signature given as base64 text of a minisign signature file: the key id must match,
// the signature (over the data, or over its BLAKE2b-512 digest) and the global signature over the trusted
// comment must both verify.
platform::Result<void> verify_update_signature(const UpdateKey& key, std::span<const std::uint8_t> data,
                                               std::string_view base64_signature_file);

// One release of the manifest, for this platform.
struct Release {
    std::string version;
    std::optional<std::string> notes;  // absent when missing or empty
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};
// The platform name of this build in the manifest's `platforms` ("linux-x86_64").
std::string_view update_target();
// Reads a manifest ({version, notes, pub_date, platforms: {<target>: {url, signature}}}); the release when its
// version ranks above `current`, else nothing.
platform::Result<std::optional<Release>> parse_release_manifest(std::string_view text, std::string_view target,
                                                                const SemanticVersion& current);

// The download failure text for an answer outside 200 to 299, backquoted: "`Download request failed with
// status: 404 Not Found`".
std::string download_status_message(long status);

class Updater {
  public:
    struct Settings {
        std::vector<std::string> endpoints;
        std::string pubkey;
        std::string install_mode;
        std::string ca_file;
        SemanticVersion current;
        std::function<void()> before_exit;  // runs before the installer starts
        std::function<void()> end_program;  // ends the process once the installer runs
    };

    // Checks the settings: at least one endpoint and a readable key.
    static platform::Result<Updater> build(Settings settings);
    static Settings settings_from(const UpdaterComponent& component, const SemanticVersion& current);

    // Asks the endpoints in order; the first usable manifest decides. Nothing when there is no newer release.
    platform::Result<std::optional<Release>> check(std::stop_token stop = {}) const;
    // Downloads the release and checks its signature. `progress` gets each chunk's length and the announced
    // length.
    platform::Result<std::vector<std::uint8_t>> download(
        const Release& release, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& progress,
        std::stop_token stop = {}) const;
    // Checks the bytes once more, writes them to a private temporary file, runs the before-exit hook, starts
    // the installer on its own and ends the program. Returns only when installation failed.
    platform::Result<void> install(const Release& release, std::span<const std::uint8_t> bytes) const;

    // The installer's arguments for the install mode ("passive": a progress window, no questions).
    static std::vector<std::string> installer_args(std::string_view install_mode);

  private:
    explicit Updater(Settings s, UpdateKey key) : settings_(std::move(s)), key_(std::move(key)) {}
    Settings settings_;
    UpdateKey key_;
};

}  // namespace webview
