// The secret broker against the in-memory store: every kind of request, its answer on the server's
// standard input, its entries in server.log and what it leaves in the store.
#include "desktop/secrets/broker.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/secrets/memory_credential_store.h"

namespace desktop {
namespace {

const std::string kNs = "net.tovrin.desktop.production";
// The tests compare whole failure lines and log entries, so this text and the next must match the
// broker's wording byte for byte.
const std::string kNotKept =
    "not kept: Tovrin couldn't read all of this device's secrets when it started, so it writes none until it "
    "can";
const std::string kSecondDevice =
    "not replaced: this device already has keys of its own, and other keys for it would make it a second "
    "device";

std::string target(const std::string& name) {
    return kNs + "/" + name;
}

// Connects the broker to a store, a vault and two recording sinks. Nothing is loaded
// automatically: a test fills the store, calls load() and then handle(), and changes made to the
// store afterwards stay unknown to the vault until a reload request or another load().
class Broker : public ::testing::Test {
  protected:
    void put(const std::string& name, const std::string& text) {
        // Text is kept as UTF-16LE, the form in which the broker's own writes are read back by
        // stored(). The conversion is dereferenced directly, so `text` must be valid UTF-8. Tests
        // that need a blob that isn't text call store.put_blob themselves.
        store.put_blob(target(name), name, *platform::utf8_to_utf16le(text));
    }
    // The stored text of `name`, or nothing.
    std::optional<std::string> stored(const std::string& name) {
        std::optional<std::string> blob = store.blob(target(name));
        if (!blob) return std::nullopt;
        return platform::utf16le_to_utf8(*blob);
    }
    void load() { vault = load_vault(store, kNs); }
    void handle(const std::string& request) { handle_broker_request(request, vault, store, kNs, input, log); }
    // Taking empties the list, so each check sees only what arrived since the one before; the same
    // goes for take_log().
    std::vector<std::string> take_lines() { return std::exchange(lines, {}); }
    std::vector<std::string> take_log() { return std::exchange(entries, {}); }

