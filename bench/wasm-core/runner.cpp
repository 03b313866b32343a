// Runs the export "run" of a core module on the project's engine and prints "<milliseconds> <result>".
//   wasm_core_bench run <file.wasm> [--no-budget] [--interpreter]
//   wasm_core_bench load <file.wasm> [--interpreter]    compile time vs serialised-load time
// The compiled tier runs unless --interpreter is given.
#include <algorithm>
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
        std::cerr << "usage: wasm_core_bench run|load <file.wasm> [--no-budget] [--interpreter]\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool budget = true, interpreter = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-budget") == 0) budget = false;
        if (std::strcmp(argv[i], "--interpreter") == 0) interpreter = true;
    }
    wasm::Engine engine(wasm::Config{budget, budget, !interpreter});

    if (std::strcmp(argv[1], "load") == 0) {
        // Each figure is the median of five runs. Loading by copy takes a span; loading in place takes over
        // bytes already in memory, as after reading a cache file (that copy is made before the clock starts).
        constexpr int rounds = 5;
        std::vector<double> compile_runs, copy_runs, load_runs;
        std::vector<uint8_t> ser;
        for (int i = 0; i < rounds; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            auto m = engine.compile(bytes);
            compile_runs.push_back(ms_since(t0));
            if (!m) {
                std::cerr << m.error().message << "\n";
                return 1;
            }
            ser = m->serialize();
            t0 = std::chrono::steady_clock::now();
            auto back = engine.deserialize(std::span<const uint8_t>(ser));
            copy_runs.push_back(ms_since(t0));
            std::vector<uint8_t> owned(ser);
            t0 = std::chrono::steady_clock::now();
            auto in_place = engine.deserialize(std::move(owned));
            load_runs.push_back(ms_since(t0));
            if (!back || !in_place) {
                std::cerr << (back ? in_place.error().message : back.error().message) << "\n";
                return 1;
            }
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        double compile_ms = median(compile_runs), copy_ms = median(copy_runs), load_ms = median(load_runs);
        // The first round is what one process start sees (fresh memory from the system); the median is the
        // steady state.
        std::printf("%zu bytes, serialised %zu bytes\n", bytes.size(), ser.size());
        auto line = [](const char* what, double compile, double copy, double load) {
            std::printf("  %s: compile %.2f ms, load by copy %.2f ms (%.1fx), load in place %.2f ms (%.1fx)\n", what,
                        compile, copy, compile / (copy > 0 ? copy : 1e-6), load, compile / (load > 0 ? load : 1e-6));
        };
        line("first round", compile_runs[0], copy_runs[0], load_runs[0]);
        line("median of 5", compile_ms, copy_ms, load_ms);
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
