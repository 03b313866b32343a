/*
 * Serves random numbers for a WASI context and holds the builder that puts such a context
 * together. The builder starts from closed defaults (empty stdin, discarded output, system
 * clocks), its setters replace single parts, and build() draws on the secure source to seed the
 * insecure generator before it hands the context over. Secure requests go to the caller's source,
 * while insecure ones advance the generator's own state. Byte requests of both kinds pass the same
 * length limit first.
 */
#include "wasm/wasi/ctx.h"

#include <cstring>

namespace wasm::wasi {

namespace {

std::unexpected<Error> fail(std::string m) { return std::unexpected(Error(std::move(m))); }

// k must lie between 1 and 63, because a shift by 64 is undefined; the callers here use 7 and 45.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

Result<void> check_len(uint64_t len) {
    if (len > kMaxRandomBytes)
        return fail("random: " + std::to_string(len) + " bytes asked for, more than the limit of " +
                    std::to_string(kMaxRandomBytes));
    return {};
}

}  // namespace

InsecureRandom::InsecureRandom(std::array<uint64_t, 4> seed) : s_(seed) {
    // An all-zero state would only ever yield zeroes.
    if (s_[0] == 0 && s_[1] == 0 && s_[2] == 0 && s_[3] == 0) s_[0] = 0x9e3779b97f4a7c15ull;
}

uint64_t InsecureRandom::next_u64() {
    // This is the xoshiro256** step. The result is taken from s_[1] before the state changes, and
    // the order below matters because later lines read words that earlier ones have updated.
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

std::vector<uint8_t> InsecureRandom::bytes(uint64_t len) {
    std::vector<uint8_t> out(static_cast<size_t>(len));
    size_t i = 0;
    while (i < out.size()) {
        uint64_t v = next_u64();
        // For 11 bytes the loop copies 8 and then 3, dropping the other 5 bytes of the second
        // number.
        size_t n = std::min<size_t>(8, out.size() - i);
        std::memcpy(out.data() + i, &v, n);
        i += n;
    }
    return out;
}

Result<std::vector<uint8_t>> WasiCtx::random_bytes(uint64_t len) {
    // Checked before the vector is sized, so an oversized request allocates nothing.
    if (auto c = check_len(len); !c) return std::unexpected(c.error());
    std::vector<uint8_t> out(static_cast<size_t>(len));
    if (!out.empty()) {
        if (auto r = secure_random(out); !r) return std::unexpected(r.error().context("secure random source failed"));
    }
    return out;
}

Result<uint64_t> WasiCtx::random_u64() {
    auto b = random_bytes(8);
    if (!b) return std::unexpected(b.error());
    uint64_t v = 0;
    std::memcpy(&v, b->data(), 8);
    return v;
}

Result<std::vector<uint8_t>> WasiCtx::insecure_random_bytes(uint64_t len) {
    if (auto c = check_len(len); !c) return std::unexpected(c.error());
    return insecure_random->bytes(len);
}

WasiCtxBuilder::WasiCtxBuilder(SecureRandomSource secure_random) : ctx_(std::make_unique<WasiCtx>()) {
    ctx_->stdin_source = empty_source();
    ctx_->stdout_sink = discard_sink();
    ctx_->stderr_sink = discard_sink();
    ctx_->monotonic = system_monotonic_clock();
    ctx_->wall = system_wall_clock();
    ctx_->secure_random = std::move(secure_random);
}

WasiCtxBuilder& WasiCtxBuilder::stdout_sink(std::shared_ptr<OutputSink> s) {
    ctx_->stdout_sink = std::move(s);
    return *this;
}
WasiCtxBuilder& WasiCtxBuilder::stderr_sink(std::shared_ptr<OutputSink> s) {
    ctx_->stderr_sink = std::move(s);
    return *this;
}
WasiCtxBuilder& WasiCtxBuilder::inherit_stderr() { return stderr_sink(process_stderr_sink()); }
WasiCtxBuilder& WasiCtxBuilder::monotonic_clock(std::shared_ptr<MonotonicClock> c) {
    ctx_->monotonic = std::move(c);
    return *this;
}
WasiCtxBuilder& WasiCtxBuilder::wall_clock(std::shared_ptr<WallClock> c) {
    ctx_->wall = std::move(c);
    return *this;
}
WasiCtxBuilder& WasiCtxBuilder::deny_network() {
    ctx_->network = NetworkSwitches{false, false, false};
    return *this;
}

// Success moves ctx_ out, so a second call stops at the first check; a failed seeding leaves ctx_
// in place.
Result<std::unique_ptr<WasiCtx>> WasiCtxBuilder::build() {
    if (!ctx_) return fail("the WASI context was already built");
    if (!ctx_->secure_random) return fail("no secure random source was given");
    // Bytes 0 to 31 become the generator state, 32 to 39 and 40 to 47 the two halves of
    // insecure_seed, so the seed shown to the guest shares no bytes with the state.
    std::array<uint8_t, 48> seed{};
    if (auto r = ctx_->secure_random(seed); !r)
        return std::unexpected(r.error().context("seeding the insecure generator failed"));
    std::array<uint64_t, 4> state{};
    std::memcpy(state.data(), seed.data(), 32);
    ctx_->insecure_random = std::make_unique<InsecureRandom>(state);
    std::memcpy(&ctx_->insecure_seed.first, seed.data() + 32, 8);
    std::memcpy(&ctx_->insecure_seed.second, seed.data() + 40, 8);
    return std::move(ctx_);
}

}  // namespace wasm::wasi
