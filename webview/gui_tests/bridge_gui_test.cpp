// The real WebKitGTK window (run under Xvfb): app protocol, content policy, init script order and command
// bridge.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "platform/crypto.h"
#include "platform/json.h"
#include "webview/app.h"

namespace {

std::string brotli(const std::string& text) {
    // On input `size` is the buffer's capacity; the encoder overwrites it with the length it
    // wrote, which the resize then cuts the string to.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Kept apart from the page because its digest must cover exactly the bytes between the script
// tags; one extra space there would change the SHA-256 and block the script.
const std::string kListedInline = "window.__listedInline = true;";

// Pairs each permitted inline element with a forbidden one, so the module can observe both
// outcomes of the policy in a single load.
const std::string kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<style nonce="__TOVRIN_STYLE_NONCE__">body{background-color:rgb(1, 2, 3)}</style>
<style>body{color:rgb(9, 9, 9)}</style>
<script>)" + kListedInline +
                          R"(</script>
<script>window.__unlistedInline = true;</script>
<script type="module" src="/assets/app.js"></script>
</head><body><p id="t">x</p></body></html>)";

// `settle` turns a rejection into an `err` value, so one refused call does not abort the module
// before it reports. The top-level awaits need a module script, which also runs only after the
// body is parsed.
const std::string kModule = R"JS(
const shell = window.__TOVRIN_SHELL__;
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
const results = {
  hostSeenByPage: window.__hostSeenFirst === true,
  host: window.__TOVRIN__ ?? null,
  listedInline: window.__listedInline === true,
  unlistedInline: window.__unlistedInline === true,
  background: getComputedStyle(document.body).backgroundColor,
  color: getComputedStyle(document.body).color,
  unknown: await settle(shell.invoke("no_such_command", {})),
  refused: await settle(shell.invoke("plugin:window|set_size", { width: 10, height: 10 })),
  version: await settle(shell.invoke("plugin:app|version")),
  title: await settle(shell.invoke("plugin:window|title")),
  echo: await settle(shell.invoke("echo", { x: [1, "two"] })),
  later: await settle(shell.invoke("later", {})),
  dropped: await settle(shell.invoke("dropped", {})),
  both: await Promise.all([settle(shell.invoke("later", {})), settle(shell.invoke("echo", { y: 1 }))]),
  frozen: (() => { try { window.__TOVRIN_SHELL__ = null; } catch (_) {} return window.__TOVRIN_SHELL__ === shell; })(),
  fallback: await (await fetch("/no/such/module.js")).text(),
};
shell.invoke("report", results);
)JS";

