/*
 * Turns a request path into an entry of the asset table, names its content type, unpacks brotli
 * data and prepares the content policy with its nonce. The functions share no state, so the caller
 * links them: the nonce given to served_content_policy and the one given to apply_style_nonce must
 * be the same string, or the browser refuses the page's inline styles. Each response should carry
 * a fresh one from make_nonce.
 */
#include "webview/protocol.h"

#include <brotli/decode.h>

#include "platform/crypto.h"
#include "platform/random.h"

namespace webview {

// For "docs" this tries "/docs", "/docs.html" and "/docs/index.html" in that order. An unknown
// path falls back to "/index.html", so the result is empty only when the table lacks that page
// too.
std::string resolve_asset_path(const AssetTable& table, std::string_view request_path) {
    std::string path(request_path);
    // This must come first, because path.front() below needs at least one character.
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');
    for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
        if (table.files.contains(candidate)) return candidate;
    }
    if (table.files.contains("/index.html")) return "/index.html";
    return {};
}

std::string content_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory, so "/v1.2/readme" has no extension and
    // becomes application/octet-stream. Extensions are matched in lower case only.
    std::string_view ext = (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
                               ? std::string_view{}
                               : path.substr(dot + 1);
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "woff2") return "font/woff2";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    if (ext == "wasm") return "application/wasm";
    return "application/octet-stream";
}

// Sources are appended to an existing directive because browsers ignore a second one of the same
// name. With base "img-src *", nonce "n" and no digests the result is "img-src *; style-src 'self'
// 'nonce-n'; script-src 'self'". Digests are passed without quotes but with their algorithm
// prefix.
std::string served_content_policy(std::string_view base, std::string_view nonce,
                                  const std::vector<std::string>& script_digests) {
    std::string out;
    bool had_style = false, had_script = false;
    std::string_view rest = base;
    auto add = [&](std::string_view directive) {
        if (!out.empty()) out += "; ";
        out += directive;
    };
    std::string script_sources = "'self'";
    for (const auto& d : script_digests) script_sources += " '" + d + "'";
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view part = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty()) continue;
        auto name = part.substr(0, part.find(' '));
        if (name == "style-src") {
            had_style = true;
            add(std::string(part) + " 'nonce-" + std::string(nonce) + "'");
        } else if (name == "script-src") {
            had_script = true;
            add(std::string(part) + " " + script_sources);
        } else {
            add(part);
        }
    }
    if (!had_style) add("style-src 'self' 'nonce-" + std::string(nonce) + "'");
    if (!had_script) add("script-src " + script_sources);
    return out;
}

// i marks the start of the text not yet copied, so an inserted nonce is not searched again.
std::string apply_style_nonce(std::string_view html, std::string_view nonce) {
    std::string out;
    out.reserve(html.size() + 16);
    std::size_t i = 0;
    for (;;) {
        auto at = html.find(kStyleNoncePlaceholder, i);
        if (at == std::string_view::npos) break;
        out.append(html.substr(i, at - i));
        out.append(nonce);
        i = at + kStyleNoncePlaceholder.size();
    }
    out.append(html.substr(i));
    return out;
}

platform::Result<std::string> make_nonce() {
    auto bytes = platform::random_bytes(16);
    if (!bytes) return platform::fail(bytes.error());
    return platform::crypto::base64_encode(*bytes);
}

// The whole input is offered at once, so a request for more input means truncated data; it ends
// the loop and is reported as an error.
platform::Result<std::string> brotli_decompress(std::string_view compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return platform::fail("the brotli decoder could not be created");
    std::string out;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t avail_in = compressed.size();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buf[65536];
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buf;
        std::size_t avail_out = sizeof buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder lowers avail_out by what it wrote: with 65000 of 65536 bytes left, 536 are
        // appended.
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    }
    // Released before the result is tested, so that both returns below free the decoder.
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS)
        return platform::fail("an embedded file is not valid brotli data");
    return out;
}

}  // namespace webview
