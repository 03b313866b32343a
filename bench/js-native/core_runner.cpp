// The engine's half of the js-native benchmark's core-module line: QuickJS built for wasm32-wasi (qjs_host.c
// as a reactor module) run on the project's engine as a plain core module. It gives the module the four WASI
// preview 1 functions wasi-libc calls on its behalf (the clock, and writing to, seeking in and closing a file
// descriptor), calls `_initialize` and `setup`, then times each call of `run` and prints "<ms> <checksum>"
// per call, one line each.
//
//   js_native_core <module.wasm> <rounds> <repeats> [--tier tiered|optimized] [--no-budget]
//
// tiered: the engine's default (the interpreter until a function is hot, then baseline machine code, then the
// optimising compiler's); optimized: every function made by the optimising compiler at its first call. Fuel
// and epoch checks are compiled in, as the plugin runner has them, unless --no-budget.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "wasm/core/module.h"
#include "wasm/core/store.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "js_native_core: " << what << "\n";
    std::exit(1);
}

// WASI preview 1 error numbers.
constexpr uint32_t errno_badf = 8;
constexpr uint32_t errno_fault = 21;
constexpr uint32_t errno_spipe = 70;

// Guest memory as the calling instance exports it; null when it has none.
wasm::Memory* memory_of(wasm::Caller& c) {
    return c.memory();
}

bool in_bounds(wasm::Memory* m, uint64_t offset, uint64_t size) {
    return m != nullptr && offset + size <= m->size_bytes();
}

wasm::HostFunc wasi_function(const std::string& name) {
    using Args = std::span<const wasm::Value>;
    using Results = std::span<wasm::Value>;
    if (name == "clock_time_get") {
        // (clock id, precision, out pointer) -> errno: every clock reads the monotonic one, in nanoseconds.
        return [](wasm::Caller& c, Args args, Results results) -> wasm::Result<void> {
            wasm::Memory* m = memory_of(c);
            uint32_t out = args[2].as_i32();
            if (!in_bounds(m, out, 8)) {
                results[0] = wasm::Value::i32(errno_fault);
                return {};
            }
            uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::steady_clock::now().time_since_epoch())
                                                    .count());
            std::memcpy(m->data() + out, &ns, 8);
            results[0] = wasm::Value::i32(0);
            return {};
        };
    }
    if (name == "fd_write") {
        // (fd, iovec pointer, iovec count, out pointer to bytes written) -> errno: standard output and error
        // go to this process's standard error, so that an exception's message is seen; other descriptors are
        // bad.
        return [](wasm::Caller& c, Args args, Results results) -> wasm::Result<void> {
            wasm::Memory* m = memory_of(c);
            uint32_t fd = args[0].as_i32(), iovs = args[1].as_i32(), count = args[2].as_i32(),
                     out = args[3].as_i32();
            if (fd != 1 && fd != 2) {
                results[0] = wasm::Value::i32(errno_badf);
                return {};
            }
            if (!in_bounds(m, iovs, uint64_t{count} * 8) || !in_bounds(m, out, 4)) {
                results[0] = wasm::Value::i32(errno_fault);
                return {};
            }
            uint32_t written = 0;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t base, len;
                std::memcpy(&base, m->data() + iovs + i * 8, 4);
                std::memcpy(&len, m->data() + iovs + i * 8 + 4, 4);
                if (!in_bounds(m, base, len)) {
                    results[0] = wasm::Value::i32(errno_fault);
                    return {};
                }
                std::fwrite(m->data() + base, 1, len, stderr);
                written += len;
            }
            std::memcpy(m->data() + out, &written, 4);
            results[0] = wasm::Value::i32(0);
            return {};
        };
    }
    if (name == "fd_seek") {
        return [](wasm::Caller&, Args, Results results) -> wasm::Result<void> {
            results[0] = wasm::Value::i32(errno_spipe);
            return {};
        };
    }
    if (name == "fd_close") {
        return [](wasm::Caller&, Args, Results results) -> wasm::Result<void> {
            results[0] = wasm::Value::i32(errno_badf);
            return {};
        };
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        fail(
            "usage: js_native_core <module.wasm> <rounds> <repeats> [--tier tiered|optimized] [--no-budget]");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) fail(std::string("cannot read ") + argv[1]);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t rounds = static_cast<uint32_t>(std::stoul(argv[2]));
    int repeats = std::stoi(argv[3]);
    std::string tier = "tiered";
    bool budget = true;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-budget")
            budget = false;
        else if (a == "--tier" && i + 1 < argc)
            tier = argv[++i];
        else
            fail("unknown argument " + a);
    }
    if (tier != "tiered" && tier != "optimized") fail("unknown tier " + tier);

    wasm::Config config{.consume_fuel = budget, .epoch_interruption = budget, .native_code = true};
    if (tier == "optimized") {
        config.interpreted_calls = 0;
        config.optimize_after = 0;
    }
    wasm::Engine engine(config);
    auto module = engine.compile(bytes);
    if (!module) fail("compile: " + module.error().message);

    wasm::Store store(engine);
    if (budget) {
        (void)store.set_fuel(UINT64_MAX / 4);
        store.set_epoch_deadline(UINT64_MAX / 4);
    }
    std::vector<wasm::Extern> imports;
    for (const auto& imp : module->imports()) {
        wasm::HostFunc fn = imp.module == "wasi_snapshot_preview1" && imp.kind == wasm::ExternKind::Func
                                ? wasi_function(imp.name)
                                : nullptr;
        if (!fn)
            fail("the module imports " + imp.module + "." + imp.name + ", which this runner does not give");
        imports.push_back(wasm::Extern::func(store.create_host_function(imp.func, std::move(fn))));
    }
    auto inst = store.instantiate(*module, imports);
    if (!inst) fail("instantiate: " + inst.error().message);

    auto call = [&](const char* name, std::vector<wasm::Value> args) {
        auto f = (*inst)->get_func(name);
        if (!f) fail(std::string("the module has no export ") + name);
        auto r = store.call(f, args);
        if (!r) fail(std::string(name) + ": " + r.error().message);
        return *r;
    };
    call("_initialize", {});
    if (auto r = call("setup", {}); r.at(0).as_i32() != 0)
        fail("setup failed (" + std::to_string(r[0].as_i32()) + ")");
    for (int i = 0; i < repeats; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = call("run", {wasm::Value::i32(rounds)});
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%.3f %u\n", ms, r.at(0).as_i32());
    }
    return 0;
}
