#include "hash_instructions.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#define TOVRIN_HASH_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace platform::crypto::detail {

#if TOVRIN_HASH_X86

namespace {

// Both flags start false and are raised only once every instruction set their code is compiled for
// has been seen. The gmac flag is set before the check for leaf 7, so a processor without that
// leaf can still use GMAC.
struct CpuFeatures {
    bool sha256 = false;
    bool gmac = false;
    CpuFeatures() {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return;
        bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19), pclmul = c & (1u << 1), aes = c & (1u << 25);
        gmac = ssse3 && sse41 && pclmul && aes;  // the code is compiled for SSE4.1 too
        // __cpuid_count does not check the leaf number, and a leaf beyond the maximum can return
        // another leaf's bits.
        if (__get_cpuid_max(0, nullptr) < 7) return;
        __cpuid_count(7, 0, a, b, c, d);
        sha256 = ssse3 && sse41 && (b & (1u << 29));
    }
};

const CpuFeatures& cpu() {
    static const CpuFeatures features;
    return features;
}

// SHA-256's round constants. The alignment is required: sha256_blocks reads them with
// _mm_load_si128, which faults on an address that is not a multiple of 16.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// How far ahead of the bytes being hashed their cache lines are asked for.
constexpr int kPrefetchAhead = 1024;

}  // namespace

bool has_sha256_instructions() {
    return cpu().sha256;
}
bool has_gmac_instructions() {
    return cpu().gmac;
}

// Call only when has_sha256_instructions() is true. Neither state nor data needs alignment, and
// zero blocks leave the state as it was.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks(std::uint32_t state[8],
                                                               const std::uint8_t* data, std::size_t blocks) {
    // Reverses the bytes within each 32-bit word, since the message is big-endian: bytes 61 62 63
    // 80 load as 0x61626380.
    const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The instructions keep the state as ABEF and CDGH.
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    // The variable names list the lanes from highest to lowest. Here 0x1B reverses e, f, g, h,
    // leaving e on top; the next two lines pair the halves into ABEF and CDGH.
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        // Fetched ahead: a file's pages lie apart in memory, where the processor's own prefetching stops.
        _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchAhead, _MM_HINT_T0);
        // The state from before the block is added back after its 64 rounds, so it has to be kept.
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i w[4];  // the message schedule, four words at a time: w[g % 4] holds words 4g … 4g+3
#pragma GCC unroll 16
        // Sixteen groups of four rounds. The first four take their words from the message, the
        // others derive them from the previous sixteen words.
        for (int g = 0; g < 16; ++g) {
            __m128i words;
            if (g < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)),
                                         byte_order);
            } else {
                // W[t] = σ1(W[t-2]) + W[t-7] + σ0(W[t-15]) + W[t-16]
                __m128i partial = _mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]);
                // Adds W[t-7], which straddles two vectors. For g = 4, words 8 to 11 and 12 to 15
                // are joined and shifted by one word, giving 9 to 12. The msg1 step before it
                // supplied the W[t-16] and σ0 terms.
                partial = _mm_add_epi32(partial, _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
                // Adds the σ1 term. The upper two new words depend on the lower two, which the
                // instruction resolves itself.
                words = _mm_sha256msg2_epu32(partial, w[(g + 3) % 4]);
            }
            // Overwrites the oldest four words, which no later group needs.
            w[g % 4] = words;
            __m128i message =
                _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
            // Each instruction runs two rounds on the low two words of message. After two rounds
            // the old ABEF is the new CDGH, so the variables swap roles here and swap back on the
            // next line, where 0x0E brings the upper two words down.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(message, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    // Undoes the lane order from the start, so that a to d and e to h are stored in memory order
    // again.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

namespace {

#define TOVRIN_GMAC_TARGET __attribute__((target("aes,pclmul,ssse3,sse4.1")))

// Turns a block whose first byte is the most significant into a register value that the carry-less
// multiply can work on; applying it twice restores the input.
TOVRIN_GMAC_TARGET inline __m128i byte_reversed(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL));
}

// The 256-bit carry-less product of a and b, added into its low, middle and high parts (the middle one
// straddles the other two until fold() adds it in).
TOVRIN_GMAC_TARGET inline void multiply_add(__m128i a, __m128i b, __m128i& lo, __m128i& mid, __m128i& hi) {
    // The constants choose the 64-bit halves: 0x00 both low, 0x11 both high, 0x10 and 0x01 the two
    // cross products. Addition here is XOR, so sums of many products never overflow.
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
    mid =
        _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
}

// The middle part's low half belongs in the top of lo and its high half in the bottom of hi. Call
// it once, after the last multiply_add of a sum.
TOVRIN_GMAC_TARGET inline void fold(__m128i& lo, __m128i mid, __m128i& hi) {
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
}

