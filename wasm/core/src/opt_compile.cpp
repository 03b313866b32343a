// The optimising compiler (see opt_compile.h). Three steps per function:
//
// 1. Translation. The internal form, expanded into plain operators as the baseline reads it, runs against an
//    abstract operand stack of constants and virtual registers. Locals are virtual registers of their own
//    (mutable); each operand position that is live at a branch target is one too (`S` registers: a branch
//    writes them on its edge, a target reads them), and every computed value gets a fresh one, used once.
//    Constants fold on the way (integer arithmetic, identities, locals known to hold a constant in
//    straight-line code), a comparison feeding a branch or a `select` fuses with it, and `a + (b << k)`
//    becomes one `lea`.
// 2. Allocation. Liveness of locals and `S` registers over the function's blocks, a declared local that holds
//    unrelated values one after another split into a register per value, then one live range per virtual
//    register and linear scan over eight machine registers; a range that does not get one lives in a
//    slot of the native stack frame. Nothing lives in the interpreter's frame except what crosses into other
//    code: arguments, results, and the locals and operands a loop entry takes over from the interpreter.
// 3. Emission, with the baseline's conventions (native.h): the same frame, entry checks, calls through the
//    module's table, fuel charges tested only where a shortfall could be seen, epoch checks against the
//    context's floor, trap stubs that test the fuel first, and access sites for memories with guard regions.
//
// Each step has a file of its own; the class that makes a function, `OptGen`, and the register form it works on
// are declared in opt_gen.h:
//   opt_translate.cpp   1. translation and folding (with inlining);
//   opt_loops.cpp       the loop passes between the steps: loop-invariant globals (after translation),
//                       constants of a dispatch loop's header (during the analysis), dispatch blocks copied
//                       (during emission);
//   opt_allocate.cpp    2. liveness and allocation (and register copies of values kept in memory);
//   opt_emit.cpp        3. emission (arithmetic, memory, control, calls, trap stubs and loop entries);
//   opt_compile.cpp     this file: the steps run one after the other for one function.
#include "opt_compile.h"

#include "opt_gen.h"

namespace wasm::detail {

namespace opt {

bool OptGen::run(std::vector<uint8_t>& out) {
    if (!translate()) return false;
    hoist_globals();
    if (!analyse()) return false;
    allocate();
    // Its frame (and the return address) within the native stack a call of it counts for on every tier.
    if (8 + static_cast<uint64_t>(frame_bytes_) > f_.stack_charge) return false;
    copy_spilled();
    if (!emit_function()) return false;
    for (size_t at : self_calls_) as_.patch_rel(at, 0);
    out = std::move(as_.code);
    return true;
}

}  // namespace opt

using opt::OptGen;

bool compile_optimized(const CompiledModule& m, uint32_t index, const std::atomic<const void*>* table,
                       std::vector<uint8_t>& out, std::vector<uint32_t>* callees,
                       std::vector<std::pair<uint32_t, uint32_t>>* loops,
                       std::vector<std::pair<uint32_t, uint32_t>>* sites, std::vector<uint32_t>& words) {
    if (index >= m.funcs.size()) return false;
    size_t callees_before = callees ? callees->size() : 0;
    if (loops) loops->clear();
    if (sites) sites->clear();
    words.clear();
    OptGen g(m, index, table, callees, loops, sites, &words);
    if (g.run(out)) return true;
    if (callees) callees->resize(callees_before);
    if (loops) loops->clear();
    if (sites) sites->clear();
    words.clear();
    return false;
}

}  // namespace wasm::detail
