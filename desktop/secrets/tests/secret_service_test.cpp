// The vault and the broker on the real Secret Service. Run only through with-private-keyring.sh, which
// starts a private, unlocked gnome-keyring; run any other way these tests skip themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop/secrets/broker.h"
#include "desktop/secrets/vault.h"
#include "platform/credential_store.h"

namespace desktop {
namespace {

const std::string kNs = std::string(kStagingCredentialNamespace);

// Only the exact value "1" counts; an unset variable or another value makes the tests skip.
bool in_private_keyring() {
    const char* flag = std::getenv("TOVRIN_PRIVATE_KEYRING");
    return flag && std::string(flag) == "1";
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body or SetUp, before the store is touched. Inside a helper it would only leave the helper.
#define REQUIRE_PRIVATE_KEYRING()                                                                   \
    if (!in_private_keyring())                                                                      \
    GTEST_SKIP() << "run through with-private-keyring.sh: these tests never use the session's own " \
                    "keyring"

// Gives each test a real store with both namespaces emptied, an empty vault, and sinks that record
// what the broker sends to the server and to the log. There is no clean-up afterwards, so the last
// test's credentials stay in the keyring until something wipes them.
class SecretService : public ::testing::Test {
  protected:
    // When this skips, the test body doesn't run, so the null store is never used. Production is
    // wiped as well because one test writes a credential there.
    void SetUp() override {
        REQUIRE_PRIVATE_KEYRING();
        store = platform::make_system_credential_store();
        wipe(kNs);
        wipe(std::string(kProductionCredentialNamespace));
    }
    // A failed assertion here returns from this helper only; SetUp goes on with its next line,
    // though the test is already marked as failed.
    void wipe(const std::string& ns) {
        auto listed = store->enumerate(ns);
        ASSERT_TRUE(listed) << listed.error().message;
        for (const auto& c : *listed) ASSERT_TRUE(store->remove(c.target));
    }
    // Requests in one test act on the same vault and store, so their effects add up and their
    // order matters.
    void handle(const std::string& request) {
        handle_broker_request(request, vault, *store, kNs, input, log);
    }

    std::unique_ptr<platform::CredentialBackend> store;
    SecretVault vault;
    std::vector<std::string> lines;
    std::vector<std::string> entries;
    // Copies the bytes, because the view is only lent for the call. One element of lines is one
    // write, which lets tests check how output is split.
    ServerInput input = [this](std::string_view bytes) -> platform::Result<void> {
        lines.emplace_back(bytes);
        return {};
    };
    LogSink log = [this](std::string_view entry) { entries.emplace_back(entry); };
};

TEST_F(SecretService, KeepsTextAsUtf16AndReadsItBack) {
    auto entry = credential_entry(*store, kNs, "ai:provider1");
    ASSERT_TRUE(entry);
    auto missing = entry->get_password();
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(missing->has_value());

    const std::string text = "sk-é€\xF0\x9F\x98\x80 \"quoted\"\n";
    ASSERT_TRUE(entry->set_password(text));
    auto raw = store->read(entry->target());
    // Checks both layers, the read and the presence of a blob, before the double dereference
    // below.
    ASSERT_TRUE(raw && *raw);
    EXPECT_EQ(**raw, *platform::utf8_to_utf16le(text));
    EXPECT_EQ(entry->get_password().value(), text);

    // Writing again replaces the one credential of the target.
    ASSERT_TRUE(entry->set_password(""));
    EXPECT_EQ(entry->get_password().value(), "");
    auto listed = platform::list_credentials(*store, kNs + "/");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].target, kNs + "/ai:provider1");
    EXPECT_EQ((*listed)[0].text, "");

    // A credential of the same target kept under another user name gives way too.
    ASSERT_TRUE(store->write(entry->target(), "someone else", *platform::utf8_to_utf16le("theirs")));
    ASSERT_TRUE(entry->set_password("ours"));
    listed = platform::list_credentials(*store, kNs + "/");
    ASSERT_TRUE(listed);
    // The write under "someone else" had the same target, so a single remaining entry shows that
    // set_password replaces by target and not by target and user together.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].text, "ours");

