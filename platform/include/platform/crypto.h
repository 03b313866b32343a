// Digests, signatures and encodings (libsodium underneath, and the processor's own SHA-256, AES and
// carry-less multiplication instructions where it has them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);
Bytes sha256(std::span<const std::uint8_t> data);
// Whether sha256() runs on the processor's SHA instructions here (several times faster than the portable
// code).
bool sha256_uses_processor_instructions();

// A 32-byte keyed BLAKE2b hash of the parts in order, as if they were one message; the key is 16 to 64 bytes.
inline constexpr std::size_t kKeyedHashBytes = 32;
Bytes keyed_hash(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts);
// A message authentication code for large files that this program writes and later reads back itself, such as
// the runner's compiled-component cache, whose tag is checked on every start's path. Where the processor has
// AES and carry-less multiplication instructions it is AES-256-GMAC (about five times faster than BLAKE2b
// there), elsewhere keyed BLAKE2b; the two are separate kinds, and a tag is only ever checked as the kind
// that made it. GMAC fails if a nonce is used twice with one key: give a fresh random nonce for every message
// tagged.
enum class BulkMacKind : std::uint8_t { blake2b = 1, aes_gmac = 2 };
inline constexpr std::size_t kBulkMacKeyBytes = 32;
inline constexpr std::size_t kBulkMacNonceBytes = 12;
// The fastest kind on this processor.
BulkMacKind bulk_mac_kind();
// The tag's length: 16 bytes for AES-256-GMAC, 32 for BLAKE2b.
std::size_t bulk_mac_bytes(BulkMacKind kind);
// The tag of the parts in order, as if they were one message, under a 32-byte key (from which the AES key is
// derived); nullopt for a kind this processor cannot make.
std::optional<Bytes> bulk_mac(BulkMacKind kind, std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> nonce,
                              std::initializer_list<std::span<const std::uint8_t>> parts);

// Compares two byte strings without letting the time taken depend on where they differ.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// BLAKE2b with a 64-byte digest and no key.
Bytes blake2b_512(std::span<const std::uint8_t> data);

std::string to_hex(std::span<const std::uint8_t> data);
// Accepts upper and lower case; nullopt on an odd length or a non-hex digit.
std::optional<Bytes> from_hex(std::string_view hex);

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Standard base64; the padding is required; nullopt on anything else.
std::optional<Bytes> base64_decode(std::string_view text);

// Ed25519 from a 32-byte seed.
struct SigningKey {
    Bytes seed;        // 32 bytes
    Bytes public_key;  // 32 bytes
    Bytes secret_key;  // 64 bytes (seed followed by public key)
};
std::optional<SigningKey> signing_key_from_seed(std::span<const std::uint8_t> seed);
Bytes sign_detached(const SigningKey& key, std::span<const std::uint8_t> message);
bool verify_detached(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature);

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace platform::crypto
