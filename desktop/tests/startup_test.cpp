/*
 * Checks the small functions that prepare the program's start, by feeding them fixed input and
 * comparing whole results. Several tests walk a table of cases in which an empty or absent
 * expected value marks a case that must fail. Results are checked with ASSERT before they are
 * dereferenced, so a wrong outcome ends that test instead of reading a missing value. The checks
 * follow the data of a start: settings and identifier choose the channel, the channel chooses
 * where sign-in values come from, and those values end up in the environment of the notes server.
 */
#include <gtest/gtest.h>

#include "channel.h"
#include "desktop_config/generated_context.h"
#include "sidecar.h"

namespace {

using desktop::DesktopChannel;

// The settings and the identifier must agree: the staging key with the staging identifier gives
// Staging, neither gives Production, and one without the other is an error. The identifier is
// compared exactly, so the row with a trailing space counts as not staging and, having no staging
// key either, gives Production.
TEST(Channel, DecidedByTheStagingKeyAndIdentifierTogether) {
    nlohmann::json none = {{"deep-link", nlohmann::json::object()}};
    nlohmann::json with_key = {
        {"tovrin-staging", {{"cloudUrl", "https://relay.example"}, {"clientId", "c"}}}};
    struct Case {
        nlohmann::json settings;
        const char* identifier;
        std::optional<DesktopChannel> channel;
    } cases[] = {
        {none, "net.tovrin.desktop", DesktopChannel::Production},
        {with_key, "net.tovrin.desktop.staging", DesktopChannel::Staging},
        {with_key, "net.tovrin.desktop", std::nullopt},
        {none, "net.tovrin.desktop.staging", std::nullopt},
        {none, "net.tovrin.desktop.staging ", DesktopChannel::Production},
    };
    for (const auto& c : cases) {
        auto r = desktop::decide_channel(c.settings, c.identifier);
        if (c.channel) {
            ASSERT_TRUE(r) << c.identifier;
            EXPECT_EQ(*r, *c.channel);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "Desktop channel and credential namespace differ");
        }
    }
    // The production namespace is not the bare identifier, which would be a prefix of the staging
    // name. As they stand, neither name begins with the other.
    EXPECT_EQ(desktop::credential_namespace(DesktopChannel::Production), "net.tovrin.desktop.production");
    EXPECT_EQ(desktop::credential_namespace(DesktopChannel::Staging), "net.tovrin.desktop.staging");
}

TEST(SignIn, StagingRedirectAndErrors) {
    struct Case {
        nlohmann::json staging;
        // Empty when the case must succeed; only then are the redirect and cloud URL compared.
        std::string error;
        std::string redirect, cloud;
    } cases[] = {
        {{{"cloudUrl", "https://relay.example//"}, {"clientId", "c1"}},
         "",
         "https://relay.example/auth/done",
         "https://relay.example//"},
        {{{"cloudUrl", "https://relay.example"}, {"clientId", "c1"}},
         "",
         "https://relay.example/auth/done",
         "https://relay.example"},
        {{{"cloudUrl", 42}}, "Missing staging relay origin", "", ""},
        {{{"clientId", "c1"}}, "Missing staging relay origin", "", ""},
        {{{"cloudUrl", "https://relay.example"}}, "Missing staging client ID", "", ""},
        {{{"cloudUrl", "https://relay.example"}, {"clientId", nullptr}}, "Missing staging client ID", "", ""},
        {"not an object", "Missing staging relay origin", "", ""},
    };
    for (const auto& c : cases) {
        // The two empty strings stand where production passes its built-in configuration and relay
        // origin; staging has to manage without them.
        auto r = desktop::read_sign_in(DesktopChannel::Staging, {{"tovrin-staging", c.staging}}, "", "");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.staging.dump();
            EXPECT_EQ(r->redirect, c.redirect);
            EXPECT_EQ(r->cloud_url, c.cloud);
            EXPECT_EQ(r->client_id, "c1");
        } else {
            ASSERT_FALSE(r) << c.staging.dump();
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

// Production reads the client and callback from JSON text, here with CRLF line ends, and takes the
// callback as written instead of deriving it from the relay origin.
TEST(SignIn, ProductionFromTheBuiltInConfiguration) {
    const char* good =
        "{\r\n\"clientId\": \"client_1\",\r\n\"issuer\": \"i\",\r\n\"authkitOrigin\": \"a\",\r\n"
        "\"redirectUri\": \"https://maker.example/auth/done\"\r\n}";
    auto r =
        desktop::read_sign_in(DesktopChannel::Production, nlohmann::json::object(), good, "https://relay");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->client_id, "client_1");
    EXPECT_EQ(r->redirect, "https://maker.example/auth/done");
    EXPECT_EQ(r->cloud_url, "https://relay");
    // Each failing text lacks just one usable value, so the message shows which check refused it.
    // A callback of 1 is not a string and counts as missing.
    auto no_client = desktop::read_sign_in(DesktopChannel::Production, {}, R"({"redirectUri":"x"})", "");
    ASSERT_FALSE(no_client);
    EXPECT_EQ(no_client.error().message, "Missing production WorkOS client");
    auto no_callback =
        desktop::read_sign_in(DesktopChannel::Production, {}, R"({"clientId":"x","redirectUri":1})", "");
    ASSERT_FALSE(no_callback);
    EXPECT_EQ(no_callback.error().message, "Missing production WorkOS callback");
    // The configuration built into the program has to pass the same reader, or a production build
    // could not sign in.
    EXPECT_TRUE(desktop::read_sign_in(DesktopChannel::Production, {}, desktop::kProductionSignInConfig,
                                      desktop::kProductionRelayOrigin));
}

TEST(StripVerbatimPrefix, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\\\\?\\C:\\Users\\me\\AppData", "C:\\Users\\me\\AppData"},
        {"\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share"},
        {"\\\\?\\UN", "UN"},
        {"\\\\?\\", ""},
        {"\\\\?", "\\\\?"},
        {"C:\\plain", "C:\\plain"},
        {"/home/me/.local/share", "/home/me/.local/share"},
        {std::string("\\\\?\\C:\\\xff", 8), std::string("\\\\?\\C:\\\xff", 8)},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::strip_verbatim_prefix(c.in), c.out) << c.in;
}