    // delete_secret_credential counts a missing credential as success, while delete_credential
    // still tells the difference by returning false.
    ASSERT_TRUE(delete_secret_credential(*entry));
    EXPECT_FALSE(entry->get_password().value().has_value());
    EXPECT_TRUE(delete_secret_credential(*entry)) << "deleting a missing credential is no failure";
    EXPECT_EQ(entry->delete_credential().value(), false);
}

TEST_F(SecretService, LoadsTheNamespaceWithItsMessages) {
    ASSERT_TRUE(store->write(kNs + "/session:workos", "session:workos", *platform::utf8_to_utf16le("tok")));
    // Three bytes can't be whole UTF-16 units, so this secret is reported and left out, yet the
    // vault stays complete because ai:x is not a reserved name.
    ASSERT_TRUE(store->write(kNs + "/ai:x", "ai:x", std::string("odd", 3)));
    ASSERT_TRUE(store->write(kNs + "/plugin:p/empty", "plugin:p/empty", ""));
    // The space makes the name invalid, so the credential is passed over without a message.
    ASSERT_TRUE(store->write(kNs + "/bad name", "bad name", *platform::utf8_to_utf16le("skipped")));
    ASSERT_TRUE(store->write(std::string(kProductionCredentialNamespace) + "/ai:y", "ai:y",
                             *platform::utf8_to_utf16le("other channel")));
    SecretVault loaded = load_vault(*store, kNs);
    EXPECT_EQ(
        build_snapshot(loaded),
        R"({"complete":true,"legacy":{},"secrets":{"plugin:p/empty":"","session:workos":"tok"},"v":2})");
    EXPECT_EQ(loaded.messages, std::vector<std::string>{"[secrets] ai:x isn't text; left as it is"});

    // A high surrogate alone has an even length but is still not text. Since device:keys is
    // reserved, this one makes the vault incomplete.
    ASSERT_TRUE(store->write(kNs + "/device:keys", "device:keys", std::string("\x3D\xD8", 2)));
    loaded = load_vault(*store, kNs);
    EXPECT_FALSE(loaded.complete);
    EXPECT_EQ(loaded.messages, (std::vector<std::string>{"[secrets] ai:x isn't text; left as it is",
                                                         "[secrets] device:keys isn't text; left as it is"}));
    // Loading never changes the store.
    EXPECT_EQ(store->read(kNs + "/device:keys").value(), std::string("\x3D\xD8", 2));
}

TEST_F(SecretService, BrokerStoresGuardsAndReloads) {
    vault = load_vault(*store, kNs);
    ASSERT_TRUE(vault.complete);
    const std::string secret = "sk-live-4d2b8e";
    handle(R"({"set":{"ns":"ai","id":"provider1","value":")" + secret + "\"}}");
    // The three device writes go together: A's keys are stored, other keys for the same device A
    // are refused, and keys for device B take over while A's value moves to device:keys.prev.
    handle(
        R"({"set":{"ns":"device","id":"keys","value":"{\"device\":\"A\",\"sign\":\"s1\",\"kem\":\"k1\"}"}})");
    handle(
        R"({"set":{"ns":"device","id":"keys","value":"{\"device\":\"A\",\"sign\":\"s2\",\"kem\":\"k1\"}"}})");
    handle(
        R"({"set":{"ns":"device","id":"keys","value":"{\"device\":\"B\",\"sign\":\"s3\",\"kem\":\"k3\"}"}})");
    // The value is 14 + 1300 = 1314 characters, or 2628 bytes as UTF-16, which is over the limit
    // of 2560.
    handle(R"({"set":{"ns":"ai","id":"long","value":")" + secret + std::string(1300, 'x') + "\"}}");
    handle(R"({"delete":{"ns":"ai","id":"never-stored"}})");
    handle(R"({"reload":true})");

    const std::string second_device =
        "not replaced: this device already has keys of its own, and other keys for it would make it a second "
        "device";
    const std::string over =
        "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
    // Seven requests give three lines: the two refusals and the reloaded snapshot. Successful sets
    // and the delete of a missing secret write nothing.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  broker_failure_line({second_device, "keys", "device"}) + "\n",
                  broker_failure_line({over, "long", "ai"}) + "\n",
                  R"({"complete":true,"legacy":{},"secrets":{"ai:provider1":")" + secret +
                      R"(","device:keys":"{\"device\":\"B\",\"sign\":\"s3\",\"kem\":\"k3\"}",)"
                      R"("device:keys.prev":"{\"device\":\"A\",\"sign\":\"s1\",\"kem\":\"k1\"}"},"v":2})"
                      "\n"}));
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "[secrets] couldn't keep device:keys in Credential Manager: " + second_device,
                           "[secrets] couldn't keep ai:long in Credential Manager: " + over}));
    // The refused long value begins with this secret, so an entry that quoted the value would be
    // caught here.
    for (const std::string& entry : entries) EXPECT_EQ(entry.find(secret), std::string::npos);

    handle(R"({"delete":{"ns":"ai","id":"provider1"}})");
    handle(R"({"reload":false})");
    // The earlier reload's snapshot still holds the secret, so this passes only if the last
    // request wrote a new line after the delete.
    EXPECT_EQ(lines.back().find(secret), std::string::npos);
    EXPECT_EQ(store->read(kNs + "/ai:provider1").value(), std::nullopt);
}

