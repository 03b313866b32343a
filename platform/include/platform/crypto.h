// Digests, signatures and encodings (libsodium underneath).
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

// A 32-byte keyed BLAKE2b hash of the parts in order, as if they were one message; the key is 16 to 64 bytes.
inline constexpr std::size_t kKeyedHashBytes = 32;
Bytes keyed_hash(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts);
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
