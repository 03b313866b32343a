// The runtime's half of the plugin-runtime benchmark: one JS-runtime component and the benchmark plugin on the
// project's own component runtime (wasm/component with the WASI host of wasm/wasi), timed phase by phase the
// way peer.mjs times them under Node.js. Prints one JSON object.
//
//   plugin_runtime_bench <component.wasm> <plugin.cjs> [cpu rounds] [--no-budget]
//
// By default the engine compiles fuel and epoch checks in, as the plugin runner does; --no-budget leaves them
// out, to show what they cost.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "wasm/component/instance.h"
#include "wasm/wasi/host.h"

using namespace wasm::component;
using namespace wasm::wasi;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string chain(const wasm::Error& e) {
    std::string all = e.message;
    for (const auto& c : e.causes) all += " | " + c;
    return all;
}

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "plugin_runtime_bench: " << what << "\n";
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct HostState {
    std::unique_ptr<WasiCtx> ctx;
    ResourceTable table;
};

WasiView view_of(Caller& c) {
    auto& h = c.data_as<HostState>();
    return {h.ctx.get(), &h.table};
}

TypeRef rebind(const TypeRef& t, const std::map<uint64_t, ResourceId>& map) {
    if (!t) return t;
    auto out = std::make_shared<ValType>(*t);
    if (t->kind == Kind::Own || t->kind == Kind::Borrow) {
        if (auto it = map.find(t->resource.id); it != map.end()) out->resource = it->second;
    }
    for (auto& f : out->fields) f.type = rebind(f.type, map);
    for (auto& e : out->elems) e = rebind(e, map);
    for (auto& c : out->cases) c.type = rebind(c.type, map);
    out->ok = rebind(t->ok, map);
    out->err = rebind(t->err, map);
    return out;
}

Val plain_value(const ValType& t) {
    switch (t.kind) {
    case Kind::Bool: return Val::bool_(false);
    case Kind::String: return Val::string("");
    case Kind::List: return Val::list({});
    case Kind::Option: return Val::none();
    case Kind::Result: return Val::ok(t.ok ? std::optional<Val>(plain_value(*t.ok)) : std::nullopt);
    case Kind::Record:
    case Kind::Tuple: {
        std::vector<Val> items;
        for (const auto& f : t.fields) items.push_back(plain_value(*f.type));
        for (const auto& e : t.elems) items.push_back(plain_value(*e));
        return t.kind == Kind::Record ? Val::record(std::move(items)) : Val::tuple(std::move(items));
    }
    case Kind::Variant:
        return Val::variant(0, t.cases[0].type ? std::optional<Val>(plain_value(*t.cases[0].type)) : std::nullopt);
    case Kind::Enum: return Val::enum_(0);
    case Kind::Flags: return Val::flags(0);
    case Kind::F32: return Val::f32(0);
    case Kind::F64: return Val::f64(0);
    case Kind::Char: return Val::char_('a');
    default: {
        Val v;
        v.kind = t.kind;
        return v;
    }
    }
}