// The script is compared as exact text, so key order and the lack of spaces count.
TEST(HostInfo, ScriptSetsBaseAndTokenInSortedOrder) {
    EXPECT_EQ(desktop::host_info_script("http://127.0.0.1:8080", "ab12"),
              R"(window.__TOVRIN__ = {"base":"http://127.0.0.1:8080","token":"ab12"};)");
    EXPECT_EQ(desktop::start_error_text("boom"), "Tovrin couldn't start its notes server.\n\nboom");
}

// 64 hexadecimal digits carry 256 bits.
TEST(AppToken, Is64LowercaseHexAndFreshEachTime) {
    auto a = desktop::make_app_token(), b = desktop::make_app_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

TEST(SidecarEnvironment, ThirteenVariablesInOrder) {
    // The fields are filled by position, so reordering either struct changes what these values
    // mean. "/l", "ns", the node program and the server script show up in none of the expected
    // variables.
    desktop::SidecarStart s{"/c", "/l", "ns", "https://r/auth/done", "cid", "https://cloud"};
    desktop::SidecarPaths p{"/p/tovrin-node", "/p/server/index.mjs", "/p/tovrin-plugin-runner", "/p/rt.wasm"};
    auto env = desktop::sidecar_environment(s, p, "tok");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"K3LTO_DATA", "/c/data"},
        {"K3LTO_DB", "/c/data/k3lto.db"},
        {"K3LTO_FILES", "/c/data/files"},
        {"K3LTO_DESKTOP", "1"},
        {"K3LTO_PORT", "0"},
        {"K3LTO_APP_TOKEN", "tok"},
        {"K3LTO_SECRET_BROKER", "stdio"},
        {"K3LTO_AUTH_REDIRECT", "https://r/auth/done"},
        {"K3LTO_WORKOS_CLIENT_ID", "cid"},
        {"K3LTO_CLOUD_URL", "https://cloud"},
        {"TOVRIN_PLUGIN_RUNNER_BIN", "/p/tovrin-plugin-runner"},
        {"TOVRIN_PLUGIN_RUNTIME", "/p/rt.wasm"},
        {"NODE_ENV", "production"},
    };
    // Comparing the vectors checks count, order and values together, so an added variable must be
    // entered here too.
    EXPECT_EQ(env, expected);
}

TEST(GeneratedContext, IdentityVersionAndSettings) {
    auto g = desktop::config::generate_context();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->context.product_name, "Tovrin");
    EXPECT_EQ(g->context.identifier, "net.tovrin.desktop");
    EXPECT_EQ(g->version.major, 0u);
    EXPECT_EQ(g->version.minor, 1u);
    EXPECT_EQ(g->version.patch, 17u);
    EXPECT_EQ(g->context.component_settings["deep-link"]["desktop"]["schemes"], nlohmann::json({"tovrin"}));
    EXPECT_EQ(g->context.component_settings["updater"]["windows"]["installMode"], "passive");
    // Without this key, the identifier above is one that decide_channel accepts as Production.
    EXPECT_FALSE(g->context.component_settings.contains("tovrin-staging"));
    ASSERT_NE(g->context.assets, nullptr);
    EXPECT_TRUE(g->context.assets->files.contains("/index.html"));
    // The windows' icon is the program's own, read from its embedded icon group at the window icon size.
    ASSERT_TRUE(g->context.default_icon);
    EXPECT_EQ(g->context.default_icon->width, 32u);
    EXPECT_EQ(g->context.default_icon->height, 32u);
    // In turn: too few parts, a leading zero, an empty pre-release, letters for numbers, and a
    // fourth part.
    for (const char* bad : {"0.1", "0.01.17", "0.1.17-", "a.b.c", "0.1.17.0"})
        EXPECT_FALSE(desktop::config::parse_semver(bad)) << bad;
}

}  // namespace
