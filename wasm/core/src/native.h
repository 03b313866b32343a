// The compiled tier: every function of a module as x86-64 machine code, run beside the interpreter with the
// same semantics (fuel, epochs, call depth, traps, host calls, re-entry). `x64_compile.cpp` turns a
// module's internal form (already validated and compiled for the interpreter) into machine code;
// `native_runtime.cpp` holds the context the code runs with, the runtime's helpers and the entry from C++.
//
// The engine's own calling convention, the same for every operating system:
//   rbx  the frame: locals at [rbx + 8*i] (parameters first), then the operand slots of the function
//   r12  the fuel counter (signed; a region's charge is subtracted up front, negative traps)
//   r13  the `NativeContext` of the running entry
//   r14  memory 0's base, r15 its size in bytes (reloaded from the context after anything that may grow it)
// A call passes its arguments in the caller's operand slots, which become the callee's first locals; one
// result comes back in rax, several in the callee's first slots. Only the entry from C++ (`enter`) and the
// calls of helpers follow the system's convention: a Windows x64 backend changes those edges alone.
#pragma once

#include <cstdint>
#include <memory>

#include "internal.h"

namespace wasm::detail {

// What compiled code reads and writes while it runs. Standard layout: machine code addresses its fields.
struct NativeContext {
    const uint64_t* epoch = nullptr;  // the engine's epoch counter
    uint64_t deadline = 0;            // the store's epoch deadline
    uint32_t depth = 0;               // frames in use (as Store::depth_)
    uint32_t max_depth = 0;
    uint64_t* stack_end = nullptr;  // end of the store's value stack
    uintptr_t native_limit = 0;     // rsp below this traps "call stack exhausted"
    Global* const* globals = nullptr;
    Function* const* funcs = nullptr;
    Instance* inst = nullptr;
    uint8_t* mem_base = nullptr;
    uint64_t mem_size = 0;
    int64_t fuel = 0;
    uint64_t saved_rsp = 0;  // the entry's stack pointer, where a trap unwinds to
    const void* unwind = nullptr;
    uint32_t status = 0;      // 0, or how the run stopped (`status_*`)
    Function* callee = nullptr;  // set by `native_resolve_indirect` for calls it cannot make directly
    Store* store = nullptr;
    Error* err = nullptr;
};

// `NativeContext::status`: 0 while running; a trap code + 1; or an error held in `err`.
constexpr uint32_t status_error = 0x100;
inline uint32_t status_of(TrapCode c) { return static_cast<uint32_t>(c) + 1; }

// A module's machine code in memory that is read-only and executable.
class NativeCode {
public:
    NativeCode(void* p, size_t bytes) : p_(p), bytes_(bytes) {}
    ~NativeCode();
    NativeCode(const NativeCode&) = delete;
    NativeCode& operator=(const NativeCode&) = delete;
    const uint8_t* base() const { return static_cast<const uint8_t*>(p_); }
    size_t size() const { return bytes_; }

private:
    void* p_;
    size_t bytes_;
};

// True when this machine runs the compiled tier.
bool native_available();

// Compiles every function of `m` (validated and compiled for the interpreter) to machine code and points each
// `CompiledFunc::native` into it. An error leaves `m` as it was (the interpreter runs it).
Result<void> compile_native(CompiledModule& m);

// Runs `func` (a guest function with machine code) with its arguments at base[0..params); its results are
// written to base[0..results). Called by `Interp::call`, which owns nesting and the stacks.
Result<void> run_native(Store& store, Function* func, uint64_t* base);

// Runtime helpers called from machine code (system calling convention). Each gives 0 to go on, or a status.
struct NativeHelpers {
    static uint32_t call_function(NativeContext* c, Function* f, uint64_t* args, uint64_t* tail_fp);
    static const void* resolve_indirect(NativeContext* c, uint32_t table, uint32_t type_id, uint32_t index);
    static uint32_t epoch_reached(NativeContext* c, uint64_t* stack_top);
    // Operators without inline code: operands at `slots` (the first at slots[0]), results written from
    // slots[0]; `a`, `b` the operator's immediates.
    using SlotHelper = uint32_t (*)(NativeContext* c, uint64_t* slots, uint32_t a, uint32_t b);
    static SlotHelper slot_helper(uint32_t op);
    static size_t global_bits_offset();
};

}  // namespace wasm::detail
