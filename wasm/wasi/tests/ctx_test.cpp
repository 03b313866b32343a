#include <gtest/gtest.h>

#include <set>

#include "test_support.h"
#include "wasm/wasi/ctx.h"

using namespace wasm::wasi;
using wasi_test::CountingRandom;
using wasi_test::RecordingSink;

TEST(WasiCtx, PluginDefaults) {
    CountingRandom rnd;
    auto built = WasiCtxBuilder(rnd.source()).deny_network().build();
    ASSERT_TRUE(built.has_value()) << built.error().message;
    auto& ctx = **built;
    EXPECT_TRUE(ctx.env.empty());
    EXPECT_TRUE(ctx.args.empty());
    EXPECT_FALSE(ctx.initial_cwd.has_value());
    EXPECT_FALSE(ctx.network.ip_name_lookup);
    EXPECT_FALSE(ctx.network.udp);
    EXPECT_FALSE(ctx.network.tcp);
    InputStream in(ctx.stdin_source);
    auto r = in.read(16);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().closed);
    OutputStream out(ctx.stdout_sink);
    EXPECT_TRUE(out.write(std::vector<uint8_t>{'a'}).value().has_value());
    EXPECT_EQ(ctx.wall->now().seconds > 1'600'000'000u, true);  // a real wall clock
}

TEST(WasiCtx, StderrGoesToTheGivenSink) {
    CountingRandom rnd;
    auto sink = std::make_shared<RecordingSink>();
    auto ctx = WasiCtxBuilder(rnd.source()).stderr_sink(sink).build();
    ASSERT_TRUE(ctx.has_value());
    OutputStream err((*ctx)->stderr_sink);
    ASSERT_TRUE(err.blocking_write_and_flush(std::vector<uint8_t>{'o', 'k'}).value().has_value());
    EXPECT_EQ(sink->text, "ok");
}

TEST(WasiCtx, RandomComesFromTheSecureSource) {
    CountingRandom rnd;
    auto ctx = WasiCtxBuilder(rnd.source()).build();
    ASSERT_TRUE(ctx.has_value());
    int seeded = *rnd.calls;
    EXPECT_EQ(seeded, 1);  // the insecure generator and seed are drawn once
    auto b = (*ctx)->random_bytes(4);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*rnd.calls, 2);
    EXPECT_EQ(*b, (std::vector<uint8_t>{49, 50, 51, 52}));  // the 48 seed bytes came first
    EXPECT_TRUE((*ctx)->random_bytes(0).value().empty());
    EXPECT_FALSE((*ctx)->random_bytes(kMaxRandomBytes + 1).has_value());
    EXPECT_FALSE((*ctx)->insecure_random_bytes(kMaxRandomBytes + 1).has_value());
}

TEST(WasiCtx, InsecureGeneratorVariesAndSeedIsFixed) {
    CountingRandom rnd;
    auto ctx = WasiCtxBuilder(rnd.source()).build();
    ASSERT_TRUE(ctx.has_value());
    std::set<uint64_t> seen;
    for (int i = 0; i < 100; ++i) seen.insert((*ctx)->insecure_random->next_u64());
    EXPECT_EQ(seen.size(), 100u);
    auto bytes = (*ctx)->insecure_random_bytes(13);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 13u);
    EXPECT_NE((*ctx)->insecure_seed, (std::pair<uint64_t, uint64_t>{0, 0}));
    int calls = *rnd.calls;
    (void)(*ctx)->insecure_random->next_u64();
    EXPECT_EQ(*rnd.calls, calls);  // the insecure generator never touches the secure source
}

TEST(WasiCtx, FailingSecureSource) {
    SecureRandomSource broken = [](std::span<uint8_t>) -> wasm::Result<void> {
        return std::unexpected(wasm::Error("no entropy"));
    };
    auto ctx = WasiCtxBuilder(broken).build();
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().causes.front(), "no entropy");
    EXPECT_FALSE(WasiCtxBuilder(nullptr).build().has_value());
}
