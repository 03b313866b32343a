#include <gtest/gtest.h>

#include "test_support.h"
#include "wasm/wasi/host.h"

using namespace wasm::wasi;
using wasm::component::Caller;
using wasm::component::Kind;
using wasm::component::Val;

namespace {

struct HostState {
    std::unique_ptr<WasiCtx> ctx;
    wasm::component::ResourceTable table;
};

WasiView view_of(Caller& c) {
    auto& h = c.data_as<HostState>();
    return {h.ctx.get(), &h.table};
}

class WasiHost : public ::testing::Test {
protected:
    void SetUp() override {
        auto ctx = WasiCtxBuilder(rnd.source()).stderr_sink(err).monotonic_clock(clock).deny_network().build();
        ASSERT_TRUE(ctx.has_value());
        state.ctx = std::move(*ctx);
        ifaces = wasi_interfaces(view_of);
    }

    const InterfaceDef& iface(const std::string& name) {
        for (const auto& i : ifaces)
            if (i.name == name + "@0.2.12") return i;
        throw std::runtime_error("no interface " + name);
    }

    const wasm::component::HostFuncDef& func(const std::string& in, const std::string& name) {
        for (const auto& f : iface(in).funcs)
            if (f.name == name) return f;
        throw std::runtime_error("no function " + name);
    }

    wasm::Result<std::vector<Val>> call(const std::string& in, const std::string& name, std::vector<Val> args = {}) {
        Caller c{&state, nullptr};
        return func(in, name).call(c, std::move(args));
    }

    Val call1(const std::string& in, const std::string& name, std::vector<Val> args = {}) {
        auto r = call(in, name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message);
        if (!r || r->size() != 1) return Val::bool_(false);
        return (*r)[0];
    }

    wasi_test::CountingRandom rnd;
    std::shared_ptr<wasi_test::RecordingSink> err = std::make_shared<wasi_test::RecordingSink>();
    std::shared_ptr<wasi_test::FakeClock> clock = std::make_shared<wasi_test::FakeClock>();
    HostState state;
    std::vector<InterfaceDef> ifaces;
};

Val bytes_val(const std::string& s) {
    std::vector<Val> items;
    for (char c : s) items.push_back(Val::u8(static_cast<uint8_t>(c)));
    return Val::list(items);
}

}  // namespace

TEST_F(WasiHost, TheTwentySevenInterfacesInOrder) {
    std::vector<std::string> names;
    for (const auto& i : ifaces) names.push_back(i.name);
    std::vector<std::string> expected = {
        "wasi:io/error", "wasi:io/poll", "wasi:io/streams", "wasi:clocks/wall-clock", "wasi:clocks/monotonic-clock",
        "wasi:filesystem/preopens", "wasi:random/random", "wasi:random/insecure", "wasi:random/insecure-seed",
        "wasi:cli/exit", "wasi:cli/environment", "wasi:cli/stdin", "wasi:cli/stdout", "wasi:cli/stderr",
        "wasi:cli/terminal-input", "wasi:cli/terminal-output", "wasi:cli/terminal-stdin", "wasi:cli/terminal-stdout",
        "wasi:cli/terminal-stderr", "wasi:sockets/tcp-create-socket", "wasi:sockets/instance-network",
        "wasi:sockets/network", "wasi:sockets/ip-name-lookup", "wasi:filesystem/types", "wasi:sockets/tcp",
        "wasi:sockets/udp", "wasi:sockets/udp-create-socket"};
    for (auto& e : expected) e += "@0.2.12";
    EXPECT_EQ(names, expected);
    // A few functions and resources by their WIT names.
    EXPECT_EQ(iface("wasi:io/error").funcs.at(0).name, "[method]error.to-debug-string");
    EXPECT_EQ(iface("wasi:io/streams").resources.size(), 2u);
    EXPECT_EQ(iface("wasi:io/streams").funcs.size(), 15u);
    EXPECT_EQ(iface("wasi:sockets/tcp").funcs.size(), 28u);
    EXPECT_EQ(iface("wasi:filesystem/types").funcs.size(), 29u);
}

TEST_F(WasiHost, RegisteringTwiceFails) {
    wasm::component::Linker linker;
    ASSERT_TRUE(add_to_linker(linker, view_of).has_value());
    auto again = add_to_linker(linker, view_of);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().message.find("defined twice"), std::string::npos) << again.error().message;
}

TEST_F(WasiHost, StdinReadsEndAtOnce) {
    Val in = call1("wasi:cli/stdin", "get-stdin");
    ASSERT_EQ(in.kind, Kind::Own);
    Val r = call1("wasi:io/streams", "[method]input-stream.read", {Val::borrow(static_cast<uint32_t>(in.u)), Val::u64(64)});
    EXPECT_EQ(r, Val::err(Val::variant(1)));  // closed
    Val b = call1("wasi:io/streams", "[method]input-stream.blocking-read", {Val::borrow(static_cast<uint32_t>(in.u)), Val::u64(64)});
    EXPECT_EQ(b, Val::err(Val::variant(1)));
    EXPECT_TRUE(clock->sleeps.empty());
}

TEST_F(WasiHost, StdoutDiscardsAndStderrShows) {
    Val out = call1("wasi:cli/stdout", "get-stdout");
    Val errs = call1("wasi:cli/stderr", "get-stderr");
    auto write = [&](const Val& s, const std::string& text) {
        return call1("wasi:io/streams", "[method]output-stream.blocking-write-and-flush",
                     {Val::borrow(static_cast<uint32_t>(s.u)), bytes_val(text)});
    };
    EXPECT_EQ(write(out, "to stdout"), Val::ok());
    EXPECT_EQ(write(errs, "to stderr"), Val::ok());
    EXPECT_EQ(err->text, "to stderr");
    // A blocking write over its limit traps the guest.
    std::string big(4097, 'x');
    EXPECT_FALSE(call("wasi:io/streams", "[method]output-stream.blocking-write-and-flush",
                      {Val::borrow(static_cast<uint32_t>(errs.u)), bytes_val(big)})
                     .has_value());
}

