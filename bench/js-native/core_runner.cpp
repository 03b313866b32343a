// The engine's half of the js-native benchmark's core-module line: QuickJS built for wasm32-wasi (qjs_host.c
// as a reactor module) run on the project's engine as a plain core module. It gives the module the four WASI
// preview 1 functions wasi-libc calls on its behalf (the clock, and writing to, seeking in and closing a file
// descriptor), calls `_initialize` and `setup`, then times each call of `run` and prints "<ms> <checksum>"
// per call, one line each.
//
//   js_native_core <module.wasm> <rounds> <repeats> [--tier TIER] [--no-budget]
//   [--perf-map]
//
// --perf-map writes /tmp/perf-<pid>.map at the end, naming the machine code of every function that has some
// by the module's name section, so that `perf report` can attribute the samples that fall in it.
//
// tiered: the engine's default (the interpreter until a function is hot, then baseline machine code, then the
// optimising compiler's); first-call: machine code from every function's first call; baseline: the default
// without the optimising compiler; optimized: every function made by the optimising compiler at its first
// call; interpreter: no machine code. Fuel
// and epoch checks are compiled in, as the plugin runner has them, unless --no-budget.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "internal.h"
#include "native.h"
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

// Function names from the module's "name" section (function index -> name); empty when it has none.
std::map<uint32_t, std::string> function_names(const std::vector<uint8_t>& b) {
    std::map<uint32_t, std::string> names;
    size_t i = 8;
    auto leb = [&](size_t end) -> uint32_t {
        uint32_t v = 0;
        for (int shift = 0; i < end && shift < 35; shift += 7) {
            uint8_t byte = b[i++];
            v |= uint32_t{byte & 0x7Fu} << shift;
            if (byte < 0x80) break;
        }
        return v;
    };
    while (i < b.size()) {
        uint8_t id = b[i++];
        size_t size = leb(b.size());
        size_t end = std::min(b.size(), i + size);
        if (id == 0) {
            uint32_t len = leb(end);
            bool is_name = std::string(b.begin() + i, b.begin() + std::min(end, i + len)) == "name";
            i += len;
            while (is_name && i < end) {
                uint8_t sub = b[i++];
                size_t sub_end = std::min(end, i + leb(end));
                if (sub == 1) {
                    for (uint32_t n = leb(sub_end); n > 0 && i < sub_end; --n) {
                        uint32_t index = leb(sub_end);
                        uint32_t l = leb(sub_end);
                        names[index] = std::string(b.begin() + i, b.begin() + std::min(sub_end, i + l));
                        i += l;
                    }
                }
                i = sub_end;
            }
        }
        i = end;
    }
    return names;
}

// Writes /tmp/perf-<pid>.map: each function's machine code from its entry to the next entry (placed in
// order).
void write_perf_map(const wasm::Module& module, const std::vector<uint8_t>& bytes) {
    const wasm::detail::CompiledModule& cm = module.impl();
    auto names = function_names(bytes);
    std::vector<std::pair<uintptr_t, uint32_t>> entries;
    for (const auto& native : {cm.native, cm.native_guarded}) {
        if (!native) continue;
        for (uint32_t f : native->functions_with_code())
            entries.emplace_back(reinterpret_cast<uintptr_t>(native->table()[f].load()), f);
    }
    std::sort(entries.begin(), entries.end());
    std::string path = "/tmp/perf-" + std::to_string(getpid()) + ".map";
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out) fail("cannot write " + path);
    for (size_t k = 0; k < entries.size(); ++k) {
        auto [at, f] = entries[k];
        uintptr_t size =
            k + 1 < entries.size() ? std::min<uintptr_t>(entries[k + 1].first - at, 1 << 20) : 4096;
        uint32_t index = f + cm.num_imported_funcs;
        auto name = names.find(index);
        std::fprintf(
            out, "%lx %lx %s\n", static_cast<unsigned long>(at), static_cast<unsigned long>(size),
            name != names.end() ? name->second.c_str() : ("wasm-function-" + std::to_string(index)).c_str());
    }
    std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        fail(
            "usage: js_native_core <module.wasm> <rounds> <repeats> [--tier TIER] "
            "[--no-budget]");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) fail(std::string("cannot read ") + argv[1]);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t rounds = static_cast<uint32_t>(std::stoul(argv[2]));
    int repeats = std::stoi(argv[3]);
    std::string tier = "tiered";
    bool budget = true, perf_map = false;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-budget")
            budget = false;
        else if (a == "--perf-map")
            perf_map = true;
        else if (a == "--tier" && i + 1 < argc)
            tier = argv[++i];
        else
            fail("unknown argument " + a);
    }
    if (tier != "tiered" && tier != "optimized" && tier != "baseline" && tier != "first-call" &&
        tier != "interpreter")
        fail("unknown tier " + tier);

    wasm::Config config{
        .consume_fuel = budget, .epoch_interruption = budget, .native_code = tier != "interpreter"};
    if (tier == "first-call" || tier == "optimized") config.interpreted_calls = 0;
    if (tier == "baseline") config.optimize_after = UINT32_MAX;
    if (tier == "optimized") config.optimize_after = 0;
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
    if (perf_map) write_perf_map(*module, bytes);
    return 0;
}