    MemoryCredentialStore store;
    SecretVault vault;
    std::vector<std::string> lines;
    std::vector<std::string> entries;
    bool input_broken = false;
    // Each call adds one element. An expected element that ends in "\n" therefore also shows that
    // a line and its end arrived in a single write.
    ServerInput input = [this](std::string_view bytes) -> platform::Result<void> {
        if (input_broken) return platform::fail("Broken pipe");
        lines.emplace_back(bytes);
        return {};
    };
    LogSink log = [this](std::string_view entry) { entries.emplace_back(entry); };
};

// Expected lines come from the broker's own formatter, which alone would hide a mistake in it.
// Some rows of the request table spell the JSON out literally to pin the format.
std::string failed_line(const std::string& error, const std::string& id, const std::string& ns) {
    return broker_failure_line({error, id, ns}) + "\n";
}

// One row: a request sent to a store that holds only ai:old with the text "o", and everything it
// may cause.
struct RequestCase {
    const char* request;
    std::vector<std::string> answers;                         // lines on the server's standard input
    std::vector<std::string> log;                             // entries in server.log
    std::map<std::string, std::optional<std::string>> after;  // name -> stored text (nothing = absent)
};

// A kind is chosen by the presence of its member and not by its value, so false and null still ask
// for a reload. When several are present, reload goes before set and set before delete: the row
// with both "set" and "delete" stores ai:x and leaves ai:old alone.
TEST_F(Broker, AnswersEachKindOfRequest) {
    const std::string kSnapshot = R"({"complete":true,"legacy":{},"secrets":{"ai:old":"o"},"v":2})"
                                  "\n";
    // A namespace or id that is missing or not a string becomes the empty text, so the name is
    // checked as ":x" or ":" and refused. An empty value is still a value and is stored, while a
    // missing or numeric one gives "no value". Deleting an absent credential gets no answer, just
    // like a successful delete.
    const std::vector<RequestCase> cases = {
        {R"({"reload":false})", {kSnapshot}, {}, {}},
        {R"({"reload":null,"set":{"ns":"ai","id":"x","value":"v"}})",
         {kSnapshot},
         {},
         {{"ai:x", std::nullopt}}},
        {R"({"set":{"ns":"ai","id":"x","value":"v"},"delete":{"ns":"ai","id":"old"}})",
         {},
         {},
         {{"ai:x", "v"}, {"ai:old", "o"}}},
        {R"({"delete":{"ns":"ai","id":"old"}})", {}, {}, {{"ai:old", std::nullopt}}},
        {R"({"delete":{"ns":"ai","id":"gone"}})", {}, {}, {{"ai:old", "o"}}},
        {R"({"set":{"ns":"ai","id":"x"}})",
         {failed_line("no value", "x", "ai")},
         {"[secrets] couldn't keep ai:x in Credential Manager: no value"},
         {{"ai:x", std::nullopt}}},
        {R"({"set":{"ns":"ai","id":"x","value":5}})",
         {R"({"failed":{"error":"no value","id":"x","ns":"ai"}})"
          "\n"},
         {"[secrets] couldn't keep ai:x in Credential Manager: no value"},
         {{"ai:x", std::nullopt}}},
        {R"({"set":{"id":"x","value":"v"}})",
         {R"({"failed":{"error":"not a secret's name: :x","id":"x","ns":""}})"
          "\n"},
         {"[secrets] couldn't keep :x in Credential Manager: not a secret's name: :x"},
         {}},
        {R"({"set":{"ns":"vault","id":"k1","value":"v"}})",
         {failed_line("not a secret's name: vault:k1", "k1", "vault")},
         {"[secrets] couldn't keep vault:k1 in Credential Manager: not a secret's name: vault:k1"},
         {{"vault:k1", std::nullopt}}},
        {R"({"set":{"ns":"vault","id":"key_k1","value":"v"}})", {}, {}, {{"vault:key_k1", "v"}}},
        {R"({"delete":"ai:old"})",
         {failed_line("not a secret's name: :", "", "")},
         {"[secrets] couldn't keep : in Credential Manager: not a secret's name: :"},
         {{"ai:old", "o"}}},
        {R"({"set":{"ns":7,"id":["x"],"value":"v"}})",
         {failed_line("not a secret's name: :", "", "")},
         {"[secrets] couldn't keep : in Credential Manager: not a secret's name: :"},
         {}},
        {R"({"set":{"ns":"ai","id":"empty","value":""}})", {}, {}, {{"ai:empty", ""}}},
        {R"({"set":{"ns":"ai","id":"uni","value":"é€\uD83D\uDE00\n\"q\""}})",
         {},
         {},
         {{"ai:uni", "é€\xF0\x9F\x98\x80\n\"q\""}}},
        // Not JSON, or of no kind: no answer and no log entry.
        {"not json", {}, {}, {}},
        {"", {}, {}, {}},
        {"{}", {}, {}, {}},
        {R"(["reload"])", {}, {}, {}},
        {R"({"Reload":true,"sets":{}})", {}, {}, {}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.request);
        // Every row starts from a fresh store and a fresh load, so a secret kept by one row can't
        // show up in the snapshot of a later one.
        store = MemoryCredentialStore();
        put("ai:old", "o");
        load();
        handle(c.request);
        EXPECT_EQ(take_lines(), c.answers);
        EXPECT_EQ(take_log(), c.log);
        // Optionals are compared, so an absent credential (nothing) differs from one stored with
        // empty text, as the ai:empty row needs.
        for (const auto& [name, text] : c.after) EXPECT_EQ(stored(name), text) << name;
    }
}

TEST_F(Broker, StoreLayerFailuresReachTheServerUnchanged) {
    load();
    // The limit applies to the encoded size: 1281 ASCII letters take 2562 bytes in UTF-16, two
    // over 2560. The 1280 letters further down take exactly 2560 and are kept.
    handle(R"({"set":{"ns":"ai","id":"long","value":")" + std::string(1281, 'k') + "\"}}");
    const std::string over =
        "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
    EXPECT_EQ(take_lines(), std::vector<std::string>{failed_line(over, "long", "ai")});
    EXPECT_EQ(take_log(),
              std::vector<std::string>{"[secrets] couldn't keep ai:long in Credential Manager: " + over});
    EXPECT_EQ(stored("ai:long"), std::nullopt);

    handle(R"({"set":{"ns":"ai","id":"edge","value":")" + std::string(1280, 'k') + "\"}}");
    EXPECT_TRUE(take_lines().empty());
    EXPECT_EQ(stored("ai:edge"), std::string(1280, 'k'));

    const std::string refused =
        "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION";
    // Without a target the failure covers every credential, so the store and the delete below are
    // both refused whatever they name.
    store.fail(MemoryCredentialStore::Operation::write, refused);
    store.fail(MemoryCredentialStore::Operation::remove, refused);
    handle(R"({"set":{"ns":"ai","id":"x","value":"v"}})");
    handle(R"({"delete":{"ns":"ai","id":"edge"}})");
    // A refused delete is answered with the same kind of line as a refused store, carrying the
    // text of the store layer unchanged.
    EXPECT_EQ(take_lines(), (std::vector<std::string>{failed_line(refused, "x", "ai"),
                                                      failed_line(refused, "edge", "ai")}));
    EXPECT_EQ(take_log().size(), 2u);
    EXPECT_EQ(stored("ai:edge"), std::string(1280, 'k'));
}

