// libFuzzer target: decode, validate, compile, serialise round trip, instantiate with stand-in imports and
// run every exported function under a small fuel budget and capped memory.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wasm/core/module.h"
#include "wasm/core/store.h"

namespace {

struct CapLimiter : wasm::ResourceLimiter {
    wasm::Result<bool> memory_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override {
        return desired <= (16u << 20);
    }
    wasm::Result<bool> table_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override {
        return desired <= 10000;
    }
};

wasm::Engine& engine() {
    static wasm::Engine e;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wasm::Engine& eng = engine();
    auto module = eng.compile(std::span<const uint8_t>(data, size));
    if (!module) return 0;
    auto loaded = eng.deserialize(module->serialize());
    if (!loaded) __builtin_trap();  // a compiled module must always load back

    wasm::Store store(eng);
    CapLimiter limiter;
    store.set_limiter(&limiter);
    wasm::StoreLimits limits;
    limits.max_call_depth = 2000;
    limits.value_stack_slots = 1 << 16;
    store.set_limits(limits);
    (void)store.set_fuel(20000);

    std::vector<wasm::Extern> imports;
    for (const auto& imp : loaded->imports()) {
        switch (imp.kind) {
            case wasm::ExternKind::Func:
                imports.push_back(wasm::Extern::func(store.create_host_function(
                    imp.func, [](wasm::Caller&, std::span<const wasm::Value>, std::span<wasm::Value> results) -> wasm::Result<void> {
                        for (auto& r : results) r.bits = 0;
                        return {};
                    })));
                break;
            case wasm::ExternKind::Memory: {
                auto t = imp.memory;
                if (t.limits.min > 256) return 0;
                auto m = store.create_memory(t);
                if (!m) return 0;
                imports.push_back(wasm::Extern::memory(*m));
                break;
            }
            case wasm::ExternKind::Table: {
                if (imp.table.limits.min > 10000) return 0;
                auto t = store.create_table(imp.table, wasm::Value::null_of(imp.table.elem));
                if (!t) return 0;
                imports.push_back(wasm::Extern::table(*t));
                break;
            }
            case wasm::ExternKind::Global: {
                auto g = store.create_global(imp.global, wasm::Value::zero_of(imp.global.type));
                if (!g) return 0;
                imports.push_back(wasm::Extern::global(*g));
                break;
            }
        }
    }
    auto inst = store.instantiate(*loaded, imports);
    if (!inst) return 0;
    for (const auto& [name, ext] : (*inst)->exports()) {
        wasm::Function* f = ext.as_func();
        if (!f) continue;
        std::vector<wasm::Value> args;
        for (auto t : f->type().params) args.push_back(wasm::Value::zero_of(t));
        (void)store.set_fuel(20000);
        (void)store.call(f, args);
    }
    return 0;
}
