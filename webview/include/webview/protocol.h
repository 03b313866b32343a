// The app protocol's serving rule and the content policy of the responses it serves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"

namespace webview {

// The embedded files: request path ("/index.html") to the file's brotli-compressed bytes.
struct AssetTable {
    std::unordered_map<std::string, std::string_view> files;
    // Digests ("sha256-<base64>") of inline scripts that may run in every page, and those of one page only.
    std::vector<std::string> script_digests;
    std::unordered_map<std::string, std::vector<std::string>> page_script_digests;
};

// The table key served for a request path: the path as it is, with ".html", with "/index.html", else
// "/index.html". Empty when the table holds no "/index.html" either.
std::string resolve_asset_path(const AssetTable& table, std::string_view request_path);

// "text/html", "text/javascript", ... by the file's extension.
std::string content_type_for(std::string_view path);

// The policy served with one HTML response: `base` with the style nonce added to style-src and a script-src
// of the page's own origin and the build's inline-script digests.
std::string served_content_policy(std::string_view base, std::string_view nonce,
                                  const std::vector<std::string>& script_digests);

// Puts the nonce where the page's style elements carry the placeholder; a style element without it gets none.
std::string apply_style_nonce(std::string_view html, std::string_view nonce);

// The text the page's style elements carry where the shell puts the nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TOVRIN_STYLE_NONCE__";

// A fresh nonce: 16 random bytes in base64.
platform::Result<std::string> make_nonce();

// Decompresses one stored entry.
platform::Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace webview
