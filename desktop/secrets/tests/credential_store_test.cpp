// The store layer over a backend: text as UTF-16LE blobs, the store's limits and its failure texts.
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/secrets/memory_credential_store.h"

namespace desktop {
namespace {

using platform::Credential;

// Takes the length from the list, so zero bytes inside it survive; a string built from a plain
// literal would end at the first one.
std::string bytes(std::initializer_list<unsigned char> list) {
    return std::string(list.begin(), list.end());
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(CredentialText, IsKeptAsUtf16LittleEndianWithoutTerminator) {
    EXPECT_EQ(platform::utf8_to_utf16le(""), "");
    EXPECT_EQ(platform::utf8_to_utf16le("A"), bytes({'A', 0}));
    EXPECT_EQ(platform::utf8_to_utf16le("é"), bytes({0xE9, 0}));
    // U+20AC is stored low byte first, as AC 20.
    EXPECT_EQ(platform::utf8_to_utf16le("€"), bytes({0xAC, 0x20}));
    // U+1F600 is a surrogate pair.
    EXPECT_EQ(platform::utf8_to_utf16le("\xF0\x9F\x98\x80"), bytes({0x3D, 0xD8, 0x00, 0xDE}));
    const std::string text = "ascii é € \xF0\x9F\x98\x80 \"quoted\"\n";
    // Encoding and decoding have to be exact inverses for text that mixes one, two, three and four
    // byte UTF-8 sequences.
    EXPECT_EQ(platform::utf16le_to_utf8(*platform::utf8_to_utf16le(text)), text);
}

TEST(CredentialText, BlobsThatAreNotUtf16HaveNoText) {
    // Two blobs have an odd number of bytes, so the last code unit is cut in half. The other three
    // have whole units but a broken pair: D83D at the end, DE00 with no high half before it, and
    // D83D followed by 'A'.
    for (const std::string& blob : {bytes({'A'}), bytes({'A', 0, 'B'}), bytes({0x3D, 0xD8}),
                                    bytes({0x00, 0xDE, 'A', 0}), bytes({0x3D, 0xD8, 'A', 0})}) {
        EXPECT_FALSE(platform::utf16le_to_utf8(blob).has_value()) << blob.size();
    }
    // Zero bytes are zero whole units, so the result is the empty text and not a missing one.
    EXPECT_EQ(platform::utf16le_to_utf8(""), "");
}

TEST(CredentialText, InvalidUtf8IsNotText) {
    // In order: a lead byte with nothing after it, an overlong form of U+0000, the surrogate
    // U+D800, U+110000 just past the last code point, and a byte that UTF-8 never uses.
    for (const std::string& text : {std::string("\xC3"), std::string("\xC0\x80"), std::string("\xED\xA0\x80"),
                                    std::string("\xF4\x90\x80\x80"), std::string("\xFF")}) {
        EXPECT_FALSE(platform::utf8_to_utf16le(text).has_value());
    }
}

TEST(Credential, WritesReadsAndDeletesText) {
    MemoryCredentialStore store;
    auto entry = Credential::open(store, "ns/ai:x", "ai:x");
    ASSERT_TRUE(entry);
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether a credential exists. A missing credential is a successful read without a value.
    auto missing = entry->get_password();
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(entry->set_password("héllo"));
    EXPECT_EQ(store.blob("ns/ai:x"), bytes({'h', 0, 0xE9, 0, 'l', 0, 'l', 0, 'o', 0}));
    EXPECT_EQ(store.user("ns/ai:x"), "ai:x");
    EXPECT_EQ(entry->get_password().value(), "héllo");

    // Empty text is kept as an existing credential with an empty blob, so it reads back as "" and
    // not as missing.
    ASSERT_TRUE(entry->set_password(""));
    EXPECT_EQ(store.blob("ns/ai:x"), "");
    EXPECT_EQ(entry->get_password().value(), "");

    // The value tells whether something was removed; a second delete finds nothing and still isn't
    // an error.
    EXPECT_EQ(entry->delete_credential().value(), true);
    EXPECT_EQ(entry->delete_credential().value(), false);
    EXPECT_EQ(store.size(), 0u);
}

TEST(Credential, ReadOfABlobThatIsNotTextFails) {
    MemoryCredentialStore store;
    // Puts the three raw bytes straight into the store, since set_password only writes blobs it
    // has encoded itself.
    store.put_blob("ns/ai:x", "ai:x", bytes({'A', 0, 'B'}));
    auto entry = Credential::open(store, "ns/ai:x", "ai:x");
    auto read = entry->get_password();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Data is not UTF-8 encoded");
}

TEST(Credential, AttributesOverTheStoreLimitsAreRefused) {
    MemoryCredentialStore store;
    EXPECT_TRUE(Credential::open(store, "t", std::string(512, 'u')));
    auto user = Credential::open(store, "t", std::string(513, 'u'));
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message, "Attribute 'user' is longer than platform limit of 512 chars");

    EXPECT_TRUE(Credential::open(store, std::string(32767, 't'), "u"));
    auto target = Credential::open(store, std::string(32768, 't'), "u");
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().message, "Attribute 'target' is longer than platform limit of 32767 chars");

    auto entry = Credential::open(store, "t", "u");
    const std::string kOver =
        "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
    // The limit counts UTF-16 code units, not characters or UTF-8 bytes.
    EXPECT_TRUE(entry->set_password(std::string(1280, 'x')));
    // Each é is two UTF-8 bytes but one code unit, so 1280 of them make a blob of exactly 2560
    // bytes, the largest accepted.
    EXPECT_TRUE(entry->set_password(repeat("é", 1280)));
    EXPECT_EQ(store.blob("t")->size(), 2560u);
    // Both are just over: 1281 units make 2562 bytes, and 641 surrogate pairs make 1282 units or
    // 2564 bytes.
    for (const std::string& text : {std::string(1281, 'x'), repeat("\xF0\x9F\x98\x80", 641)}) {
        auto over = entry->set_password(text);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message, kOver);
    }
    EXPECT_EQ(entry->get_password().value(), repeat("é", 1280));  // the refused writes changed nothing

    auto not_utf8 = entry->set_password("\xC3");
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message, "Data is not UTF-8 encoded");
}

TEST(Credential, StoreFailuresKeepTheirTexts) {
    MemoryCredentialStore store;
    store.fail(MemoryCredentialStore::Operation::write, "Platform secure storage failure: disk full");
    auto entry = Credential::open(store, "t", "u");
    // The backend's text comes through unchanged, with no prefix added by the entry.
    EXPECT_EQ(entry->set_password("x").error().message, "Platform secure storage failure: disk full");
    EXPECT_EQ(platform::storage_unreachable("no bus").message,
              "Couldn't access platform secure storage: no bus");
}

}  // namespace
}  // namespace desktop