TEST_F(WasiHost, FailedWriteGivesAnErrorResource) {
    Val errs = call1("wasi:cli/stderr", "get-stderr");
    err->broken = true;
    Val r = call1("wasi:io/streams", "[method]output-stream.write", {Val::borrow(static_cast<uint32_t>(errs.u)), bytes_val("x")});
    ASSERT_EQ(r.kind, Kind::Result);
    ASSERT_EQ(r.disc, 1u);
    const Val& se = r.items.at(0);
    ASSERT_EQ(se.disc, 0u);  // last-operation-failed
    uint32_t e = static_cast<uint32_t>(se.items.at(0).u);
    EXPECT_EQ(call1("wasi:io/error", "[method]error.to-debug-string", {Val::borrow(e)}), Val::string("sink is broken"));
    EXPECT_EQ(call1("wasi:filesystem/types", "filesystem-error-code", {Val::borrow(e)}), Val::none());
    // Dropping the error removes it from the table.
    size_t before = state.table.size();
    Caller c{&state, nullptr};
    ASSERT_TRUE(iface("wasi:io/error").resources.at(0).destructor(c, e).has_value());
    EXPECT_EQ(state.table.size(), before - 1);
    EXPECT_FALSE(call("wasi:io/error", "[method]error.to-debug-string", {Val::borrow(e)}).has_value());
}

TEST_F(WasiHost, ClockSubscriptionsAndPoll) {
    uint64_t now = clock->time;
    EXPECT_EQ(call1("wasi:clocks/monotonic-clock", "now"), Val::u64(now));
    Val later = call1("wasi:clocks/monotonic-clock", "subscribe-duration", {Val::u64(500)});
    Val sooner = call1("wasi:clocks/monotonic-clock", "subscribe-instant", {Val::u64(now + 200)});
    Val ready = call1("wasi:io/poll", "[method]pollable.ready", {Val::borrow(static_cast<uint32_t>(sooner.u))});
    EXPECT_EQ(ready, Val::bool_(false));
    Val r = call1("wasi:io/poll", "poll",
                  {Val::list({Val::borrow(static_cast<uint32_t>(later.u)), Val::borrow(static_cast<uint32_t>(sooner.u))})});
    EXPECT_EQ(r, Val::list({Val::u32(1)}));
    EXPECT_EQ(clock->sleeps, (std::vector<uint64_t>{now + 200}));
    ASSERT_TRUE(call("wasi:io/poll", "[method]pollable.block", {Val::borrow(static_cast<uint32_t>(later.u))}).has_value());
    EXPECT_EQ(clock->time, now + 500);
    EXPECT_FALSE(call("wasi:io/poll", "poll", {Val::list({})}).has_value());
    // A duration that would overflow the clock saturates instead of wrapping into the past.
    Val never = call1("wasi:clocks/monotonic-clock", "subscribe-duration", {Val::u64(UINT64_MAX)});
    EXPECT_EQ(call1("wasi:io/poll", "[method]pollable.ready", {Val::borrow(static_cast<uint32_t>(never.u))}), Val::bool_(false));
}

TEST_F(WasiHost, NetworkIsRefused) {
    Val ipv4 = Val::enum_(0);
    Val denied = Val::err(Val::enum_(1));  // access-denied
    EXPECT_EQ(call1("wasi:sockets/tcp-create-socket", "create-tcp-socket", {ipv4}), denied);
    EXPECT_EQ(call1("wasi:sockets/udp-create-socket", "create-udp-socket", {ipv4}), denied);
    Val net = call1("wasi:sockets/instance-network", "instance-network");
    ASSERT_EQ(net.kind, Kind::Own);
    EXPECT_EQ(call1("wasi:sockets/ip-name-lookup", "resolve-addresses",
                    {Val::borrow(static_cast<uint32_t>(net.u)), Val::string("example.com")}),
              Val::err(Val::enum_(20)));  // permanent-resolver-failure
}

TEST_F(WasiHost, NoFilesNoEnvironmentNoTerminals) {
    EXPECT_EQ(call1("wasi:filesystem/preopens", "get-directories"), Val::list({}));
    EXPECT_EQ(call1("wasi:cli/environment", "get-environment"), Val::list({}));
    EXPECT_EQ(call1("wasi:cli/environment", "get-arguments"), Val::list({}));
    EXPECT_EQ(call1("wasi:cli/environment", "initial-cwd"), Val::none());
    for (auto which : {"stdin", "stdout", "stderr"})
        EXPECT_EQ(call1(std::string("wasi:cli/terminal-") + which, std::string("get-terminal-") + which), Val::none());
}

TEST_F(WasiHost, RandomAndExit) {
    Val b = call1("wasi:random/random", "get-random-bytes", {Val::u64(3)});
    EXPECT_EQ(b.list_size(), 3u);
    EXPECT_EQ(call1("wasi:random/insecure", "get-insecure-random-bytes", {Val::u64(5)}).list_size(), 5u);
    Val seed = call1("wasi:random/insecure-seed", "insecure-seed");
    EXPECT_EQ(seed, call1("wasi:random/insecure-seed", "insecure-seed"));
    EXPECT_FALSE(call("wasi:random/random", "get-random-bytes", {Val::u64(UINT64_MAX)}).has_value());
    auto exit = call("wasi:cli/exit", "exit", {Val::err()});
    ASSERT_FALSE(exit.has_value());
    EXPECT_EQ(exit.error().message, "guest exited with status 1");
}
