// Loading the vault from the store and the snapshot line it gives the notes server.
#include "desktop/secrets/vault.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/secrets/memory_credential_store.h"

namespace desktop {
namespace {

const std::string kNs = "net.tovrin.desktop.staging";

// The text must be valid UTF-8, because the conversion result is dereferenced unchecked.
std::string text_blob(const std::string& text) {
    return *platform::utf8_to_utf16le(text);
}
// Three bytes, an odd length. The explicit count keeps the zero byte that would otherwise end the
// string.
const std::string kOddBlob("A\0B", 3);
// Has an even length, so it gets past a length check and fails only because D83D has no second
// half.
const std::string kLoneSurrogate("\x3D\xD8", 2);

// One store content and what loading it must give. Snapshot and messages are compared exactly, so
// the order of messages counts as well.
struct LoadCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> credentials;  // target, blob
    std::string snapshot;
    std::vector<std::string> messages;
};

TEST(LoadVault, TurnsTheNamespaceIntoASnapshot) {
    // Only device:keys and session:workos clear the complete flag when they aren't text; ai:x and
    // device:keys.prev just leave a message. In the skipping case, the target kNs + "x/ai:y" lacks
    // the slash right after the namespace, kNs + "/" leaves an empty name, and "vault:k1" lacks
    // "key_". None of these gets a message, not even "bad name" and "Ai:x" with their odd blobs,
    // because the name is checked before the text.
    const std::vector<LoadCase> cases = {
        {"nothing stored", {}, R"({"complete":true,"legacy":{},"secrets":{},"v":2})", {}},
        {"secrets in byte order of their names",
         {{kNs + "/session:workos", text_blob("s")}, {kNs + "/ai:provider1", text_blob("k")}},
         R"({"complete":true,"legacy":{},"secrets":{"ai:provider1":"k","session:workos":"s"},"v":2})",
         {}},
        {"device keys that aren't text",
         {{kNs + "/device:keys", kOddBlob}, {kNs + "/ai:x", text_blob("v")}},
         R"({"complete":false,"legacy":{},"secrets":{"ai:x":"v"},"v":2})",
         {"[secrets] device:keys isn't text; left as it is"}},
        {"a session with an unpaired surrogate",
         {{kNs + "/session:workos", kLoneSurrogate}},
         R"({"complete":false,"legacy":{},"secrets":{},"v":2})",
         {"[secrets] session:workos isn't text; left as it is"}},
        {"another secret that isn't text",
         {{kNs + "/ai:x", kOddBlob}, {kNs + "/device:keys.prev", kOddBlob}},
         R"({"complete":true,"legacy":{},"secrets":{},"v":2})",
         {"[secrets] ai:x isn't text; left as it is",
          "[secrets] device:keys.prev isn't text; left as it is"}},
        {"other namespaces and names skipped",
         {{"net.tovrin.desktop.production/ai:y", text_blob("p")},
          {kNs + "x/ai:y", text_blob("x")},
          {kNs + "/bad name", kOddBlob},
          {kNs + "/Ai:x", kOddBlob},
          {kNs + "/vault:k1", text_blob("v")},
          {kNs + "/", text_blob("v")},
          {kNs + "/vault:key_k1", text_blob("kept")}},
         R"({"complete":true,"legacy":{},"secrets":{"vault:key_k1":"kept"},"v":2})",
         {}},
        {"an empty blob is the empty text",
         {{kNs + "/plugin:sample/token", ""}},
         R"({"complete":true,"legacy":{},"secrets":{"plugin:sample/token":""},"v":2})",
         {}},
        {"texts escaped as JSON strings",
         {{kNs + "/device:keys", text_blob(R"({"device":"A","sign":"s\1"})")},
          {kNs + "/ai:x", text_blob("tab\there \"q\" back\\ nl\n cr\r \x01 é €")}},
         R"({"complete":true,"legacy":{},"secrets":{"ai:x":"tab\there \"q\" back\\ nl\n cr\r \u0001 é €",)"
         R"("device:keys":"{\"device\":\"A\",\"sign\":\"s\\1\"}"},"v":2})",
         {}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.label);
        MemoryCredentialStore store;
        // The user is the same for each credential, which shows that secret names are taken from
        // the target alone.
        for (const auto& [target, blob] : c.credentials) store.put_blob(target, "user", blob);
        const SecretVault vault = load_vault(store, kNs);
        EXPECT_EQ(vault.credential_namespace, kNs);
        EXPECT_EQ(build_snapshot(vault), c.snapshot);
        EXPECT_EQ(vault.messages, c.messages);
        // The load only reads: every credential is still there, byte for byte.
        for (const auto& [target, blob] : c.credentials) EXPECT_EQ(store.blob(target), blob);
    }
}

