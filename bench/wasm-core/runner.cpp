// Runs the export "run" of a core module on the project's engine and prints "<milliseconds> <result>".
//   wasm_core_bench run <file.wasm> [--no-budget]
//   wasm_core_bench load <file.wasm>     compile time vs serialised-load time
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <vector>

#include "wasm/core/module.h"
#include "wasm/core/store.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: wasm_core_bench run|load <file.wasm> [--no-budget]\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool budget = !(argc > 3 && std::strcmp(argv[3], "--no-budget") == 0);
    wasm::Engine engine(wasm::Config{budget, budget});

    if (std::strcmp(argv[1], "load") == 0) {
        auto t0 = std::chrono::steady_clock::now();
        auto m = engine.compile(bytes);
        double compile_ms = ms_since(t0);
        if (!m) {
            std::cerr << m.error().message << "\n";
            return 1;
        }
        auto ser = m->serialize();
        // Loading by copy (from a span) and in place (taking over bytes already in memory, as after reading a
        // cache file). The in-place copy of the bytes is made and touched before the clock starts.
        t0 = std::chrono::steady_clock::now();
        auto back = engine.deserialize(std::span<const uint8_t>(ser));
        double copy_ms = ms_since(t0);
        std::vector<uint8_t> owned(ser);
        t0 = std::chrono::steady_clock::now();
        auto in_place = engine.deserialize(std::move(owned));
        double load_ms = ms_since(t0);
        if (!back || !in_place) {
            std::cerr << (back ? in_place.error().message : back.error().message) << "\n";
            return 1;
        }
        std::printf("%zu bytes: compile %.2f ms, serialised %zu bytes, load by copy %.2f ms (%.1fx), load in place "
                    "%.2f ms (%.1fx)\n",
                    bytes.size(), compile_ms, ser.size(), copy_ms, compile_ms / (copy_ms > 0 ? copy_ms : 1e-6),
                    load_ms, compile_ms / (load_ms > 0 ? load_ms : 1e-6));
        return 0;
    }

    auto m = engine.compile(bytes);
    if (!m) {
        std::cerr << m.error().message << "\n";
        return 1;
    }
    wasm::Store store(engine);
    if (budget) {
        (void)store.set_fuel(UINT64_MAX / 2);
        store.set_epoch_deadline(1'000'000);
    }
    auto inst = store.instantiate(*m, {});
    if (!inst) {
        std::cerr << inst.error().message << "\n";
        return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto r = store.call((*inst)->get_func("run"), {});
    double ms = ms_since(t0);
    if (!r) {
        std::cerr << r.error().message << "\n";
        return 1;
    }
    std::printf("%.1f %u\n", ms, (*r)[0].as_i32());
    return 0;
}
