/*
 * Pins down what a page receives and what it may call: which asset answers a request, its content
 * type, the content policy and style nonce sent with it, Brotli unpacking, and how invoke names
 * are sorted into allowed, refused and command. Most tests run a table of inputs through one
 * function and print the failing input. They share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "webview/app.h"
#include "webview/capability.h"
#include "webview/protocol.h"

namespace {

// Each path gets the same one-byte body because the lookup tests compare paths only. The view
// points at a string literal, which outlives the table.
webview::AssetTable table_of(std::initializer_list<const char*> paths) {
    webview::AssetTable t;
    for (const char* p : paths) t.files.emplace(p, std::string_view("x"));
    return t;
}

// The table has a file for each step of the lookup. "/about" has no exact match and is served by
// "/about.html"; "/docs" has neither an exact match nor "/docs.html", so it reaches
// "/docs/index.html". "/settings" matches nothing and gets the main page, and so does a missing
// script, rather than an error.
TEST(ServingRule, LooksUpThePathThenHtmlThenIndexElseThePage) {
    auto t = table_of({"/index.html", "/assets/index-DdGg7p1q.js", "/notifications-worker.js", "/about.html",
                       "/docs/index.html"});
    struct Case {
        const char* request;
        const char* served;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/index-DdGg7p1q.js", "/assets/index-DdGg7p1q.js"},
        {"/notifications-worker.js", "/notifications-worker.js"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/assets/missing-module.js", "/index.html"},
        {"/settings", "/index.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(webview::resolve_asset_path(t, c.request), c.served) << c.request;
    // With no "/index.html" to fall back on, the result is an empty path, which callers must treat
    // as nothing to serve.
    EXPECT_EQ(webview::resolve_asset_path(table_of({}), "/x"), "");
}

TEST(ServingRule, ContentTypeFollowsTheExtension) {
    EXPECT_EQ(webview::content_type_for("/index.html"), "text/html");
    EXPECT_EQ(webview::content_type_for("/assets/a.js"), "text/javascript");
    EXPECT_EQ(webview::content_type_for("/assets/a.css"), "text/css");
    EXPECT_EQ(webview::content_type_for("/assets/inter-latin-wght-normal-abc.woff2"), "font/woff2");
    // The dot belongs to the folder name, so an extension counts only after the last slash;
    // otherwise "d/noext" would be looked up as one.
    EXPECT_EQ(webview::content_type_for("/assets.d/noext"), "application/octet-stream");
}

constexpr std::string_view kPolicy =
    "default-src 'self' ipc: http://ipc.localhost; connect-src 'self' ipc: http://ipc.localhost "
    "http://127.0.0.1:*; "
    "style-src 'self' 'unsafe-inline'; worker-src 'self' blob:";

// The sample policy has a style-src but no script-src, so the first must be extended in place and
// the second created with 'self' and both digests. The other directives have to come through
// unchanged.
TEST(ServedPolicy, AddsTheNonceToStylesAndAllowsOwnOriginAndDigestsForScripts) {
    std::string p = webview::served_content_policy(kPolicy, "N0nce==", {"sha256-AAA", "sha256-BBB"});
    EXPECT_NE(p.find("style-src 'self' 'unsafe-inline' 'nonce-N0nce=='"), std::string::npos) << p;
    EXPECT_NE(p.find("script-src 'self' 'sha256-AAA' 'sha256-BBB'"), std::string::npos) << p;
    EXPECT_NE(p.find("connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*"), std::string::npos);
    EXPECT_NE(p.find("worker-src 'self' blob:"), std::string::npos);
    // An empty directive would show up as a doubled semicolon where the pieces are joined.
    EXPECT_EQ(p.find(";;"), std::string::npos);
}

// The reverse of the case above: script-src exists and keeps its own source ahead of the added
// ones, while the absent style-src is created with 'self' and the nonce.
TEST(ServedPolicy, ExtendsAnExistingScriptSource) {
    std::string p = webview::served_content_policy("script-src 'wasm-unsafe-eval'", "n", {"sha256-X"});
    EXPECT_NE(p.find("script-src 'wasm-unsafe-eval' 'self' 'sha256-X'"), std::string::npos) << p;
    EXPECT_NE(p.find("style-src 'self' 'nonce-n'"), std::string::npos) << p;
}

// Each occurrence of the placeholder is replaced, but a style tag without a nonce doesn't gain one
// and a fixed nonce stays as written.
TEST(StyleNonce, FillsOnlyThePlaceholder) {
    struct Case {
        const char* html;
        const char* expected;
    } cases[] = {
        {"<style nonce=\"__TOVRIN_STYLE_NONCE__\">a{}</style>", "<style nonce=\"abc\">a{}</style>"},
        {"<head><style>a{}</style></head>", "<head><style>a{}</style></head>"},
        {"<style nonce=\"__TOVRIN_STYLE_NONCE__\"></style><style nonce=\"__TOVRIN_STYLE_NONCE__\"></style>",
         "<style nonce=\"abc\"></style><style nonce=\"abc\"></style>"},
        {"<style nonce=\"fixed\">a{}</style>", "<style nonce=\"fixed\">a{}</style>"},
        {"<styles>not a style</styles>", "<styles>not a style</styles>"},
        {"no style at all", "no style at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(webview::apply_style_nonce(c.html, "abc"), c.expected) << c.html;
}

TEST(StyleNonce, IsFreshForEveryResponse) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto n = webview::make_nonce();
        ASSERT_TRUE(n);
        // Twenty-four characters is what 16 bytes take in padded base64: six groups of four.
        EXPECT_EQ(n->size(), 24u);
        seen.insert(*n);
    }
    // The set drops duplicates, so a single repeated nonce would leave fewer than 20 entries.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(Brotli, RefusesDataThatIsNotBrotli) {
    EXPECT_FALSE(webview::brotli_decompress("definitely not brotli data"));
    // A valid stream that unpacks to nothing must give an empty string, not the failure result, so
    // the two stay distinguishable. The explicit length makes the view exactly one byte.
    auto empty = webview::brotli_decompress(std::string_view("\x06", 1));  // an empty brotli stream
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

TEST(Capability, GrantsTheBuiltInDefaultSetsOnly) {
    // The exact count makes any addition to or removal from the granted set fail here until this
    // number is changed on purpose.
    EXPECT_EQ(webview::allowed_builtin_operations().size(), 89u);
    struct Case {
        const char* name;
        webview::InvokeKind kind;
    } cases[] = {
        {"plugin:app|version", webview::InvokeKind::BuiltinAllowed},
        {"plugin:window|inner_size", webview::InvokeKind::BuiltinAllowed},
        {"plugin:window|internal_toggle_maximize", webview::InvokeKind::BuiltinAllowed},
        {"plugin:deep-link|get_current", webview::InvokeKind::BuiltinAllowed},
        {"plugin:window|set_size", webview::InvokeKind::BuiltinRefused},
        {"plugin:window|close", webview::InvokeKind::BuiltinRefused},
        {"plugin:window|set_title", webview::InvokeKind::BuiltinRefused},
        {"plugin:webview|clear_all_browsing_data", webview::InvokeKind::BuiltinRefused},
        {"plugin:opener|open_url", webview::InvokeKind::BuiltinRefused},
        {"plugin:notification|notify", webview::InvokeKind::BuiltinRefused},
        {"plugin:updater|check", webview::InvokeKind::BuiltinRefused},
        {"plugin:deep-link|register", webview::InvokeKind::BuiltinRefused},
        {"update_status", webview::InvokeKind::Command},
        {"no_such_command", webview::InvokeKind::Command},
    };
    // A name without the "plugin:" prefix is classed as a command even if no such command exists,
    // so Command says nothing about whether a handler will be found.
    for (const auto& c : cases) EXPECT_EQ(webview::classify_invoke(c.name), c.kind) << c.name;
}

TEST(BridgeKey, IsZ85) {
    // Eight bytes make two groups and so ten characters. The first group is 2253378159, whose
    // remainder modulo 85 is 24, the "o" that ends "Hello".
    EXPECT_EQ(webview::z85_encode({0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}), "HelloWorld");
    auto b = webview::AppBuilder::create();
    ASSERT_TRUE(b);
    // Twenty Z85 characters stand for four groups, or 16 bytes.
    EXPECT_EQ(b->bridge_key().size(), 20u);
}

}  // namespace
