// The internal form as both machine-code compilers read it: each internal operator, fused or not, expanded
// into a few plain operators (`x64_compile.cpp` defines these).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal.h"

namespace wasm::detail {

// Plain operators an internal operator expands to: WebAssembly operator numbers (`OP_I64_CONST` stands for
// any constant, its 64-bit value in `imm`; loads and stores carry their offset in `a`), plus:
constexpr uint32_t M_BR_CMP =
    0x700;  // compare `a` (an integer comparison) and branch to `target` if it holds
constexpr uint32_t M_SELECT_K =
    0x701;  // select between the first value (local `a`, or the stack when ~0u) and `imm`

struct Micro {
    uint32_t op = 0;
    uint32_t a = 0, b = 0, c = 0;
    uint64_t imm = 0;
    int64_t target = -1;  // word position within the function
};

// Expands the operator at code[pc] into `out`. Gives its length in words, or 0 when the word names no
// operator or its immediates run past `end`.
size_t expand_operator(const uint32_t* code, size_t pc, size_t end, std::vector<Micro>& out);
// Whether running `op` (a plain operator) can be seen from outside the function or trap other than by a
// bounds, division or overflow trap: fuel that has run out must be found before it runs.
bool operator_observable(uint32_t op);
bool operator_is_numeric(uint32_t op);
bool operator_is_memory(uint32_t op);
// Traps raised by inline checks (bounds, division) whose stubs test the fuel first.
bool trap_tests_fuel_first(TrapCode code);
// The operator of a word of finished code, or 0xFFFF.
uint32_t operator_of_word(uint32_t word);

// Finds the regions whose charge needs no test where they start: fed every plain operator of a function in
// order (and every branch target as it is reached), it marks each region's FUEL position in `quiet` (sized to
// the function's words) when nothing observable runs in the region and no backward branch leaves it.
struct QuietRegions {
    std::vector<uint8_t>& quiet;
    size_t region = SIZE_MAX;  // the FUEL position of the region being scanned
    bool has_fuel = false;
    void label() { region = SIZE_MAX; }
    void op(const Micro& x, size_t pc) {
        if (x.op == OP_FUEL || x.op == OP_FUEL_EPOCH) {
            has_fuel = true;
            region = pc;
            quiet[pc] = 1;
            return;
        }
        if (x.op == OP_EPOCH) region = SIZE_MAX;
        if (region != SIZE_MAX &&
            (operator_observable(x.op) || (x.target >= 0 && static_cast<size_t>(x.target) <= pc))) {
            quiet[region] = 0;
            region = SIZE_MAX;
        }
    }
};

}  // namespace wasm::detail
