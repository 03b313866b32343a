// The processor's own hashing instructions (x86-64's SHA extensions, AES and carry-less multiplication), used
// by crypto.cpp where the processor has them; the portable code stays the path everywhere else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crypto::detail {

// Whether this processor has the SHA-256 instructions (and the SSSE3 and SSE4.1 that go with them).
bool has_sha256_instructions();
// Runs `blocks` 64-byte blocks at `data` through the SHA-256 compression function, updating `state` (a, …,
// h).
void sha256_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

// Whether this processor has the AES and carry-less multiplication instructions.
bool has_gmac_instructions();

// AES-256-GMAC: GCM's authentication tag of a message given as additional data alone (no plaintext).
class Gmac {
  public:
    // `key`: 32 bytes; `nonce`: 12 bytes, never used twice with one key.
    Gmac(const std::uint8_t* key, const std::uint8_t* nonce);
    void update(const std::uint8_t* data, std::size_t size);
    // The 16-byte tag; the object is spent.
    void finish(std::uint8_t tag[16]);

  private:
    alignas(16) std::uint8_t round_keys_[15 * 16];
    alignas(16) std::uint8_t powers_[8 * 16];  // H^1 … H^8, byte-reversed
    alignas(16) std::uint8_t hash_[16];        // the running hash, byte-reversed
    alignas(16) std::uint8_t counter0_[16];    // E(K, nonce ‖ 1), added to the hash at the end
    std::uint8_t pending_[16];
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace platform::crypto::detail
