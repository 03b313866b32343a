/*
 * Covers three separate parts of updating: ordering semantic versions, rejecting unusable public
 * keys, and wording a failed download. The expected messages are compared as whole strings, so any
 * change to their text, even to the backquotes, has to be made here too.
 */
#include <gtest/gtest.h>

#include "webview/updater.h"

namespace {

// Numeric identifiers compare as numbers, so beta.2 ranks below beta.11 although text order would
// reverse them. They also rank below words, and a prerelease ranks below its release.
TEST(SemanticVersion, PrecedenceFollowsTheRules) {
    // Each version ranks below the next.
    const char* ordered[] = {"0.1.16",     "0.1.17-0",       "0.1.17-alpha", "0.1.17-alpha.1", "0.1.17-alpha.beta",
                             "0.1.17-beta", "0.1.17-beta.2", "0.1.17-beta.11", "0.1.17-rc.1",   "0.1.17",
                             "0.1.18",     "0.2.0",          "1.0.0",          "10.0.0"};
    // Comparing neighbours in both directions also catches a comparison that isn't antisymmetric.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = webview::parse_semantic_version(ordered[i]);
        auto b = webview::parse_semantic_version(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
        EXPECT_LT(webview::compare_precedence(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(webview::compare_precedence(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata has no effect on precedence, so these two rank as equal.
    EXPECT_EQ(webview::compare_precedence(*webview::parse_semantic_version("1.2.3+build.9"),
                                          *webview::parse_semantic_version("1.2.3")),
              0);
    for (const char* bad : {"", "1", "1.2", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
                            "1.2.3.4", "1.2.x", " 1.2.3", "-1.2.3"})
        EXPECT_FALSE(webview::parse_semantic_version(bad)) << bad;
}

// Each input gets one stage further than the last: nothing configured, text that isn't base64,
// then base64 whose key line "RWQ=" holds just two bytes.
TEST(UpdateKey, RefusesWhatIsNotAMinisignKey) {
    EXPECT_EQ(webview::parse_update_key("").error().message, "no update public key is configured");
    EXPECT_EQ(webview::parse_update_key("not base64!").error().message, "the update public key is not base64 text");
    // base64 of "untrusted comment: x\nRWQ=\n": a key line of the wrong length
    EXPECT_EQ(webview::parse_update_key("dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo=").error().message,
              "the update public key is not a minisign Ed25519 key");
}

TEST(DownloadStatus, NamesTheStatusAndItsReason) {
    EXPECT_EQ(webview::download_status_message(404), "`Download request failed with status: 404 Not Found`");
    EXPECT_EQ(webview::download_status_message(503), "`Download request failed with status: 503 Service Unavailable`");
    // 599 has no standard reason phrase, so a fixed placeholder takes its place.
    EXPECT_EQ(webview::download_status_message(599), "`Download request failed with status: 599 <unknown status code>`");
}

}  // namespace
