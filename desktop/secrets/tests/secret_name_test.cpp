/*
 * Pins down which strings count as secret names, which of those names are reserved, and which ids
 * a vault key may have. The tests call plain predicates on fixed strings and share no state, so
 * they can run in any order. The accepted and refused lists sit on both sides of each length
 * limit.
 */
#include "desktop/secrets/secret_name.h"

#include <gtest/gtest.h>

#include <string>

namespace desktop {
namespace {

TEST(SecretName, AcceptsTheNamesOfEveryNamespace) {
    const std::string id200(200, 'a');
    // The last two names are the longest accepted: 200 bytes after "ai:" and 60 after
    // "vault:key_".
    for (const std::string& name :
         {std::string("ai:provider1"), std::string("session:workos"), std::string("device:keys"),
          std::string("device:keys.prev"), std::string("plugin:sample/api_key-2@home+x:y"),
          std::string("vault:key_A1b2"), "ai:" + id200, "vault:key_" + std::string(60, 'Z')}) {
        EXPECT_TRUE(is_secret_name(name)) << name;
    }
}

TEST(SecretName, RefusesMalformedNames) {
    // The name with a zero byte is built with its length, 6, or it would shrink to the valid
    // "ai:x".
    for (const std::string& name :
         {std::string("ai"), std::string("ai:"), std::string("Ai:x"), std::string("ai:x y"),
          std::string("ai:é"), "ai:" + std::string(201, 'a'), std::string("vault:key_"),
          "vault:key_" + std::string(61, 'a'), std::string("vault:KEY_1"), std::string("vault:key_a-b"),
          std::string("vault:k1"), std::string(":x"), std::string("other:x"), std::string("ai:x\n"),
          std::string("ai:x\0y", 6), std::string("ai :x")}) {
        EXPECT_FALSE(is_secret_name(name)) << name;
    }
}

TEST(SecretName, ReservedNamesAreTheSessionAndTheDeviceKeys) {
    EXPECT_TRUE(is_reserved_name("session:workos"));
    EXPECT_TRUE(is_reserved_name("device:keys"));
    // Reserved names match as a whole and by case, so a longer name that starts with one is not
    // reserved.
    EXPECT_FALSE(is_reserved_name("device:keys.prev"));
    EXPECT_FALSE(is_reserved_name("session:workos2"));
    EXPECT_FALSE(is_reserved_name("Device:keys"));
}

TEST(SecretName, VaultKeyIdsAreFiveToSixtyFourBytes) {
    EXPECT_FALSE(is_vault_key_id("key_"));
    EXPECT_TRUE(is_vault_key_id("key_1"));
    // The four bytes of "key_" count too: 4 + 60 is 64, and one more is refused.
    EXPECT_TRUE(is_vault_key_id("key_" + std::string(60, '9')));
    EXPECT_FALSE(is_vault_key_id("key_" + std::string(61, '9')));
    EXPECT_FALSE(is_vault_key_id("kex_1"));
    EXPECT_TRUE(has_only_id_chars("a.b_c-d/e@f+g:h"));
    EXPECT_FALSE(has_only_id_chars("a,b"));
}

}  // namespace
}  // namespace desktop
