// libFuzzer target: differential testing of the interpreter against the compiled tier, with machine code made
// by the baseline and by the optimising compiler. An input that is a
// module (it starts with "\0asm") is used as it is; any other input drives `ModuleGen`, which makes a valid
// module from it (with a dozen more locals per function when the input starts with 0xFE, with functions that
// change the table between the calls made through it when it starts with 0xFD, with code shaped as a compiled
// interpreter's dispatch when it starts with 0xFC). The module is compiled on the
// interpreter, on the compiled tier (every function compiled
// at its first call) and with the tiers mixed (a function runs on the interpreter for its first 1 to 3
// calls, then as machine code, so that calls cross between the tiers, and a call that goes round a loop
// goes on as machine code at the loop's header after 0 to 5 back-edges; half of those with explicit bounds
// checks, the rest, like the compiled tier, with guard regions where the machine has them), and on the
// optimising tier (every function optimised at its first call, or moving there from the interpreter or from
// baseline code after some calls or loop rounds, with guard regions or explicit checks); the compiled ones
// after a serialised round trip, loaded in place. Each is instantiated with the same imports, and every exported function is
// called with the same arguments under a small fuel budget, capped memory, a shallow call stack and epoch
// checks that a host function advances. Everything each shows (results, traps and their texts, fuel left,
// host calls, memory and globals) must be the same; any difference or crash stops the run.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "module_gen.h"
#include "wasm/core/module.h"
#include "wasm/core/store.h"