// The vault is a copy made by the last load. Stores and deletes go to the credential store alone,
// and the server sees their effect when a reload reads everything again.
TEST_F(Broker, StoresReachTheServerOnlyThroughTheNextReload) {
    load();
    handle(R"({"set":{"ns":"ai","id":"provider1","value":"sk-1"}})");
    handle(R"({"set":{"ns":"session","id":"workos","value":"tok"}})");
    EXPECT_TRUE(take_lines().empty());
    EXPECT_TRUE(vault.secrets.empty()) << "stores never change the vault";
    handle(R"({"reload":true})");
    EXPECT_EQ(
        take_lines(),
        std::vector<std::string>{
            R"({"complete":true,"legacy":{},"secrets":{"ai:provider1":"sk-1","session:workos":"tok"},"v":2})"
            "\n"});
    handle(R"({"delete":{"ns":"ai","id":"provider1"}})");
    // The reload has to drop ai:provider1, which the vault still holds from the reload before;
    // this shows that the vault is replaced and not merged.
    handle(R"({"reload":1})");
    EXPECT_EQ(take_lines(), std::vector<std::string>{
                                R"({"complete":true,"legacy":{},"secrets":{"session:workos":"tok"},"v":2})"
                                "\n"});
}

TEST_F(Broker, AnIncompleteVaultRefusesEveryWriteUntilAReloadReadsEverything) {
    // Three bytes can't be UTF-16 text, which needs an even count. Because device:keys is a
    // reserved name, this one blob makes the whole load incomplete.
    store.put_blob(target("device:keys"), "device:keys", std::string("odd", 3));
    load();
    ASSERT_FALSE(vault.complete);
    handle(R"({"set":{"ns":"ai","id":"x","value":"v"}})");
    // Even deleting the unreadable credential is refused, so an incomplete load can't lead to the
    // loss of the device's keys.
    handle(R"({"delete":{"ns":"device","id":"keys"}})");
    EXPECT_EQ(take_lines(), (std::vector<std::string>{failed_line(kNotKept, "x", "ai"),
                                                      failed_line(kNotKept, "keys", "device")}));
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "[secrets] couldn't keep ai:x in Credential Manager: " + kNotKept,
                              "[secrets] couldn't keep device:keys in Credential Manager: " + kNotKept}));
    // The raw blob is compared because these bytes have no text form for stored() to return.
    EXPECT_EQ(store.blob(target("device:keys")), "odd");
    EXPECT_EQ(stored("ai:x"), std::nullopt);

    // The name is checked before completeness.
    handle(R"({"set":{"ns":"nope","id":"x","value":"v"}})");
    EXPECT_EQ(take_lines(),
              std::vector<std::string>{failed_line("not a secret's name: nope:x", "x", "nope")});
    // Drops the entry for the bad name, so the next check sees only what the reload logs.
    take_log();

    handle(R"({"reload":true})");
    // Handling a reload passes the load's messages on to the log. The fixture's load() leaves them
    // in the vault, which is why this text didn't appear in the earlier check.
    EXPECT_EQ(take_log(), std::vector<std::string>{"[secrets] device:keys isn't text; left as it is"});
    // An incomplete vault is still sent: the flag tells the server, and the unreadable secret is
    // left out.
    EXPECT_EQ(take_lines(), std::vector<std::string>{R"({"complete":false,"legacy":{},"secrets":{},"v":2})"
                                                     "\n"});

    // This replaces the odd bytes under the same target, but writes stay refused until the reload
    // below sets the complete flag again.
    put("device:keys", R"({"device":"A"})");  // repaired outside the program
    handle(R"({"reload":true})");
    EXPECT_TRUE(take_log().empty());
    ASSERT_TRUE(vault.complete);
    take_lines();
    handle(R"({"set":{"ns":"ai","id":"x","value":"v"}})");
    EXPECT_TRUE(take_lines().empty());
    EXPECT_EQ(stored("ai:x"), "v");
}