TEST(LoadVault, ARefusedListingLeavesAnEmptyIncompleteVault) {
    MemoryCredentialStore store;
    // A readable secret is in the store, so the empty vault below comes from the refused listing
    // and not from an empty store.
    store.put_blob(kNs + "/ai:x", "ai:x", text_blob("v"));
    store.fail(MemoryCredentialStore::Operation::enumerate, "CredEnumerateW failed (5)");
    const SecretVault vault = load_vault(store, kNs);
    EXPECT_FALSE(vault.complete);
    EXPECT_TRUE(vault.secrets.empty());
    EXPECT_EQ(vault.messages, std::vector<std::string>{
                                  "[secrets] couldn't list Credential Manager: CredEnumerateW failed (5)"});
    // Even a failed load gives a well-formed line; only the flag sets it apart from an empty
    // store.
    EXPECT_EQ(build_snapshot(vault), R"({"complete":false,"legacy":{},"secrets":{},"v":2})");
}

TEST(CredentialEntry, NamesTheTargetAndUser) {
    MemoryCredentialStore store;
    auto entry = credential_entry(store, kNs, "session:workos");
    ASSERT_TRUE(entry);
    // Spelled out instead of built from kNs, so a change to the target format shows up here.
    // Credentials already stored under the old format would no longer be found.
    EXPECT_EQ(entry->target(), "net.tovrin.desktop.staging/session:workos");
    EXPECT_EQ(entry->user(), "session:workos");
    ASSERT_TRUE(entry->set_password("tok"));
    // The entry and the loader must agree on the namespace, the slash and the name for this to be
    // found.
    EXPECT_EQ(load_vault(store, kNs).secrets.at("session:workos"), "tok");

    ASSERT_TRUE(delete_secret_credential(*entry));
    EXPECT_TRUE(delete_secret_credential(*entry)) << "a missing credential counts as deleted";
    // Nothing is stored any more, yet the delete fails: a refusal by the store is passed on,
    // unlike a missing credential.
    store.fail(MemoryCredentialStore::Operation::remove,
               "Platform secure storage failure: Windows error code 5");
    EXPECT_EQ(delete_secret_credential(*entry).error().message,
              "Platform secure storage failure: Windows error code 5");
}

TEST(WriteServerLine, WritesTheTextAndALineEndInOneWrite) {
    std::vector<std::string> writes;
    ServerInput input = [&](std::string_view bytes) -> platform::Result<void> {
        writes.emplace_back(bytes);
        return {};
    };
    ASSERT_TRUE(write_server_line(input, "{\"v\":2}"));
    // A single element proves that the line end goes out in the same write as the text.
    EXPECT_EQ(writes, std::vector<std::string>{"{\"v\":2}\n"});

    ServerInput broken = [](std::string_view) -> platform::Result<void> {
        return platform::fail("Broken pipe");
    };
    // The writer's error reaches the caller with its text unchanged.
    EXPECT_EQ(write_server_line(broken, "x").error().message, "Broken pipe");
}

}  // namespace
}  // namespace desktop
