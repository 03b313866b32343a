// The WASI host against the real JS-runtime components built in plugin-runtime/dist: their WASI imports link
// (also under an older patch version), and with the plugin world stubbed they instantiate and run a plugin.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "component_support.h"
#include "test_support.h"
#include "wasm/component/instance.h"
#include "wasm/wasi/host.h"

using namespace wasm::component;
using namespace wasm::wasi;
using namespace wasi_test;

namespace {

// What the host callbacks work on. The test puts its address in store.user_data, and the callbacks
// get it back through data_as, so it must stay alive while the guest can call out.
struct HostState {
    std::unique_ptr<WasiCtx> ctx;
    ResourceTable table;
    std::vector<std::string> calls;  // plugin-world calls, "interface#function"
    std::vector<std::string> logs;   // log.log messages
};

// Handed to add_to_linker so that the WASI functions find the context and table of the calling
// store. Both pointers are borrowed from HostState.
WasiView view_of(Caller& c) {
    auto& h = c.data_as<HostState>();
    return {h.ctx.get(), &h.table};
}

// Stubs every function of the plugin world's imports with the types the component declares: each call is
// recorded and answered with the plain value of its result type; log.log also keeps the message.
wasm::Result<void> stub_plugin_world(Linker& linker, const ComponentAst& ast) {
    for (const auto& imp : ast.imports) {
        // WASI imports are left to add_to_linker, and only imports that are instances have exports
        // to stub.
        if (is_wasi(imp.name) || !imp.desc.instance) continue;
        auto inst = linker.instance(imp.name);
        if (!inst) return std::unexpected(inst.error());
        // Maps the component's resource ids to the host's. It is filled by a full pass before any
        // function is defined, since a signature may name a resource that is listed after it.
        std::map<uint64_t, ResourceId> map;
        for (const auto& e : imp.desc.instance->exports) {
            if (e.desc.tag != ExternDesc::Tag::Type || !e.desc.fresh_resource) continue;
            auto id = fresh_resource(e.name);
            map[e.desc.type->resource.id] = id;
            // The callback has nothing to release, because the stubs keep no data behind a
            // resource.
            auto r = inst->resource(e.name, id, [](Caller&, uint32_t) -> wasm::Result<void> { return {}; });
            if (!r) return r;
        }
        for (const auto& e : imp.desc.instance->exports) {
            if (e.desc.tag != ExternDesc::Tag::Func) continue;
            // A copy, so the component's own AST keeps its ids; rebind likewise builds new types
            // instead of changing shared ones.
            FuncType ft = *e.desc.func;
            for (auto& p : ft.params) p.type = rebind(p.type, map);
            for (auto& r : ft.results) r.type = rebind(r.type, map);
            std::string label = imp.name + "#" + e.name;
            // The name is matched up to the '@', so the version of the log interface does not
            // matter.
            bool is_log = imp.name.rfind("tovrin:plugin/log@", 0) == 0 && e.name == "log";
            auto results = ft.results;
            // Everything is captured by value because the linker calls this long after the loop
            // variables are gone.
            auto r = inst->func_new(e.name, ft, [label, is_log, results](Caller& c, std::vector<Val> args)
                                                    -> wasm::Result<std::vector<Val>> {
                auto& h = c.data_as<HostState>();
                h.calls.push_back(label);
                // The message is the second argument of log.
                if (is_log) h.logs.push_back(args.at(1).s);
                std::vector<Val> out;
                for (const auto& res : results) {
                    // An owned handle would need a real resource behind it, so the call fails and
                    // names the function instead of returning an invented handle.
                    if (res.type->kind == Kind::Own) return std::unexpected(wasm::Error(label + " is not stubbed"));
                    out.push_back(plain_value(*res.type));
                }
                return out;
            });
            if (!r) return r;
        }
    }
    return {};
}

// The system clock, counting how often it is read and slept on.
class CountingClock : public MonotonicClock {
public:
    // Counted per call, so the test can tell one long sleep from busy polling. Time itself still
    // comes from the system clock, which keeps real timers working.
    uint64_t reads = 0, sleeps = 0;
    uint64_t now() override {
        ++reads;
        return system_monotonic_clock()->now();
    }
    uint64_t resolution() override { return system_monotonic_clock()->resolution(); }
    wasm::Result<void> sleep_until(uint64_t instant) override {
        ++sleeps;
        return system_monotonic_clock()->sleep_until(instant);
    }
};

// Runs each test once per component file, with the file name as the parameter. A component that is
// not built skips its tests, and one that does not compile fails them before the body starts.
class RealComponent : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        auto bytes = read_component(GetParam());
        if (!bytes) GTEST_SKIP() << GetParam() << " is not built (run `npm run build` in plugin-runtime)";
        auto c = CompiledComponent::compile(engine, *bytes);
        ASSERT_TRUE(c) << chain(c.error());
        compiled = *c;
    }

    // Declared before compiled, so it is destroyed after it.
    wasm::Engine engine;
    std::shared_ptr<const CompiledComponent> compiled;
};

}  // namespace

