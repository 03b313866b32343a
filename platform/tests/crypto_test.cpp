#include "platform/crypto.h"

#include <gtest/gtest.h>

namespace crypto = platform::crypto;

TEST(KeyedHash, IsKeyedBlake2bOverThePartsInOrder) {
    crypto::Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    // BLAKE2b with a 32-byte output, keyed, as Python's hashlib computes it.
    const std::string expected = "4b27895482b5a5b9dc579b795d730c2adf4d190169065b22be5c1f913365c399";
    EXPECT_EQ(crypto::to_hex(crypto::keyed_hash(key, {crypto::bytes_of("abcdef")})), expected);
    EXPECT_EQ(crypto::to_hex(crypto::keyed_hash(key, {crypto::bytes_of("ab"), crypto::bytes_of(""),
                                                      crypto::bytes_of("cdef")})),
              expected);
    crypto::Bytes other = key;
    other[31] ^= 1;
    EXPECT_NE(crypto::to_hex(crypto::keyed_hash(other, {crypto::bytes_of("abcdef")})), expected);
}

TEST(KeyedHash, ConstantTimeEquality) {
    crypto::Bytes a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
    EXPECT_TRUE(crypto::equal_in_constant_time(a, b));
    EXPECT_FALSE(crypto::equal_in_constant_time(a, c));
    EXPECT_FALSE(crypto::equal_in_constant_time(a, d));
    EXPECT_TRUE(crypto::equal_in_constant_time(crypto::Bytes{}, crypto::Bytes{}));
}
