/*
 * Hashes, authenticates, signs and encodes byte strings, mostly by calling libsodium, which is
 * initialised on first use. SHA-256 and the bulk MAC can instead run on the processor's own
 * instructions: each path asks the detail functions whether they exist before using them. SHA-256
 * gives the same digest either way, while the two bulk MAC kinds give different tags, so the kind
 * is an explicit argument. Wrong key sizes in the MAC functions abort, whereas malformed text,
 * seeds, public keys and signatures are reported through the return value.
 */
#include "platform/crypto.h"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "hash_instructions.h"

namespace platform::crypto {
namespace {
struct SodiumInit {
    SodiumInit() {
        // sodium_init returns 1 when the library is already initialised, so only a negative result
        // is a failure.
        if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be signed
    }
};
// The function-local static runs the constructor once, even when several threads arrive together;
// later calls cost only a check.
void ensure_init() { static SodiumInit once; }
}  // namespace

bool sha256_uses_processor_instructions() { return detail::has_sha256_instructions(); }

Bytes sha256(std::span<const std::uint8_t> data) {
    Bytes out(crypto_hash_sha256_BYTES);
    if (!detail::has_sha256_instructions()) {
        ensure_init();
        crypto_hash_sha256(out.data(), data.data(), data.size());
        return out;
    }
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Whole blocks are hashed straight from the caller's memory; only the last partial block is
    // copied.
    std::size_t whole = data.size() / 64;
    detail::sha256_blocks(state, data.data(), whole);
    // The rest, then 0x80, zeros and the length in bits (big-endian) to the end of one or two blocks.
    std::array<std::uint8_t, 128> tail{};
    std::size_t rest = data.size() % 64;
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (rest > 0) std::memcpy(tail.data(), data.data() + whole * 64, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length must both fit after the rest. With 55 bytes left, 0x80
    // lands at 55 and the length fills 56 to 63, so one block is enough; with 56 left it takes a
    // second block.
    std::size_t tail_size = rest < 56 ? 64 : 128;
    std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    detail::sha256_blocks(state, tail.data(), tail_size / 64);
    for (int i = 0; i < 8; ++i) {
        // The digest is the eight state words in big-endian order: 0x6a09e667 would be written as
        // 6a 09 e6 67.
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * b));
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }
std::string sha256_hex(std::string_view data) { return sha256_hex(bytes_of(data)); }

// The parts are hashed as one run of bytes with no separators, so {"ab", "c"} and {"a", "bc"} give
// the same result. A caller whose parts vary in length must encode the boundaries itself.
Bytes keyed_hash(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
    ensure_init();
    if (key.size() < crypto_generichash_KEYBYTES_MIN || key.size() > crypto_generichash_KEYBYTES_MAX) {
        std::abort();  // a caller's mistake, never input: keys are made by the program
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, key.data(), key.size(), kKeyedHashBytes);
    for (auto part : parts) crypto_generichash_update(&state, part.data(), part.size());
    Bytes out(kKeyedHashBytes);
    crypto_generichash_final(&state, out.data(), out.size());
    return out;
}

// The answer depends on the processor, so two machines may differ; a tag has to be checked with
// the kind that made it.
BulkMacKind bulk_mac_kind() { return detail::has_gmac_instructions() ? BulkMacKind::aes_gmac : BulkMacKind::blake2b; }

std::size_t bulk_mac_bytes(BulkMacKind kind) { return kind == BulkMacKind::aes_gmac ? 16 : kKeyedHashBytes; }

// Returns nullopt only when the requested kind cannot be computed on this processor; a wrong key
// or nonce size aborts. As in keyed_hash, the boundaries between parts do not affect the tag.
std::optional<Bytes> bulk_mac(BulkMacKind kind, std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> nonce,
                              std::initializer_list<std::span<const std::uint8_t>> parts) {
    if (key.size() != kBulkMacKeyBytes || nonce.size() != kBulkMacNonceBytes)
        std::abort();  // a caller's mistake
    if (kind == BulkMacKind::blake2b) {
        ensure_init();
        crypto_generichash_state state;
        crypto_generichash_init(&state, key.data(), key.size(), kKeyedHashBytes);
        // The nonce goes in as the first bytes of the message. Its length is fixed, so it cannot
        // be confused with the start of the parts.
        crypto_generichash_update(&state, nonce.data(), nonce.size());
        for (auto part : parts) crypto_generichash_update(&state, part.data(), part.size());
        Bytes out(kKeyedHashBytes);
        crypto_generichash_final(&state, out.data(), out.size());
        return out;
    }
    if (kind != BulkMacKind::aes_gmac || !detail::has_gmac_instructions()) return std::nullopt;
    // The AES key is derived, so that the one key never serves two algorithms.
    Bytes aes_key = keyed_hash(key, {bytes_of("tovrin bulk mac: AES-256-GMAC key")});
    // Gmac reads 32 bytes of key, so kKeyedHashBytes must not be below that. It expands them into
    // its own round keys at once, which is why the derived key can be wiped on the next line.
    detail::Gmac gmac(aes_key.data(), nonce.data());
    sodium_memzero(aes_key.data(), aes_key.size());
    for (auto part : parts) gmac.update(part.data(), part.size());
    Bytes out(16);
    gmac.finish(out.data());
    return out;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    ensure_init();
    // Only the contents are compared in constant time; a difference in length returns immediately.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(std::span<const std::uint8_t> data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

// Accepts either letter case. An odd length or any other character gives nullopt, and empty text
// gives an empty result.
std::optional<Bytes> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "3f", hi is 3 and lo is 15, giving 0x3f.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    ensure_init();
    // The length from libsodium counts a terminating NUL: 3 input bytes need 4 characters, so the
    // buffer starts at 5.
    std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // drop the terminating NUL
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    ensure_init();
    if (text.size() % 4 != 0) return std::nullopt;
    // This is the largest possible size; padding makes the result shorter. "TQ==" gets a 3-byte
    // buffer and len comes back as 1.
    Bytes out(text.size() / 4 * 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it cannot decode and can still
    // report success, so the end must also be compared with the end of the text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::optional<SigningKey> signing_key_from_seed(std::span<const std::uint8_t> seed) {
    ensure_init();
    // Checked first because libsodium takes a bare pointer and reads crypto_sign_SEEDBYTES from
    // it.
    if (seed.size() != crypto_sign_SEEDBYTES) return std::nullopt;
    SigningKey key;
    key.seed.assign(seed.begin(), seed.end());
    key.public_key.resize(crypto_sign_PUBLICKEYBYTES);
    key.secret_key.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed.data());
    return key;
}

Bytes blake2b_512(std::span<const std::uint8_t> data) {
    ensure_init();
    Bytes out(crypto_generichash_BYTES_MAX);
    crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
    return out;
}

// The key must come from signing_key_from_seed: the size of secret_key is not checked here, and
// that call has already initialised libsodium.
Bytes sign_detached(const SigningKey& key, std::span<const std::uint8_t> message) {
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.secret_key.data());
    return sig;
}

bool verify_detached(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature) {
    ensure_init();
    // libsodium reads fixed sizes through bare pointers, so a key or signature of another length
    // is rejected before the call.
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace platform::crypto