TEST_P(RealComponent, WasiImportsLinkAlsoAtAnOlderPatchVersion) {
    // The empty string keeps the versions the component was built with.
    for (const std::string version : {"", "0.2.0"}) {
        // Copied because the imports are rewritten below, while the compiled component's AST is
        // const and shared.
        auto ast = std::make_shared<ComponentAst>(*compiled->ast);
        std::vector<NamedExtern> wasi;
        for (auto imp : ast->imports) {
            if (!is_wasi(imp.name)) continue;
            if (!version.empty()) imp.name = imp.name.substr(0, imp.name.rfind('@') + 1) + version;
            wasi.push_back(imp);
        }
        // Without this, a component whose WASI imports were not recognised would link trivially
        // and pass.
        ASSERT_GE(wasi.size(), 10u);
        // With only the WASI imports left, linking needs no stubs for the plugin world.
        ast->imports = wasi;
        Linker linker;
        ASSERT_TRUE(add_to_linker(linker, view_of));
        auto pre = linker.instantiate_pre(ast);
        EXPECT_TRUE(pre) << version << ": " << chain(pre.error());
    }
}

TEST_P(RealComponent, RunsAPluginWithTheWasiHost) {
    Linker linker;
    ASSERT_TRUE(add_to_linker(linker, view_of));
    // Both sets of definitions must be in the linker before instantiate_pre resolves the
    // component's imports.
    ASSERT_TRUE(stub_plugin_world(linker, *compiled->ast));
    auto pre = linker.instantiate_pre(compiled->ast);
    ASSERT_TRUE(pre) << chain(pre.error());

    wasi_test::CountingRandom rnd;
    // The test keeps its own shared pointers to the sink and the clock so that it can inspect them
    // after the guest has run.
    auto err = std::make_shared<wasi_test::RecordingSink>();
    auto clock = std::make_shared<CountingClock>();
    auto ctx = WasiCtxBuilder(rnd.source()).stderr_sink(err).monotonic_clock(clock).deny_network().build();
    ASSERT_TRUE(ctx);
    HostState host;
    host.ctx = std::move(*ctx);
    wasm::Store store(engine);
    // Set before instantiation, because from then on an import may be called and will look for
    // HostState here. host is declared before store and so outlives it.
    store.user_data = &host;
    // Set once, so instantiation and all the calls below draw on the same budget.
    ASSERT_TRUE(store.set_fuel(20'000'000'000ull));
    auto inst = ComponentInstance::instantiate(store, *pre, compiled);
    ASSERT_TRUE(inst) << chain(inst.error());

    // Both exports return a result with no ok value and a string as the error.
    FuncType init_t{{{"source", t::string()}, {"filename", t::string()}}, {{"", t::result(nullptr, t::string())}}};
    auto run_item = t::record({{"key", t::string()}, {"input", t::string()}});
    FuncType run_t{{{"computation", t::string()}, {"items", t::list(run_item)}}, {{"", t::result(nullptr, t::string())}}};
    auto init_at = pre->instance_export("tovrin:plugin/runtime@0.1.0", "init");
    auto run_at = pre->instance_export("tovrin:plugin/computations@0.1.0", "run");
    ASSERT_TRUE(init_at && run_at);
    auto init = inst->typed_func(*pre, *init_at, init_t);
    auto run = inst->typed_func(*pre, *run_at, run_t);
    ASSERT_TRUE(init) << chain(init.error());
    ASSERT_TRUE(run) << chain(run.error());

    // Separates two kinds of failure: a call that fails outright is recorded here and yields a
    // placeholder bool, while an error the plugin runtime reports comes back as the result value
    // for the caller to check.
    auto call_init = [&](const std::string& source) {
        std::vector<Val> args{Val::string(source), Val::string("plugin.js")};
        auto r = init->call(store, args);
        EXPECT_TRUE(r) << chain(r.error());
        return r ? r->at(0) : Val::bool_(false);
    };
    auto call_run = [&](const std::string& id) {
        std::vector<Val> args{Val::string(id), Val::list({})};
        auto r = run->call(store, args);
        EXPECT_TRUE(r) << chain(r.error());
        return r ? r->at(0) : Val::bool_(false);
    };

    // Unfinished source must give the error case (disc 1), with a message naming the file passed
    // to init. The same instance then loads valid source, so a failed init must not spoil it.
    Val bad = call_init("module.exports = {");
    ASSERT_EQ(bad.disc, 1u);
    EXPECT_NE(bad.items.at(0).s.find("plugin.js"), std::string::npos) << bad.items.at(0).s;

    // Computation 'c' checks the host's clock and random source from inside the guest. Date.now()
    // counts milliseconds, so a clock stuck at zero or returning seconds stays below 1.6e12 and
    // makes the run fail.
    const std::string source = R"(module.exports = { id: 'p', computations: [
        { id: 'c', version: 1, run(ctx) {
            console.log('line for stdout');
            console.error('line for stderr');
            const t0 = Date.now();
            if (!(t0 > 1.6e12) || !(Math.random() < 1)) throw new Error("clock or random broken");
        } },
        { id: 'boom', version: 1, run() { throw new Error('boom in run'); } },
        { id: 'wait', version: 1, async run() { await new Promise((r) => setTimeout(r, 30)); } }] };)";
    ASSERT_EQ(call_init(source), Val::ok());
    Val ran = call_run("c");
    ASSERT_EQ(ran, Val::ok()) << (ran.items.empty() ? "" : ran.items[0].s);
    // The comparison is exact: both console calls arrive in order, and neither the failed init nor
    // the good one may have logged anything.
    EXPECT_EQ(host.logs, (std::vector<std::string>{"line for stdout", "line for stderr"}));
    // Standard error is the runner's (here a recording sink); standard output went nowhere. The QuickJS
    // build's console writes only to the log import, never to standard output or standard error.
    EXPECT_EQ(err->text.find("line for stdout"), std::string::npos) << err->text;
    // Only the build without "qjs" in its name also copies console.error to standard error;
    // neither copies console.log there.
    if (GetParam().find("qjs") == std::string::npos)
        EXPECT_EQ(err->text, "line for stderr\n");
    else
        EXPECT_EQ(err->text, "");

    // An exception thrown by the plugin must come back as an error value with its message, not as
    // a failed call.
    Val boom = call_run("boom");
    ASSERT_EQ(boom.disc, 1u);
    EXPECT_NE(boom.items.at(0).s.find("boom in run"), std::string::npos) << boom.items.at(0).s;

    if (GetParam().find("qjs") == std::string::npos) {
        // SpiderMonkey settles a returned promise: its timer waits on a monotonic-clock pollable, by sleeping.
        uint64_t t0 = system_monotonic_clock()->now();
        // Earlier calls have already read the clock, so only the difference counts below.
        uint64_t reads = clock->reads;
        Val waited = call_run("wait");
        EXPECT_EQ(waited, Val::ok()) << (waited.items.empty() ? "" : waited.items[0].s);
        // The script's 30 ms timer is 30,000,000 ns on this clock.
        EXPECT_GE(system_monotonic_clock()->now() - t0, 30'000'000u);
        EXPECT_GE(clock->sleeps, 1u);
        // A poll that sleeps once reads the clock twice, before and after, so a sleeping wait
        // stays far below 100 where spinning for 30 ms would not.
        EXPECT_LT(clock->reads - reads, 100u);  // it slept rather than spun
    }
}

// The last argument supplies readable test names, as the file names contain a dot, which
// GoogleTest does not accept in a name.
INSTANTIATE_TEST_SUITE_P(Dist, RealComponent,
                         ::testing::Values("tovrin_plugin_qjs.wasm", "tovrin_plugin_js.wasm"),
                         [](const auto& info) { return info.param.find("qjs") != std::string::npos ? "quickjs" : "spidermonkey"; });