// The plugin world with the peer's answers: notes.children gives ["a", "b"], notes.is-user-origin true, every
// other function the plain value of its result type.
wasm::Result<void> link_plugin_world(Linker& linker, const ComponentAst& ast) {
    for (const auto& imp : ast.imports) {
        if (imp.name.rfind("wasi:", 0) == 0 || !imp.desc.instance) continue;
        auto inst = linker.instance(imp.name);
        if (!inst) return std::unexpected(inst.error());
        std::map<uint64_t, ResourceId> map;
        for (const auto& e : imp.desc.instance->exports) {
            if (e.desc.tag != ExternDesc::Tag::Type || !e.desc.fresh_resource) continue;
            auto id = fresh_resource(e.name);
            map[e.desc.type->resource.id] = id;
            auto r = inst->resource(e.name, id, [](Caller&, uint32_t) -> wasm::Result<void> { return {}; });
            if (!r) return r;
        }
        bool notes = imp.name.rfind("tovrin:plugin/notes@", 0) == 0;
        for (const auto& e : imp.desc.instance->exports) {
            if (e.desc.tag != ExternDesc::Tag::Func) continue;
            FuncType ft = *e.desc.func;
            for (auto& p : ft.params) p.type = rebind(p.type, map);
            for (auto& r : ft.results) r.type = rebind(r.type, map);
            std::vector<Val> answer;
            bool owns = false;
            for (const auto& res : ft.results) {
                if (res.type->kind == Kind::Own) owns = true;
                else answer.push_back(plain_value(*res.type));
            }
            if (notes && e.name == "children") answer = {Val::list({Val::string("a"), Val::string("b")})};
            if (notes && e.name == "is-user-origin") answer = {Val::bool_(true)};
            std::string label = imp.name + "#" + e.name;
            auto r = inst->func_new(e.name, ft, [answer, owns, label](Caller&, std::vector<Val>)
                                                    -> wasm::Result<std::vector<Val>> {
                if (owns) return std::unexpected(wasm::Error(label + " is not offered by the benchmark"));
                return answer;
            });
            if (!r) return r;
        }
    }
    return {};
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        fail("usage: plugin_runtime_bench <component.wasm> <plugin.cjs> [cpu rounds] [--no-budget] "
             "[--tier interpreter|tiered[:CALLS[:BACK_EDGES|off]]|first-call]");
    std::string component_path = argv[1];
    std::string plugin_source = read_file(argv[2]);
    uint64_t cpu_rounds = 1000000;
    bool budget = true;
    // tiered: the engine's default (a function is compiled once it is hot: after 200 calls, or within a call
    // after 10,000 loop back-edges; "tiered:CALLS:BACK_EDGES" sets those, "off" for no switch within a call);
    // first-call: every function compiled at its first call; interpreter: no machine code.
    std::string tier = "tiered";
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-budget") budget = false;
        else if (a == "--tier" && i + 1 < argc) tier = argv[++i];
        else cpu_rounds = std::stoull(a);
    }
    std::optional<uint32_t> calls, back_edges;
    if (tier.starts_with("tiered:")) {
        std::string rest = tier.substr(7);
        size_t colon = rest.find(':');
        calls = static_cast<uint32_t>(std::stoul(rest.substr(0, colon)));
        if (colon != std::string::npos) {
            std::string b = rest.substr(colon + 1);
            back_edges = b == "off" ? UINT32_MAX : static_cast<uint32_t>(std::stoul(b));
        }
    } else if (tier != "tiered" && tier != "first-call" && tier != "interpreter" && tier != "baseline" &&
               tier != "optimized") {
        fail("unknown tier " + tier);
    }
    std::string bytes_text = read_file(component_path);
    std::vector<uint8_t> bytes(bytes_text.begin(), bytes_text.end());

    wasm::Config config{.consume_fuel = budget, .epoch_interruption = budget, .native_code = tier != "interpreter"};
    if (tier == "first-call" || tier == "optimized") config.interpreted_calls = 0;
    // "baseline": the default without the optimising compiler; "optimized": every function made by it at its
    // first call.
    if (tier == "baseline") config.optimize_after = UINT32_MAX;
    if (tier == "optimized") config.optimize_after = 0;
    if (calls) config.interpreted_calls = *calls;
    if (back_edges) config.interpreted_back_edges = *back_edges;
    wasm::Engine engine(config);

    auto t0 = Clock::now();
    auto compiled = CompiledComponent::compile(engine, bytes);
    double compile = ms_since(t0);
    if (!compiled) fail("compile: " + chain(compiled.error()));

    // Instantiating: linking the WASI host and the plugin world, the WASI context, the store and the instance,
    // as the peer's instantiate builds its WASI shim and instantiates.
    HostState host;
    wasm::Store store(engine);
    t0 = Clock::now();
    Linker linker;
    if (auto r = add_to_linker(linker, view_of); !r) fail("wasi: " + chain(r.error()));
    if (auto r = link_plugin_world(linker, *(*compiled)->ast); !r) fail("plugin world: " + chain(r.error()));
    auto pre = linker.instantiate_pre((*compiled)->ast);
    if (!pre) fail("link: " + chain(pre.error()));
    std::random_device rd;
    auto ctx = WasiCtxBuilder([&rd](std::span<uint8_t> out) -> wasm::Result<void> {
                   for (auto& b : out) b = static_cast<uint8_t>(rd());
                   return {};
               })
                   .deny_network()
                   .build();
    if (!ctx) fail("wasi context: " + chain(ctx.error()));
    host.ctx = std::move(*ctx);
    store.user_data = &host;
    if (budget) {
        (void)store.set_fuel(UINT64_MAX / 4);
        store.set_epoch_deadline(UINT64_MAX / 4);
    }
    auto inst = ComponentInstance::instantiate(store, *pre, *compiled);
    double instantiate = ms_since(t0);
    if (!inst) fail("instantiate: " + chain(inst.error()));

    auto item_t = t::record({{"key", t::string()}, {"input", t::string()}});
    FuncType init_t{{{"source", t::string()}, {"filename", t::string()}}, {{"", t::result(nullptr, t::string())}}};
    FuncType run_t{{{"computation", t::string()}, {"items", t::list(item_t)}}, {{"", t::result(nullptr, t::string())}}};
    auto init_at = pre->instance_export("tovrin:plugin/runtime@0.1.0", "init");
    auto run_at = pre->instance_export("tovrin:plugin/computations@0.1.0", "run");
    if (!init_at || !run_at) fail("the component lacks runtime#init or computations#run");
    auto init = inst->typed_func(*pre, *init_at, init_t);
    auto run = inst->typed_func(*pre, *run_at, run_t);
    if (!init) fail("init: " + chain(init.error()));
    if (!run) fail("run: " + chain(run.error()));

    auto check = [](const wasm::Result<std::vector<Val>>& r, const std::string& what) {
        if (!r) fail(what + ": " + chain(r.error()));
        const Val& v = r->at(0);
        if (v.disc != 0) fail(what + ": " + (v.items.empty() ? std::string("error") : v.items[0].s));
    };

    // Fuel charged since the last call (the engine's cost model: one unit per operator that does work); 0 without
    // a budget.
    uint64_t fuel_mark = budget ? *store.get_fuel() : 0;
    auto fuel_used = [&]() -> uint64_t {
        if (!budget) return 0;
        uint64_t now = *store.get_fuel();
        uint64_t used = fuel_mark - now;
        fuel_mark = now;
        return used;
    };

    t0 = Clock::now();
    {
        std::vector<Val> args{Val::string(plugin_source), Val::string("bench.js")};
        auto r = init->call(store, args);
        double init_ms = ms_since(t0);
        check(r, "init");
        uint64_t init_ops = fuel_used();
        std::map<std::string, uint64_t> ops;  // fuel charged for one run of each computation
        auto repeat = [&](int n, const std::string& id, std::vector<Val> items) {
            std::vector<double> times;
            fuel_used();
            for (int i = 0; i < n; ++i) {
                std::vector<Val> a{Val::string(id), Val::list(items)};
                auto t = Clock::now();
                auto res = run->call(store, a);
                times.push_back(ms_since(t));
                check(res, "run " + id);
            }
            ops[id] = fuel_used() / n;
            return median(times);
        };
        double trivial = repeat(200, "trivial", {});
        double two = repeat(200, "two-host-calls", {});
        double cpu =
            repeat(5, "cpu", {Val::record({Val::string("k"), Val::string(std::to_string(cpu_rounds))})});

        std::ostringstream out;
        out.precision(6);
        out << std::fixed;
        std::string name = component_path.substr(component_path.find_last_of('/') + 1);
        out << "{\"peer\":\"tovrin-wasm\",\"component\":\"" << name << "\",\"budget\":" << (budget ? "true" : "false")
            << ",\"cpuRounds\":" << cpu_rounds << ",\"ms\":{\"compile\":" << compile
            << ",\"instantiate\":" << instantiate << ",\"init\":" << init_ms
            << ",\"instantiateAndInit\":" << instantiate + init_ms << ",\"trivialRun\":" << trivial
            << ",\"runTwoHostCalls\":" << two << ",\"cpuRun\":" << cpu << "},\"fuel\":{\"init\":" << init_ops
            << ",\"trivialRun\":" << ops["trivial"] << ",\"runTwoHostCalls\":" << ops["two-host-calls"]
            << ",\"cpuRun\":" << ops["cpu"] << "}}";
        std::cout << out.str() << std::endl;
    }
    return 0;
}
