// The optimising compiler of the compiled tier: a function's internal form turned into a register form
// (locals, operands at branch targets and computed values as virtual registers), folded, allocated to machine
// registers across the whole function by linear scan over live ranges, and emitted as x86-64 machine code
// with the baseline's frame, calls, fuel charges, epoch checks and traps, so that both compilers' code calls
// and is called by the other and by the interpreter under one set of rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal.h"

namespace wasm::detail {

// As `compile_function`, with the optimising compiler. False when it does not handle the function (an
// operator it has no code for, or a function too large for its analysis): the baseline compiles it then.
// `words` receives the offsets in `out` of the 8-byte words (jump tables' entries) that hold an offset in
// `out`, to which placing the code adds its address: such code runs only where it was placed, and is never
// kept in the serialised form.
bool compile_optimized(const CompiledModule& m, uint32_t index, const std::atomic<const void*>* table,
                       std::vector<uint8_t>& out, std::vector<uint32_t>* callees,
                       std::vector<std::pair<uint32_t, uint32_t>>* loops,
                       std::vector<std::pair<uint32_t, uint32_t>>* sites, std::vector<uint32_t>& words);

}  // namespace wasm::detail