// One attempt to store device:keys. A row without an error expects the incoming text to be stored
// exactly as sent.
struct DeviceKeysCase {
    const char* label;
    std::optional<std::string> before;  // device:keys as stored, or none
    std::string incoming;
    std::optional<std::string> error;  // the failure's message, or none when stored
    std::optional<std::string> copy;   // device:keys.prev afterwards
};

// In these rows a replacement is refused when both texts name the same device as a string but
// their "sign" or "kem" differ, a missing member counting as different. Otherwise the new text is
// stored and the old one is first copied to device:keys.prev. Storing the identical text makes no
// copy, as there is nothing to preserve.
TEST_F(Broker, GuardsTheReplacementOfTheDeviceKeys) {
    const std::string kA = R"({"device":"A","sign":"s1","kem":"k1"})";
    // Members are compared as JSON values and not as text: 0.5 equals 5e-1 and the order of object
    // members is ignored, but 1 differs from 1.0 and [1,2] from [2,1]. Members other than these,
    // such as "extra", don't count. The copy keeps the old text as it was written, even when it
    // isn't JSON.
    const std::vector<DeviceKeysCase> cases = {
        {"other signing key of the same device",
         kA,
         R"({"device":"A","sign":"s2","kem":"k1"})",
         kSecondDevice,
         {}},
        {"other key-exchange key of the same device",
         kA,
         R"({"device":"A","sign":"s1","kem":"k2"})",
         kSecondDevice,
         {}},
        {"a key missing from the new keys", kA, R"({"device":"A","sign":"s1"})", kSecondDevice, {}},
        {"a key missing from the old keys", R"({"device":"A","kem":"k1"})", kA, kSecondDevice, {}},
        {"an integer is no float",
         R"({"device":"A","sign":1,"kem":"k"})",
         R"({"device":"A","sign":1.0,"kem":"k"})",
         kSecondDevice,
         {}},
        {"arrays keep their order",
         R"({"device":"A","sign":[1,2]})",
         R"({"device":"A","sign":[2,1]})",
         kSecondDevice,
         {}},
        {"another device", kA, R"({"device":"B","sign":"s2","kem":"k2"})", {}, kA},
        {"the same keys written otherwise", kA, R"({"kem":"k1","sign":"s1","device":"A","extra":1})", {}, kA},
        {"equal objects in another order",
         R"({"device":"A","sign":{"a":1,"b":[true,null,0.5]}})",
         R"({ "sign" : {"b":[true,null,5e-1],"a":1}, "device":"A" })",
         {},
         R"({"device":"A","sign":{"a":1,"b":[true,null,0.5]}})"},
        {"exactly the stored text", kA, kA, {}, {}},
        {"stored keys that aren't JSON", std::string("not json"), kA, {}, std::string("not json")},
        {"new keys that aren't JSON", kA, "plain text", {}, kA},
        {"stored keys with a device that isn't a string",
         R"({"device":5,"sign":"s1"})",
         kA,
         {},
         R"({"device":5,"sign":"s1"})"},
        {"new keys without a device", kA, R"({"sign":"s2"})", {}, kA},
        {"no keys stored yet", {}, kA, {}, {}},
    };
    for (const DeviceKeysCase& c : cases) {
        SCOPED_TRACE(c.label);
        store = MemoryCredentialStore();
        if (c.before) put("device:keys", *c.before);
        load();
        std::string request = R"({"set":{"ns":"device","id":"keys","value":)";
        // The keys are JSON text carried inside a JSON string, so their quotes must be escaped;
        // "}}" then closes the two objects opened above.
        platform::json::write_string(request, c.incoming);
        handle(request + "}}");
        if (c.error) {
            EXPECT_EQ(take_lines(), std::vector<std::string>{failed_line(*c.error, "keys", "device")});
            EXPECT_EQ(take_log(),
                      std::vector<std::string>{"[secrets] couldn't keep device:keys in Credential Manager: " +
                                               *c.error});
            // A refusal must leave the old keys as they were, or none where there were none.
            EXPECT_EQ(stored("device:keys"), c.before);
        } else {
            EXPECT_TRUE(take_lines().empty());
            EXPECT_TRUE(take_log().empty());
            EXPECT_EQ(stored("device:keys"), c.incoming);
        }
        // Checked for refused rows too: a refusal must not leave a copy behind.
        EXPECT_EQ(stored("device:keys.prev"), c.copy);
    }
}