// Reduces a 256-bit product of byte-reversed field elements modulo GCM's polynomial x^128 + x^7 + x^2 + x
// + 1. GCM numbers its bits from the other end, so the product is first shifted left by one.
TOVRIN_GMAC_TARGET inline __m128i reduce(__m128i lo, __m128i hi) {
    // There is no one-bit shift of a whole register, so each 32-bit lane is shifted alone and its
    // lost top bit is carried into the next lane; across takes the top bit of lo into hi.
    __m128i lo_carry = _mm_srli_epi32(lo, 31);
    __m128i hi_carry = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    __m128i across = _mm_srli_si128(lo_carry, 12);
    hi_carry = _mm_slli_si128(hi_carry, 4);
    lo_carry = _mm_slli_si128(lo_carry, 4);
    lo = _mm_or_si128(lo, lo_carry);
    hi = _mm_or_si128(_mm_or_si128(hi, hi_carry), across);

    // The left shifts by 31, 30 and 25 collect the bits that the right shifts by 1, 2 and 7 below
    // push out of each lane.
    __m128i a = _mm_slli_epi32(lo, 31);
    __m128i b = _mm_slli_epi32(lo, 30);
    __m128i c = _mm_slli_epi32(lo, 25);
    a = _mm_xor_si128(_mm_xor_si128(a, b), c);
    b = _mm_srli_si128(a, 4);
    a = _mm_slli_si128(a, 12);
    // The lowest lane's bits must enter lo before the right shifts, which have to see them; the
    // other three lanes' bits wait in b and are added afterwards.
    lo = _mm_xor_si128(lo, a);
    __m128i d =
        _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    d = _mm_xor_si128(d, b);
    lo = _mm_xor_si128(lo, d);
    return _mm_xor_si128(hi, lo);
}

TOVRIN_GMAC_TARGET inline __m128i field_multiply(__m128i a, __m128i b) {
    __m128i lo = _mm_setzero_si128(), mid = _mm_setzero_si128(), hi = _mm_setzero_si128();
    multiply_add(a, b, lo, mid, hi);
    fold(lo, mid, hi);
    return reduce(lo, hi);
}

// Round is a template parameter because the instruction takes its round constant as an immediate.
// 0xff selects the result that is substituted, rotated and combined with that constant.
template <int Round>
TOVRIN_GMAC_TARGET inline __m128i next_even_key(__m128i previous, __m128i odd) {
    __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, Round), 0xff);
    // These two steps turn each word into the XOR of itself and all lower ones: words 1, 2, 4, 8
    // become 1, 3, 6, 12 and then 1, 3, 7, 15.
    previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
    previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 8));
    return _mm_xor_si128(previous, assist);
}

// AES-256's in-between step: 0xaa selects the substituted word without rotation or round constant.
TOVRIN_GMAC_TARGET inline __m128i next_odd_key(__m128i previous, __m128i even) {
    __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa);
    previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
    previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 8));
    return _mm_xor_si128(previous, assist);
}

// Writes 15 round keys to k, which must be 16-byte aligned. The first two are the key itself, and
// each later one depends on the two before it, so the order is fixed.
TOVRIN_GMAC_TARGET void expand_aes256_key(const std::uint8_t* key, __m128i* k) {
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    k[2] = next_even_key<0x01>(k[0], k[1]);
    k[3] = next_odd_key(k[1], k[2]);
    k[4] = next_even_key<0x02>(k[2], k[3]);
    k[5] = next_odd_key(k[3], k[4]);
    k[6] = next_even_key<0x04>(k[4], k[5]);
    k[7] = next_odd_key(k[5], k[6]);
    k[8] = next_even_key<0x08>(k[6], k[7]);
    k[9] = next_odd_key(k[7], k[8]);
    k[10] = next_even_key<0x10>(k[8], k[9]);
    k[11] = next_odd_key(k[9], k[10]);
    k[12] = next_even_key<0x20>(k[10], k[11]);
    k[13] = next_odd_key(k[11], k[12]);
    k[14] = next_even_key<0x40>(k[12], k[13]);
}

TOVRIN_GMAC_TARGET __m128i aes256_encrypt(const __m128i* k, __m128i block) {
    block = _mm_xor_si128(block, k[0]);
    for (int i = 1; i < 14; ++i) block = _mm_aesenc_si128(block, k[i]);
    return _mm_aesenclast_si128(block, k[14]);
}

TOVRIN_GMAC_TARGET inline __m128i load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
TOVRIN_GMAC_TARGET inline void store(void* p, __m128i x) {
    _mm_storeu_si128(static_cast<__m128i*>(p), x);
}