// Two processes in a row: what the first stores, the second finds.
TEST(SecretServiceRestart, Writes) {
    // Doesn't use the SecretService fixture, whose SetUp would wipe the stored value. No such test
    // may run between this one and the read that follows.
    REQUIRE_PRIVATE_KEYRING();
    auto store = platform::make_system_credential_store();
    SecretVault vault = load_vault(*store, kNs);
    std::vector<std::string> lines;
    ServerInput input = [&](std::string_view bytes) -> platform::Result<void> {
        lines.emplace_back(bytes);
        return {};
    };
    handle_broker_request(R"({"set":{"ns":"ai","id":"restart","value":"kept across runs"}})", vault, *store,
                          kNs, input, nullptr);
    // A refused set would have sent a failure line, so silence means the value was stored.
    EXPECT_TRUE(lines.empty());
}

TEST(SecretServiceRestart, ReadsBackAfterARestart) {
    REQUIRE_PRIVATE_KEYRING();
    auto store = platform::make_system_credential_store();
    SecretVault vault = load_vault(*store, kNs);
    ASSERT_TRUE(vault.complete);
    EXPECT_EQ(vault.secrets.at("ai:restart"), "kept across runs");
}

// Needs the flag set but a Secret Service that can't be reached, so it can't share an environment
// with the tests above that need a working store.
TEST(SecretServiceUnreachable, ReportsThatTheStoreCannotBeReached) {
    REQUIRE_PRIVATE_KEYRING();
    auto store = platform::make_system_credential_store();
    auto entry = credential_entry(*store, kNs, "ai:x");
    // Opening an entry succeeds even now; the failure only shows with the first write or read.
    ASSERT_TRUE(entry);
    auto wrote = entry->set_password("v");
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(wrote.error().message.starts_with("Couldn't access platform secure storage: "))
        << wrote.error().message;
    auto read = entry->get_password();
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("Couldn't access platform secure storage: "))
        << read.error().message;

    SecretVault loaded = load_vault(*store, kNs);
    EXPECT_FALSE(loaded.complete);
    ASSERT_EQ(loaded.messages.size(), 1u);
    EXPECT_TRUE(loaded.messages[0].starts_with("[secrets] couldn't list Credential Manager: "))
        << loaded.messages[0];
    EXPECT_EQ(build_snapshot(loaded), R"({"complete":false,"legacy":{},"secrets":{},"v":2})");
}

}  // namespace
}  // namespace desktop