// Follows a permitted replacement through its three steps, failing each in turn: read the old
// keys, copy them to device:keys.prev, write the new ones. The device differs between kA and kB,
// so the guard against a second device doesn't step in.
TEST_F(Broker, DeviceKeysStayWhenTheOldOnesCannotBeReadOrKept) {
    const std::string kA = R"({"device":"A","sign":"s1","kem":"k1"})";
    const std::string kB = R"({"device":"B","sign":"s2","kem":"k2"})";
    std::string request = R"({"set":{"ns":"device","id":"keys","value":)";
    platform::json::write_string(request, kB);
    request += "}}";

    put("device:keys", kA);
    load();
    // Planned after load(), so the vault is complete and the request gets as far as the broker's
    // own read of the old keys.
    store.fail(MemoryCredentialStore::Operation::read,
               "Platform secure storage failure: Windows error code 5", target("device:keys"));
    handle(request);
    const std::string unreadable =
        "not replaced: the device keys already kept couldn't be read (Platform secure storage failure: "
        "Windows error "
        "code 5)";
    EXPECT_EQ(take_lines(), std::vector<std::string>{failed_line(unreadable, "keys", "device")});
    EXPECT_EQ(stored("device:keys"), kA);

    // Keys that stopped being text after the load are unreadable too.
    store.clear_failures();
    // There is no new load, so the vault still counts as complete; the broker must notice the bad
    // bytes when it reads the credential again.
    store.put_blob(target("device:keys"), "device:keys", std::string("odd", 3));
    handle(request);
    EXPECT_EQ(take_lines(),
              std::vector<std::string>{failed_line(
                  "not replaced: the device keys already kept couldn't be read (Data is not UTF-8 encoded)",
                  "keys", "device")});

    put("device:keys", kA);
    // Only the copy's target fails, and a write to device:keys would succeed. That the old keys
    // remain shows that the copy comes first and that its failure stops the replacement.
    store.fail(MemoryCredentialStore::Operation::write, "Platform secure storage failure: full",
               target("device:keys.prev"));
    handle(request);
    EXPECT_EQ(take_lines(),
              std::vector<std::string>{failed_line(
                  "not replaced: the keys before couldn't be kept as device:keys.prev (Platform secure "
                  "storage failure: full)",
                  "keys", "device")});
    EXPECT_EQ(stored("device:keys"), kA);
    EXPECT_EQ(stored("device:keys.prev"), std::nullopt);

    // The copy stays when the write of the new keys fails after it.
    store.clear_failures();
    // Now the copy succeeds and the last write fails, so the old keys end up under both names and
    // nothing is lost.
    store.fail(MemoryCredentialStore::Operation::write, "Platform secure storage failure: full",
               target("device:keys"));
    handle(request);
    EXPECT_EQ(take_lines(), std::vector<std::string>{
                                failed_line("Platform secure storage failure: full", "keys", "device")});
    EXPECT_EQ(stored("device:keys"), kA);
    EXPECT_EQ(stored("device:keys.prev"), kA);
    take_log();
}

// An answer that can't be delivered must not stop the broker or undo its other work.
TEST_F(Broker, AFailedWriteToTheServerEndsNothing) {
    load();
    input_broken = true;
    handle(R"({"reload":true})");
    handle(R"({"set":{"ns":"ai","id":"x"}})");
    // The failed store is logged although its answer was lost, and the failed writes to the server
    // add no entries of their own.
    EXPECT_EQ(take_log(),
              std::vector<std::string>{"[secrets] couldn't keep ai:x in Credential Manager: no value"});
    input_broken = false;
    handle(R"({"set":{"ns":"ai","id":"x","value":"v"}})");
    handle(R"({"reload":true})");
    // Just one line arrives: answers lost while the input was broken aren't sent again.
    EXPECT_EQ(take_lines(),
              std::vector<std::string>{R"({"complete":true,"legacy":{},"secrets":{"ai:x":"v"},"v":2})"
                                       "\n"});

    // Without an open log the server is still answered.
    log = nullptr;
    handle(R"({"set":{"ns":"ai","id":"y"}})");
    EXPECT_EQ(take_lines(), std::vector<std::string>{failed_line("no value", "y", "ai")});
}

