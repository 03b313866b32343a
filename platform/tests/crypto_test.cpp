/*
 * Tests the crypto functions against fixed digests and against libsodium as a second
 * implementation. Longer inputs come from pattern(), so a failure repeats exactly. The keyed hash
 * and MAC tests feed the same message whole and in pieces, since the split must not change the
 * result, and alter single bytes to show that the inputs count. Where the processor lacks the
 * instructions, the tests that depend on them report a skip.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include "../src/hash_instructions.h"

namespace crypto = platform::crypto;

TEST(KeyedHash, IsKeyedBlake2bOverThePartsInOrder) {
    crypto::Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    // BLAKE2b with a 32-byte output, keyed, as Python's hashlib computes it.
    const std::string expected = "4b27895482b5a5b9dc579b795d730c2adf4d190169065b22be5c1f913365c399";
    EXPECT_EQ(crypto::to_hex(crypto::keyed_hash(key, {crypto::bytes_of("abcdef")})), expected);
    // The same bytes cut into three parts, one of them empty: the part borders must not enter the
    // hash.
    EXPECT_EQ(crypto::to_hex(crypto::keyed_hash(key, {crypto::bytes_of("ab"), crypto::bytes_of(""),
                                                      crypto::bytes_of("cdef")})),
              expected);
    crypto::Bytes other = key;
    // Flips one bit of the last key byte, so a hash that read a shorter key would be caught.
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

namespace {
crypto::Bytes pattern(std::size_t n, std::uint32_t seed) {
    crypto::Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 2^32, so a seed gives the same bytes on every platform.
        seed = seed * 1664525u + 1013904223u;
        out[i] = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}
}  // namespace

TEST(Sha256, AgreesWithThePortableCodeAtEveryPaddingBoundary) {
    EXPECT_EQ(crypto::sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::sha256_hex(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Padding adds one byte and an 8-byte length to fill 64-byte blocks: 55 bytes just fit (55 + 1
    // + 8 = 64), 56 need a second block, and 119 and 120 repeat this one block later.
    for (std::size_t n : {1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, (1 << 20) + 13}) {
        crypto::Bytes data = pattern(n, static_cast<std::uint32_t>(n));
        crypto::Bytes expected(crypto_hash_sha256_BYTES);
        crypto_hash_sha256(expected.data(), data.data(), data.size());
        EXPECT_EQ(crypto::to_hex(crypto::sha256(data)), crypto::to_hex(expected)) << n << " bytes";
    }
    // Placed after the comparisons, so that they run on either code path before the test reports a
    // skip.
    if (!crypto::sha256_uses_processor_instructions())
        GTEST_SKIP() << "no SHA instructions: only the portable code ran";
}

TEST(BulkMac, GmacIsGcmsTagOfTheMessageAsAdditionalData) {
    // libsodium detects processor features in sodium_init, so this has to precede the availability
    // question below. It returns 1 when already initialised.
    ASSERT_GE(sodium_init(), 0);
    if (!platform::crypto::detail::has_gmac_instructions() || !crypto_aead_aes256gcm_is_available())
        GTEST_SKIP() << "no AES and carry-less multiplication instructions";
    // AES-256, zero key and nonce, empty message: the GCM specification's test case 13.
    std::uint8_t zeros[32] = {}, tag[16];
    platform::crypto::detail::Gmac empty(zeros, zeros);
    empty.finish(tag);
    EXPECT_EQ(crypto::to_hex(tag), "530f8afbc74536b9a963b4f1c4cb738b");
    // Against libsodium's AES-256-GCM, fed in pieces of every size that crosses a block or an eight-block
    // run.
    for (std::size_t n : {1, 15, 16, 17, 127, 128, 129, 255, 1000, (1 << 16) + 5}) {
        crypto::Bytes key = pattern(32, 7 + static_cast<std::uint32_t>(n)), nonce = pattern(12, 9);
        crypto::Bytes message = pattern(n, static_cast<std::uint32_t>(n));
        // The whole message goes in as additional data, so the ciphertext is empty and only the
        // tag is compared.
        std::uint8_t expected[16], no_ciphertext[1];
        unsigned long long tag_len = 0;
        crypto_aead_aes256gcm_encrypt_detached(no_ciphertext, expected, &tag_len, nullptr, 0, message.data(),
                                               message.size(), nullptr, nonce.data(), key.data());
        // 1 and 7 leave partial blocks between calls, 16 matches a block, 129 is one more than
        // eight blocks, and n is a single call. With n 17 and piece 7 the calls carry 7, 7 and 3
        // bytes.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{129}, n}) {
            platform::crypto::detail::Gmac gmac(key.data(), nonce.data());
            for (std::size_t at = 0; at < n; at += piece)
                gmac.update(message.data() + at, std::min(piece, n - at));
            gmac.finish(tag);
            EXPECT_EQ(crypto::to_hex(tag), crypto::to_hex({expected, 16}))
                << n << " bytes in pieces of " << piece;
        }
    }
}

TEST(BulkMac, EveryKindCoversKeyNonceAndEveryByteOfTheParts) {
    crypto::Bytes key = pattern(32, 1), nonce = pattern(12, 2), message = pattern(300, 3);
    std::vector<crypto::BulkMacKind> kinds{crypto::BulkMacKind::blake2b};
    if (crypto::bulk_mac_kind() == crypto::BulkMacKind::aes_gmac)
        kinds.push_back(crypto::BulkMacKind::aes_gmac);
    for (auto kind : kinds) {
        auto tag = crypto::bulk_mac(kind, key, nonce, {message});
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->size(), crypto::bulk_mac_bytes(kind));
        auto span = [](const crypto::Bytes& b, std::size_t from, std::size_t to) {
            return std::span<const std::uint8_t>(b).subspan(from, to - from);
        };
        EXPECT_EQ(crypto::bulk_mac(kind, key, nonce,
                                   {span(message, 0, 17), span(message, 17, 17), span(message, 17, 300)}),
                  tag);
        for (crypto::Bytes* input : {&key, &nonce, &message}) {
            // Takes the first and last byte of each input; each flip is undone so that the next
            // case starts from the original.
            for (std::size_t at : {std::size_t{0}, input->size() - 1}) {
                (*input)[at] ^= 0x40;
                EXPECT_NE(crypto::bulk_mac(kind, key, nonce, {message}), tag) << static_cast<int>(kind);
                (*input)[at] ^= 0x40;
            }
        }
        // 300 bytes end 12 into a 16-byte block, so the added zero falls where GMAC would pad with
        // zero; only the length that enters the tag tells the two apart.
        message.push_back(0);
        EXPECT_NE(crypto::bulk_mac(kind, key, nonce, {message}), tag) << "a longer message";
        message.pop_back();
    }
    EXPECT_NE(crypto::bulk_mac(crypto::BulkMacKind::blake2b, key, nonce, {message}),
              crypto::bulk_mac(crypto::bulk_mac_kind(), key, nonce, {message}).value_or(crypto::Bytes{}))
        << "the kinds' tags differ";
}
