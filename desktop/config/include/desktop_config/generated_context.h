// The application's build-time configuration and its embedded web frontend.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "webview/app.h"

namespace desktop::config {

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
};
// "MAJOR.MINOR.PATCH" with decimal numbers and no leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

inline constexpr std::string_view kProductName = "Tovrin";
inline constexpr std::string_view kVersion = "0.1.17";
inline constexpr std::string_view kIdentifier = "net.tovrin.desktop";
inline constexpr std::string_view kContentPolicy =
    "default-src 'self' ipc: http://ipc.localhost; connect-src 'self' ipc: http://ipc.localhost "
    "http://127.0.0.1:*; "
    "img-src 'self' data: blob: http://127.0.0.1:* https:; media-src 'self' blob: http://127.0.0.1:*; "
    "frame-src 'self' blob: http://127.0.0.1:*; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "worker-src 'self' blob:";
inline constexpr std::string_view kCapabilityIdentifier = "tovrin-desktop";
inline constexpr std::string_view kCapabilityDescription =
    "Tovrin for Windows: the notes app, its server as a sidecar";

struct GeneratedContext {
    webview::Context context;  // identity, content policy, component settings, capability windows, assets
    SemVer version;
};

// Builds the configuration; fails when the version does not parse.
platform::Result<GeneratedContext> generate_context();

// The program's own icon group (the bytes of icon.ico, embedded when the program is built).
std::span<const std::uint8_t> program_icon_group();
// The icon size windows ask of the icon group: this desktop has no system metric for it.
inline constexpr unsigned kWindowIconSize = 32;

// The embedded web frontend (generated at build time from the web build's output).
const webview::AssetTable& asset_table();

}  // namespace desktop::config