namespace {

struct CapLimiter : wasm::ResourceLimiter {
    wasm::Result<bool> memory_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override {
        return desired <= (4u << 20);
    }
    wasm::Result<bool> table_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override {
        return desired <= 10000;
    }
};

// Odd ones with explicit bounds checks, the others with guard regions (where the machine has them).
// `optimize_after`: the calls and loop rounds a function runs as baseline code before it is optimised.
wasm::Config mixed_config(uint32_t calls, uint32_t back_edges, bool guards, uint32_t optimize_after = UINT32_MAX) {
    wasm::Config c{true, true, true, calls};
    c.interpreted_back_edges = back_edges;
    c.guard_regions = guards;
    c.optimize_after = optimize_after;
    return c;
}

// 0: the interpreter; 1: every function compiled at its first call; from 2: compiled after some calls or
// back-edges (a switch within a running call), whichever comes first; from `optimized`: the same with the
// optimising compiler.
constexpr int mixed_tiers = 6;
constexpr int optimized_tiers = 4;
constexpr int optimized = 2 + mixed_tiers;
constexpr int unbudgeted = 1000;
wasm::Engine& engine(int tier) {
    static wasm::Engine interp(wasm::Config{true, true, false});
    static wasm::Engine compiled(wasm::Config{true, true, true, 0});
    static wasm::Engine mixed[mixed_tiers] = {
        wasm::Engine(mixed_config(1, 1000, true)),  wasm::Engine(mixed_config(2, 1, false)),
        wasm::Engine(mixed_config(3, 3, true)),     wasm::Engine(mixed_config(1000, 0, false)),
        wasm::Engine(mixed_config(1000, 2, true)), wasm::Engine(mixed_config(1000, 5, false))};
    static wasm::Engine opt[optimized_tiers] = {
        wasm::Engine(mixed_config(0, 0, true, 0)), wasm::Engine(mixed_config(0, 0, false, 2)),
        wasm::Engine(mixed_config(2, 1, true, 0)), wasm::Engine(mixed_config(1, 1000, false, 5))};
    // Without fuel and epoch checks (an embedder's choice): the interpreter, and the optimising compiler from the
    // first call.
    static wasm::Engine unbudgeted_interp(wasm::Config{false, false, false});
    static wasm::Engine unbudgeted_opt([] {
        wasm::Config c{false, false, true, 0};
        c.optimize_after = 0;
        return c;
    }());
    if (tier == unbudgeted) return unbudgeted_interp;
    if (tier == unbudgeted + 1) return unbudgeted_opt;
    if (tier >= optimized) return opt[(tier - optimized) % optimized_tiers];
    return tier == 0 ? interp : tier == 1 ? compiled : mixed[(tier - 2) % mixed_tiers];
}

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

std::string outcome(const wasm::Result<std::vector<wasm::Value>>& r) {
    if (!r) {
        std::string s = "error";
        if (r.error().trap) s += " trap " + std::to_string(static_cast<int>(*r.error().trap));
        return s + ": " + r.error().long_form();
    }
    std::string s = "ok";
    for (const auto& v : *r) s += " " + hex(v.bits);
    return s;
}

// Runs the module on one tier and records everything observable. `stopped`, when given, is set when a call ran
// out of fuel or reached an epoch deadline (a run without budgets would have gone on).
std::string observe(int tier, const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& argv,
                    bool* stopped = nullptr) {
    wasm::Engine& eng = engine(tier);
    bool native = tier != 0 && tier != unbudgeted;
    std::string log;
    auto compiled = eng.compile(bytes);
    if (!compiled) return "invalid: " + compiled.error().message;
    wasm::Module module = *compiled;
    if (native) {
        if (!module.has_native_code()) return "no machine code";
        auto loaded = eng.deserialize(module.serialize());
        if (!loaded) return "serialised form did not load: " + loaded.error().message;
        if (!loaded->has_native_code()) return "no machine code after loading";
        module = *loaded;
    }

    wasm::Store store(eng);
    CapLimiter limiter;
    store.set_limiter(&limiter);
    wasm::StoreLimits limits;
    limits.max_call_depth = 300;
    limits.value_stack_slots = 1 << 14;
    store.set_limits(limits);
    (void)store.set_fuel(20000);
    store.set_epoch_deadline(2);
    int extensions = 0;
    // The epoch callback and the host change the instance's exported mutable integer globals, as code that
    // reads them in a loop must then see.
    wasm::Instance* instance = nullptr;
    auto change_globals = [&](uint64_t k) {
        if (!instance) return;
        for (const auto& [name, ext] : instance->exports()) {
            wasm::Global* g = ext.as_global();
            if (!g || !g->type().mut) continue;
            wasm::ValType t = g->type().type;
            if (t == wasm::ValType::I32)
                (void)g->set(wasm::Value::i32(static_cast<uint32_t>(g->get().bits + k)));
            if (t == wasm::ValType::I64) (void)g->set(wasm::Value::i64(g->get().bits + k));
        }
    };
    store.set_epoch_deadline_callback([&](wasm::Store&) -> wasm::Result<wasm::DeadlineAction> {
        log += " epoch";
        if (stopped) *stopped = true;
        change_globals(0x100u + static_cast<uint64_t>(extensions));
        if (++extensions > 3) return wasm::DeadlineAction::stop();
        return wasm::DeadlineAction::continue_for(1);
    });

    std::vector<wasm::Extern> imports;
    for (const auto& imp : module.imports()) {
        switch (imp.kind) {
            case wasm::ExternKind::Func:
                imports.push_back(wasm::Extern::func(store.create_host_function(
                    imp.func, [&](wasm::Caller& caller, std::span<const wasm::Value> args,
                                  std::span<wasm::Value> results) -> wasm::Result<void> {
                        uint64_t a = args.empty() ? 0 : args[0].bits;
                        log += " host(" + hex(a) + ")";
                        if (a & 1) caller.store.engine().increment_epoch();
                        change_globals(a);
                        if (a == 0xDEAD) return wasm::fail("host refused");
                        for (auto& r : results) r.bits = r.type == wasm::ValType::I32 ? (a * 7 + 1) & 0xFFFFFFFF : 0;
                        return {};
                    })));
                break;
            case wasm::ExternKind::Memory: {
                auto t = imp.memory;
                if (t.limits.min > 64) return "skipped";
                auto m = store.create_memory(t);
                if (!m) return "skipped";
                imports.push_back(wasm::Extern::memory(*m));
                break;
            }
            case wasm::ExternKind::Table: {
                if (imp.table.limits.min > 10000) return "skipped";
                auto t = store.create_table(imp.table, wasm::Value::null_of(imp.table.elem));
                if (!t) return "skipped";
                imports.push_back(wasm::Extern::table(*t));
                break;
            }
            case wasm::ExternKind::Global: {
                auto g = store.create_global(imp.global, wasm::Value::zero_of(imp.global.type));
                if (!g) return "skipped";
                imports.push_back(wasm::Extern::global(*g));
                break;
            }
        }
    }
    auto inst = store.instantiate(module, imports);
    if (!inst) return log + " instantiate: " + inst.error().long_form();
    instance = *inst;
    size_t next_arg = 0;
    for (const auto& [name, ext] : (*inst)->exports()) {
        wasm::Function* f = ext.as_func();
        if (!f) continue;
        std::vector<wasm::Value> args;
        for (auto t : f->type().params) {
            uint64_t v = argv.empty() ? 0 : argv[next_arg++ % argv.size()];
            if (t == wasm::ValType::I32 || t == wasm::ValType::F32) v &= 0xFFFFFFFF;
            if (wasm::is_ref(t)) v = 0;
            args.push_back(wasm::Value{t, v});
        }
        (void)store.set_fuel(20000);
        auto r = store.call(f, args);
        if (stopped && !r && r.error().trap == wasm::TrapCode::OutOfFuel) *stopped = true;
        log += "\n" + name + ": " + outcome(r) + " fuel " + hex(store.get_fuel().value_or(0));
    }
    for (const auto& [name, ext] : (*inst)->exports()) {
        if (auto* g = ext.as_global()) log += "\n" + name + " = " + hex(g->get().bits);
        if (auto* m = ext.as_memory()) {
            uint64_t h = 0xCBF29CE484222325ull;
            for (uint64_t i = 0; i < m->size_bytes(); ++i) h = (h ^ m->data()[i]) * 0x100000001B3ull;
            log += "\n" + name + ": " + std::to_string(m->size_pages()) + " pages, " + hex(h);
        }
    }
    return log;
}

void test_one(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes;
    wasm_fuzz::Input in(data, size);
    if (size >= 4 && data[0] == 0 && data[1] == 'a' && data[2] == 's' && data[3] == 'm') {
        bytes.assign(data, data + size);
    } else if (size >= 1 && data[0] == 0xFE) {
        // A first byte of 0xFE asks for functions with more locals than there are registers.
        in = wasm_fuzz::Input(data + 1, size - 1);
        wasm_fuzz::ModuleGen gen(in, true);
        bytes = gen.make();
    } else if (size >= 1 && data[0] == 0xFD) {
        // 0xFD: functions that change the table between the calls made through it.
        in = wasm_fuzz::Input(data + 1, size - 1);
        wasm_fuzz::ModuleGen gen(in, false, true);
        bytes = gen.make();
    } else if (size >= 1 && data[0] == 0xFC) {
        // 0xFC: code shaped as a compiled interpreter's dispatch.
        in = wasm_fuzz::Input(data + 1, size - 1);
        wasm_fuzz::ModuleGen gen(in, false, false, true);
        bytes = gen.make();
    } else {
        wasm_fuzz::ModuleGen gen(in);
        bytes = gen.make();
    }
    std::vector<uint64_t> argv;
    for (int i = 0; i < 8; ++i) argv.push_back(in.u64());
    uint64_t pick = in.u64();
    int mixed = 2 + static_cast<int>(pick % mixed_tiers);
    int opt = optimized + static_cast<int>((pick / mixed_tiers) % optimized_tiers);
    bool stopped = false;
    std::string a = observe(0, bytes, argv, &stopped);
    // What ran to its end within the budgets runs the same without them: then the optimising compiler's code
    // without fuel and epoch checks (where a call can be a function's first operation) must agree too.
    if (!stopped) {
        std::string free_a = observe(unbudgeted, bytes, argv);
        std::string free_b = observe(unbudgeted + 1, bytes, argv);
        if (free_a != free_b) {
            std::fprintf(stderr, "Without budgets the tiers differ.\n--- interpreter:\n%s\n--- optimising tier:\n%s\n",
                         free_a.c_str(), free_b.c_str());
            __builtin_trap();
        }
    }
    for (int tier : {1, mixed, opt}) {
        std::string b = observe(tier, bytes, argv);
        if (a != b) {
            std::fprintf(stderr, "The tiers differ.\n--- interpreter:\n%s\n--- %s (%d):\n%s\n", a.c_str(),
                         tier == 1 ? "compiled tier" : tier < optimized ? "mixed tiers" : "optimising tier", tier,
                         b.c_str());
            __builtin_trap();
        }
    }
}

}  // namespace

// Each input runs on a thread with a large stack: a run that crosses between the tiers nests the interpreter
// on the native stack once per crossing, and this build's interpreter (unoptimised, instrumented) takes
// hundreds of kilobytes a frame, so the default stack would end a deep run before the call depth limit
// does, where an optimised build has ample room.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!wasm::Engine::native_code_available()) return 0;
    struct Job {
        const uint8_t* data;
        size_t size;
    } job{data, size};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{1} << 30);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        test_one(j->data, j->size);
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &job) != 0) __builtin_trap();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return 0;
}
