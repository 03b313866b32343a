// Runs the export "run" of a core module on the project's engine and prints "<milliseconds> <result>".
//   wasm_core_bench run <file.wasm> [--no-budget] [--interpreter | --tiered[=CALLS:BACK_EDGES]] [--optimized]
//   wasm_core_bench load <file.wasm> [--interpreter]    compile time vs serialised-load time
// The compiled tier runs every function as machine code from its first call, unless --interpreter is given;
// --tiered runs the engine's default, where a function runs on the interpreter until it is hot; =CALLS:BACK_EDGES
// sets after how many calls, and within a call after how many loop back-edges ("off": no switch within a call);
// =CALLS:BACK_EDGES:ROUNDS also moves a function on to the optimising compiler after ROUNDS calls and loop
// rounds as baseline code (0: optimised from the start).
// --optimized has the optimising compiler make every function's machine code from the start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <vector>

#include "native.h"
#include "wasm/core/module.h"
#include "wasm/core/store.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The size of a module's code section (id 10), or 0 when the bytes hold none.
size_t code_section_bytes(const std::vector<uint8_t>& b) {
    size_t i = 8;
    auto leb = [&]() -> size_t {
        size_t v = 0;
        for (int shift = 0; i < b.size() && shift < 64; shift += 7) {
            uint8_t byte = b[i++];
            v |= size_t{byte & 0x7Fu} << shift;
            if (byte < 0x80) break;
        }
        return v;
    };
    while (i < b.size()) {
        uint8_t id = b[i++];
        size_t size = leb();
        if (id == 10) return size;
        i += size;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: wasm_core_bench run|load <file.wasm> [--no-budget] [--interpreter | "
                     "--tiered[=CALLS:BACK_EDGES]]\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool budget = true, interpreter = false, tiered = false, optimized = false;
    const char* tiering = nullptr;  // CALLS:BACK_EDGES
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-budget") == 0) budget = false;
        if (std::strcmp(argv[i], "--interpreter") == 0) interpreter = true;
        if (std::strcmp(argv[i], "--tiered") == 0) tiered = true;
        if (std::strcmp(argv[i], "--optimized") == 0) optimized = true;
        if (std::strncmp(argv[i], "--tiered=", 9) == 0) {
            tiered = true;
            tiering = argv[i] + 9;
        }
    }
    wasm::Config config{budget, budget, !interpreter};
    if (!tiered) config.interpreted_calls = 0;
    if (optimized) config.optimize_after = 0;
    if (tiering) {
        char* end = nullptr;
        config.interpreted_calls = static_cast<uint32_t>(std::strtoul(tiering, &end, 10));
        if (*end == ':') {
            const char* b = end + 1;
            config.interpreted_back_edges = std::strncmp(b, "off", 3) == 0 ? UINT32_MAX : static_cast<uint32_t>(std::strtoul(b, &end, 10));
            if (std::strncmp(b, "off", 3) == 0) end = const_cast<char*>(b + 3);
            // A third field: calls and loop rounds as baseline code before the optimising compiler takes over.
            if (*end == ':') config.optimize_after = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10));
        }
    }
    wasm::Engine engine(config);

    if (std::strcmp(argv[1], "load") == 0) {
        // Each figure is the median of five runs. Loading by copy takes a span; loading in place takes over
        // bytes already in memory, as after reading a cache file (that copy is made before the clock starts).
        // On the compiled tier each round also makes the machine code of every function (as first calls do
        // one by one), which loading the serialised form does again when it carries no machine code; and then
        // loads the serialised form with all that machine code in it, in place (the code relocated and placed).
        constexpr int rounds = 5;
        std::vector<double> compile_runs, copy_runs, load_runs, machine_runs, compiler_runs, code_load_runs;
        size_t code_ser_bytes = 0;
        std::vector<uint8_t> ser;
        size_t funcs = 0, machine_bytes = 0;
        for (int i = 0; i < rounds; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            auto m = engine.compile(bytes);
            compile_runs.push_back(ms_since(t0));
            if (!m) {
                std::cerr << m.error().message << "\n";
                return 1;
            }
            if (m->has_native_code()) {
                const wasm::detail::CompiledModule& cm = m->impl();
                funcs = cm.funcs.size();
                // The compiler alone, its code thrown away; then made as the engine makes it, placed in memory
                // that is then sealed (read-only and executable).
                std::vector<uint8_t> scratch;
                machine_bytes = 0;
                t0 = std::chrono::steady_clock::now();
                for (uint32_t f = 0; f < funcs; ++f) {
                    if (!wasm::detail::compile_function(cm, f, cm.native->table(), scratch)) {
                        std::cerr << "function " << f << " cannot be compiled\n";
                        return 1;
                    }
                    machine_bytes += scratch.size();
                }
                compiler_runs.push_back(ms_since(t0));
                t0 = std::chrono::steady_clock::now();
                for (uint32_t f = 0; f < funcs; ++f) {
                    wasm::Error err;
                    if (!cm.native->code(cm, f, err)) {
                        std::cerr << "function " << f << ": " << err.message << "\n";
                        return 1;
                    }
                }
                machine_runs.push_back(ms_since(t0));
            }
            if (m->has_native_code()) {
                std::vector<uint8_t> with_code = m->serialize(wasm::MachineCode::made);
                code_ser_bytes = with_code.size();
                t0 = std::chrono::steady_clock::now();
                auto loaded = engine.deserialize(std::move(with_code));
                code_load_runs.push_back(ms_since(t0));
                if (!loaded || loaded->machine_code_loaded() < funcs) {
                    std::cerr << "machine code did not load: " << (loaded ? "" : loaded.error().message) << "\n";
                    return 1;
                }
            }
            ser = m->serialize(wasm::MachineCode::none);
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
        if (!machine_runs.empty()) {
            double machine_ms = median(machine_runs), compiler_ms = median(compiler_runs);
            double mb = static_cast<double>(code_section_bytes(bytes)) / 1e6;
            if (mb <= 0) mb = 1e-6;
            std::printf("  machine code of all %zu functions (%.2f MB of code section, %.2f MB of machine code), medians:"
                        " the compiler alone"
                        " %.2f ms (%.1f ms per MB); made, placed and sealed as at first calls %.2f ms (%.1f ms per"
                        " MB; first round %.2f ms); compile + machine code %.2f ms = %.1fx loading in place\n",
                        funcs, mb, static_cast<double>(machine_bytes) / 1e6, compiler_ms, compiler_ms / mb, machine_ms, machine_ms / mb, machine_runs[0],
                        compile_ms + machine_ms, (compile_ms + machine_ms) / (load_ms > 0 ? load_ms : 1e-6));
            double code_load_ms = median(code_load_runs);
            std::printf("  serialised with all that machine code (%zu bytes), loaded in place: median %.2f ms (first round"
                        " %.2f ms), against %.2f ms for compile + machine code (%.1fx)\n",
                        code_ser_bytes, code_load_ms, code_load_runs[0], compile_ms + machine_ms,
                        (compile_ms + machine_ms) / (code_load_ms > 0 ? code_load_ms : 1e-6));
        }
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
