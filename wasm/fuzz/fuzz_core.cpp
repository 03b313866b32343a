// libFuzzer target: differential testing of the interpreter against the compiled tier. An input that is a
// module (it starts with "\0asm") is used as it is; any other input drives `ModuleGen`, which makes a valid
// module from it. The module is compiled on both tiers (the compiled tier's after a serialised round trip,
// loaded in place), instantiated with the same imports, and every exported function is called with the same
// arguments under a small fuel budget, capped memory, a shallow call stack and epoch checks that a host
// function advances. Everything either tier shows (results, traps and their texts, fuel left, host calls,
// memory and globals) must be the same; any difference or crash stops the run.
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

wasm::Engine& engine(bool native) {
    static wasm::Engine interp(wasm::Config{true, true, false});
    static wasm::Engine compiled(wasm::Config{true, true, true});
    return native ? compiled : interp;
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

// Runs the module on one tier and records everything observable.
std::string observe(bool native, const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& argv) {
    wasm::Engine& eng = engine(native);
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
    store.set_epoch_deadline_callback([&](wasm::Store&) -> wasm::Result<wasm::DeadlineAction> {
        log += " epoch";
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!wasm::Engine::native_code_available()) return 0;
    std::vector<uint8_t> bytes;
    wasm_fuzz::Input in(data, size);
    if (size >= 4 && data[0] == 0 && data[1] == 'a' && data[2] == 's' && data[3] == 'm') {
        bytes.assign(data, data + size);
    } else {
        wasm_fuzz::ModuleGen gen(in);
        bytes = gen.make();
    }
    std::vector<uint64_t> argv;
    for (int i = 0; i < 8; ++i) argv.push_back(in.u64());
    std::string a = observe(false, bytes, argv);
    std::string b = observe(true, bytes, argv);
    if (a != b) {
        std::fprintf(stderr, "The tiers differ.\n--- interpreter:\n%s\n--- compiled tier:\n%s\n", a.c_str(), b.c_str());
        __builtin_trap();
    }
    return 0;
}
