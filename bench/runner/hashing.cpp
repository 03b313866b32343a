// What a warm start's hashing costs: platform::crypto's SHA-256 and bulk MAC beside libsodium's portable
// SHA-256 and keyed BLAKE2b (what the runner used before), over bytes in the processor's cache and over a
// file mapped as the runner maps its cache file. Built and run by hashing.sh.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"

namespace crypto = platform::crypto;

namespace {

template <class F>
double best_ms(F&& f, int rounds) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(
            best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void compare(const char* what, std::span<const std::uint8_t> bytes, int rounds) {
    crypto::Bytes key(32, 7), nonce(crypto::kBulkMacNonceBytes, 9), out(64);
    double ours_sha = best_ms([&] { crypto::sha256(bytes); }, rounds);
    double peer_sha = best_ms([&] { crypto_hash_sha256(out.data(), bytes.data(), bytes.size()); }, rounds);
    double ours_mac =
        best_ms([&] { crypto::bulk_mac(crypto::bulk_mac_kind(), key, nonce, {bytes}); }, rounds);
    double peer_mac = best_ms([&] { crypto::keyed_hash(key, {bytes}); }, rounds);
    auto gbs = [&](double ms) { return static_cast<double>(bytes.size()) / ms / 1e6; };
    auto row = [&](const std::string& label, double ms, double peer) {
        std::printf("  %-36s %9.3f %9.2f", label.c_str(), ms, gbs(ms));
        if (peer > 0) std::printf(" %9.3f", ms / peer);
        std::printf("\n");
    };
    std::printf("%-38s %9s %9s %9s\n", what, "ms", "GB/s", "/peer");
    row(std::string("SHA-256, ") +
            (crypto::sha256_uses_processor_instructions() ? "SHA instructions" : "portable"),
        ours_sha, peer_sha);
    row("peer: libsodium SHA-256", peer_sha, 0);
    row(std::string("bulk MAC, ") +
            (crypto::bulk_mac_kind() == crypto::BulkMacKind::aes_gmac ? "AES-256-GMAC" : "keyed BLAKE2b"),
        ours_mac, peer_mac);
    row("peer: libsodium keyed BLAKE2b", peer_mac, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    std::vector<std::uint8_t> small(1 << 20);
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    compare("1 MiB in the processor's cache", small, 50);
    if (argc > 1) {
        auto file = platform::File::open(argv[1], platform::FileMode::read);
        auto mapped = file ? file->read_all_shared() : platform::Result<platform::SharedBytes>{};
        if (!file || !mapped) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        char what[64];
        std::snprintf(what, sizeof what, "%.1f MB file, mapped",
                      static_cast<double>(mapped->bytes.size()) / 1e6);
        compare(what, mapped->bytes, 7);
    }
}