// Hashes whole 16-byte blocks into `hash`: eight at a time, each multiplied by its own power of H and reduced
// once (the reduction is linear), then one at a time.
TOVRIN_GMAC_TARGET void hash_blocks(std::uint8_t* hash_bytes, const std::uint8_t* powers,
                                    const std::uint8_t* data, std::size_t blocks) {
    __m128i hash = load(hash_bytes);
    __m128i h[8];
    for (int i = 0; i < 8; ++i) h[i] = load(powers + 16 * i);
    for (; blocks >= 8; blocks -= 8, data += 128) {
        _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchAhead, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchAhead + 64, _MM_HINT_T0);
        __m128i lo = _mm_setzero_si128(), mid = _mm_setzero_si128(), hi = _mm_setzero_si128();
        // Stepwise hashing would multiply the first block by H eight times and the last once. So
        // the first, with the running hash mixed in, takes H^8 from h[7], and block i takes
        // H^(8-i).
        multiply_add(_mm_xor_si128(hash, byte_reversed(load(data))), h[7], lo, mid, hi);
#pragma GCC unroll 8
        for (int i = 1; i < 8; ++i) multiply_add(byte_reversed(load(data + 16 * i)), h[7 - i], lo, mid, hi);
        fold(lo, mid, hi);
        hash = reduce(lo, hi);
    }
    // The one to seven blocks left over use H alone, each with its own reduction.
    for (; blocks > 0; --blocks, data += 16)
        hash = field_multiply(_mm_xor_si128(hash, byte_reversed(load(data))), h[0]);
    store(hash_bytes, hash);
}

}  // namespace

// Needs has_gmac_instructions() to be true. The round keys must be expanded first, as both H and
// the counter block are encrypted with them.
TOVRIN_GMAC_TARGET Gmac::Gmac(const std::uint8_t* key, const std::uint8_t* nonce) {
    __m128i* k = reinterpret_cast<__m128i*>(round_keys_);
    expand_aes256_key(key, k);
    __m128i h = byte_reversed(aes256_encrypt(k, _mm_setzero_si128()));
    __m128i power = h;
    for (int i = 0; i < 8; ++i) {
        // Slot i receives H^(i+1), the order hash_blocks expects.
        store(powers_ + 16 * i, power);
        power = field_multiply(power, h);
    }
    std::uint8_t j0[16] = {};
    std::memcpy(j0, nonce, 12);
    // The counter block is the 12-byte nonce followed by a 32-bit big-endian 1.
    j0[15] = 1;
    store(counter0_, aes256_encrypt(k, load(j0)));
    store(hash_, _mm_setzero_si128());
}

// The message may be split in any way without changing the tag. On return fewer than 16 bytes are
// pending: with 10 pending, 4 more only make 14; then 20 more complete that block with 2, hash
// another 16 and leave 2.
void Gmac::update(const std::uint8_t* data, std::size_t size) {
    total_ += size;
    if (pending_size_ > 0) {
        std::size_t take = size < 16 - pending_size_ ? size : 16 - pending_size_;
        std::memcpy(pending_ + pending_size_, data, take);
        pending_size_ += take;
        data += take;
        size -= take;
        if (pending_size_ < 16) return;
        hash_blocks(hash_, powers_, pending_, 1);
        pending_size_ = 0;
    }
    hash_blocks(hash_, powers_, data, size / 16);
    data += size / 16 * 16;
    size %= 16;
    std::memcpy(pending_, data, size);
    pending_size_ = size;
}

TOVRIN_GMAC_TARGET void Gmac::finish(std::uint8_t tag[16]) {
    if (pending_size_ > 0) {
        // A partial last block is padded with zeros; the true length, hashed next, tells it from a
        // message that ends in zeros.
        std::memset(pending_ + pending_size_, 0, 16 - pending_size_);
        hash_blocks(hash_, powers_, pending_, 1);
    }
    // The lengths block: the message's length in bits, then the (empty) ciphertext's, both big-endian.
    std::uint8_t lengths[16] = {};
    std::uint64_t bits = total_ * 8;
    for (int i = 0; i < 8; ++i) lengths[7 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    hash_blocks(hash_, powers_, lengths, 1);
    // The hash goes back to byte order before the XOR because counter0_ was stored unreversed.
    store(tag, _mm_xor_si128(byte_reversed(load(hash_)), load(counter0_)));
    std::memset(round_keys_, 0, sizeof round_keys_);
    std::memset(powers_, 0, sizeof powers_);
}

#else  // no such instructions here: crypto.cpp takes its portable paths

// With both answers false, sha256 uses libsodium and bulk_mac returns nullopt for GMAC, so the
// aborting functions below are reached only by a caller that skipped the question.
bool has_sha256_instructions() {
    return false;
}
bool has_gmac_instructions() {
    return false;
}
void sha256_blocks(std::uint32_t*, const std::uint8_t*, std::size_t) {
    std::abort();
}
Gmac::Gmac(const std::uint8_t*, const std::uint8_t*) {
    std::abort();
}
void Gmac::update(const std::uint8_t*, std::size_t) {
    std::abort();
}
void Gmac::finish(std::uint8_t*) {
    std::abort();
}

#endif

}  // namespace platform::crypto::detail