TEST(WebviewWindow, ServesThePageUnderItsPolicyAndAnswersTheBridge) {
    webview::AssetTable table;
    // The table stores string views, not copies, so the compressed bytes must outlive it and the
    // app that serves from it.
    static const std::string page = brotli(kPage), module = brotli(kModule);
    table.files.emplace("/index.html", page);
    table.files.emplace("/assets/app.js", module);
    table.page_script_digests["/index.html"] = {
        "sha256-" +
        platform::crypto::base64_encode(platform::crypto::sha256(platform::crypto::bytes_of(kListedInline)))};

    webview::Context ctx;
    ctx.product_name = "Bridge test";
    ctx.version = "1.2.3";
    ctx.identifier = "net.tovrin.webview-gui-test";
    // Once style-src carries a nonce, browsers ignore 'unsafe-inline', which is why the style
    // element without one is expected to fail.
    ctx.content_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'";
    ctx.assets = &table;

    nlohmann::json report;
    auto builder = webview::AppBuilder::create();
    ASSERT_TRUE(builder);
    builder->url_opener().notification();
    std::vector<std::jthread> workers;
    builder->command_handler([&](webview::App& app, const webview::Invocation& call, const webview::Resolver& r) {
        if (call.name == "echo") {
            r.resolve(call.args);
        } else if (call.name == "later") {
            // Answered from another thread while the UI thread goes on.
            workers.emplace_back([r] {
                // The delay lets the echo call sent alongside this one be answered first, so
                // `both` checks that each answer reaches its own promise.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                r.resolve("late");
            });
        } else if (call.name == "dropped") {
            // The thread only holds a copy of the resolver; when the last copy goes, the call is
            // rejected.
            workers.emplace_back([r] {});
        } else if (call.name == "report") {
            // Stored before the exit, because the checks read it as soon as the loop returns.
            report = call.args;
            r.resolve(nullptr);
            app.exit(0);
        } else {
            return false;
        }
        // True means the name is known, not that an answer was given: "dropped" also gets here.
        return true;
    });
    builder->setup([](webview::App& app) -> platform::Result<void> {
        webview::WindowOptions o;
        o.label = "main";
        o.title = "Bridge test";
        o.width = 640;
        o.height = 480;
        // The script count is zero only if this runs before the parser has added the page's first
        // script element.
        o.init_script = R"(window.__TOVRIN__ = {"base":"http://127.0.0.1:1","token":"t"};)"
                        R"(window.__hostSeenFirst = document.scripts.length === 0;)";
        auto w = app.build_window(o);
        if (!w) return std::unexpected(w.error());
        return {};
    });
    auto app = builder->build(ctx);
    ASSERT_TRUE(app) << app.error().message;
    // WebKit's first start takes long on a loaded machine: give the page time before calling it lost.
    g_timeout_add_seconds(
        90,
        +[](gpointer a) -> gboolean {
            // A nonzero code makes a silent page fail the test instead of hanging it.
            static_cast<webview::App*>(a)->exit(2);
            return G_SOURCE_REMOVE;
        },
        app->get());
    int code = (*app)->run([](webview::App&, const webview::RunEvent&) {});
    // Stops here because `get<bool>()` on an empty report would throw.
    ASSERT_EQ(code, 0) << "the page never reported";

    EXPECT_TRUE(report["hostSeenByPage"].get<bool>());
    EXPECT_EQ(report["host"], (nlohmann::json{{"base", "http://127.0.0.1:1"}, {"token", "t"}}));
    EXPECT_TRUE(report["listedInline"].get<bool>())
        << "an inline script whose digest the build recorded runs";
    EXPECT_FALSE(report["unlistedInline"].get<bool>())
        << "an inline script without a recorded digest is blocked";
    EXPECT_EQ(report["background"], "rgb(1, 2, 3)") << "the style element with the nonce applies";
    EXPECT_NE(report["color"], "rgb(9, 9, 9)") << "a style element without the nonce is blocked";
    EXPECT_EQ(report["unknown"], (nlohmann::json{{"err", "Command no_such_command not found"}}));
    // Asserted first, since reading a missing `err` as a string would throw.
    ASSERT_TRUE(report["refused"].contains("err"));
    EXPECT_NE(report["refused"]["err"].get<std::string>().find("not allowed"), std::string::npos);
    EXPECT_EQ(report["version"], (nlohmann::json{{"ok", "1.2.3"}}));
    EXPECT_EQ(report["title"], (nlohmann::json{{"ok", "Bridge test"}}));
    // In braces, pairs led by a string become an object, while {1, "two"} becomes an array: {"ok":
    // {"x": [1, "two"]}}.
    EXPECT_EQ(report["echo"], (nlohmann::json{{"ok", {{"x", {1, "two"}}}}}));
    EXPECT_EQ(report["later"], (nlohmann::json{{"ok", "late"}}));
    EXPECT_EQ(report["dropped"], (nlohmann::json{{"err", "the command ended without an answer"}}));
    EXPECT_EQ(report["both"], (nlohmann::json::array({{{"ok", "late"}}, {{"ok", {{"y", 1}}}}})));
    // Module code is strict, so a refused assignment throws; the page catches that and compares
    // identity.
    EXPECT_TRUE(report["frozen"].get<bool>());
    // "/no/such/module.js" matches neither as it is, nor with ".html" or "/index.html" appended,
    // so "/index.html" is served.
    EXPECT_NE(report["fallback"].get<std::string>().find("<!doctype html>"), std::string::npos)
        << "a file the table lacks is answered with the page";
}

}  // namespace