// Sends one recognizable text down each path that can refuse a store, then searches all that was
// logged or answered as a failure for it.
TEST_F(Broker, NoSecretValueReachesTheLogOrAFailureLine) {
    const std::string secret = "SeCrEt-7f3a9c";
    put("device:keys", R"({"device":"A","sign":"s1","kem":"k1"})");
    put("session:workos", secret + "-session");
    load();
    // Every part goes through write_string, since the device keys value contains quotes that would
    // otherwise break the request.
    auto set = [&](const std::string& ns, const std::string& id, const std::string& value) {
        std::string request = R"({"set":{"ns":)";
        platform::json::write_string(request, ns);
        request += R"(,"id":)";
        platform::json::write_string(request, id);
        request += R"(,"value":)";
        platform::json::write_string(request, value);
        handle(request + "}}");
    };
    set("ai", "x", secret);                                                            // stored
    set("ai", "long", secret + std::string(1300, 'x'));                                // over the limit
    set("bad ns", "x", secret);                                                        // not a name
    set("device", "keys", R"({"device":"A","sign":")" + secret + R"(","kem":"k1"})");  // second device
    store.fail(MemoryCredentialStore::Operation::write, "Platform secure storage failure: full");
    set("ai", "y", secret);  // the store refuses
    store.clear_failures();
    // Makes the reload below incomplete, so that the last store is refused for that reason. The
    // failures were cleared first, or the planned write error could be mistaken for the cause.
    store.put_blob(target("device:keys"), "device:keys", std::string("odd", 3));
    handle(R"({"reload":true})");  // incomplete now
    set("ai", "z", secret);        // not kept

    std::vector<std::string> failures;
    // Snapshots are left out because they carry the secrets by design; the one sent by the reload
    // contains ai:x and session:workos.
    for (const std::string& line : take_lines())
        if (line.starts_with("{\"failed\"")) failures.push_back(line);
    // The five are ai:long, the bad namespace, device:keys, ai:y and ai:z; ai:x was stored without
    // an answer.
    EXPECT_EQ(failures.size(), 5u);
    // Those five refusals each leave an entry, and the reload adds the one about device:keys not
    // being text.
    EXPECT_GE(entries.size(), 6u);
    for (const std::string& text : failures) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    for (const std::string& text : entries) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    for (const std::string& text : vault.messages) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST(JsonValuesEqual, FollowsTheBrokersRule) {
    auto eq = [](const char* a, const char* b) {
        // Both parses are dereferenced directly, so every text given here must be valid JSON.
        return json_values_equal(*platform::json::parse(a), *platform::json::parse(b));
    };
    EXPECT_TRUE(eq(R"({"a":[1,{"b":null}],"c":"x"})", R"({"c":"x","a":[1,{"b":null}]})"));
    EXPECT_TRUE(eq("1.5", "15e-1"));
    EXPECT_TRUE(eq("-3", "-3"));
    // The way a number is written decides: 1 is an integer and 1.0 is not, while 1.5 and 15e-1
    // above are both non-integers of equal value.
    EXPECT_FALSE(eq("1", "1.0"));
    EXPECT_FALSE(eq("100", "1e2"));
    EXPECT_FALSE(eq("0", "false"));
    EXPECT_FALSE(eq(R"("1")", "1"));
    // Objects need the same set of members, so neither an extra one nor a different name with the
    // same value passes.
    EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":2})"));
    EXPECT_FALSE(eq(R"({"a":1,"b":2})", R"({"a":1,"c":2})"));
    EXPECT_FALSE(eq("[1,2]", "[1,2,3]"));
    // Strings are compared without Unicode normalization: the single character é differs from e
    // followed by a combining accent, though both look alike.
    EXPECT_FALSE(eq(R"("é")", R"("e\u0301")"));
}

}  // namespace
}  // namespace desktop
