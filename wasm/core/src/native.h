// The compiled tier: every function of a module as x86-64 machine code, run beside the interpreter with the
// same semantics (fuel, epochs, call depth, traps, host calls, re-entry). `x64_compile.cpp` turns a
// module's internal form (already validated and compiled for the interpreter) into machine code;
// `native_runtime.cpp` holds the context the code runs with, the runtime's helpers and the entry from C++.
//
// The engine's own calling convention, the same for every operating system:
//   rbx  the frame: locals at [rbx + 8*i] (parameters first), then the operand slots of the function
//   r12  the fuel counter (signed; a region's charge is subtracted up front, negative traps)
//   r13  the `NativeContext` of the running entry
//   r14  memory 0's base, r15 its size in bytes (reloaded from the context after anything that may grow it;
//        code for a memory with guard regions never reads it, and the optimising compiler uses r15 as one
//        more register)
// A call passes its arguments in the caller's operand slots, which become the callee's first locals; one
// result comes back in rax, several in the callee's first slots. Only the entry from C++ (`enter`) and the
// calls of helpers follow the system's convention (System V or Windows x64, chosen when the engine is
// compiled: `x64::host` in x64_asm.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "internal.h"

namespace wasm::detail {

// Globals the context keeps a copy of (see `NativeContext::first_globals`).
constexpr uint32_t first_globals_count = 8;

// What compiled code reads and writes while it runs. Standard layout: machine code addresses its fields.
struct NativeContext {
    // Machine code stops at a check (function entry, loop header) when the fuel register is at or below
    // `floor`: -1 while the epoch is short of the deadline, so that only running out of fuel stops it, and
    // `floor_reached` once it is not (set by whoever moves either: the engine's `EpochWatch`, this call's
    // helpers). One compare then checks fuel and epoch together; the slow path tells them apart.
    std::atomic<int64_t> floor{-1};
    uint64_t deadline = 0;  // the store's epoch deadline (written under the `EpochWatch`'s lock while running)
    // Frames the store's limit still allows (its `max_call_depth` less `Store::depth_`): a call takes one
    // (`sub [depth_left], 1`, which borrows when there was none left) and its return gives it back, so a
    // function's entry checks and counts its frame with one instruction.
    uint32_t depth_left = 0;
    uint32_t max_depth = 0;
    // Native stack bytes guest frames may still count for (`Store::stack_left_`): a function's entry takes its
    // charge (`sub [stack_left], charge`, which borrows when there was not enough) and its return gives it back,
    // as the interpreter counts them, so that every tier runs out at the same depth.
    uint64_t stack_left = 0;
    uint64_t* stack_end = nullptr;  // end of the store's value stack
    uintptr_t native_limit = 0;     // rsp below this traps "call stack exhausted"
    Global* const* globals = nullptr;
    Function* const* funcs = nullptr;
    Table* const* tables = nullptr;
    Instance* inst = nullptr;
    uint8_t* mem_base = nullptr;
    uint64_t mem_size = 0;
    int64_t fuel = 0;
    uint64_t saved_rsp = 0;  // the entry's stack pointer, where a trap unwinds to
    const void* unwind = nullptr;
    uint32_t status = 0;      // 0, or how the run stopped (`status_*`)
    Function* callee = nullptr;  // set by `NativeHelpers::resolve_indirect` for `call_function`
    uint64_t result = 0;         // a single result of a call the stub ran on the interpreter
    Store* store = nullptr;
    Error* err = nullptr;
    // While machine code runs with it: the engine's list of running contexts.
    NativeContext* prev = nullptr;
    NativeContext* next = nullptr;
    // The instance's first globals (those of `globals`, null past its end), so that reading or writing one
    // (a C program's stack pointer is global 0) takes one load less.
    Global* first_globals[first_globals_count] = {};
};
constexpr int64_t floor_reached = INT64_MAX;

// The contexts of an engine's running machine code, so that advancing the epoch can stop the ones whose
// deadline it reaches (by their `floor`) without machine code reading the counter at every check.
struct EpochWatch {
    std::mutex mutex;
    NativeContext* head = nullptr;
    // The engine's epoch is now `now`.
    void advanced(uint64_t now);
    // `c` starts running with `epoch` (the engine's counter) / stops running.
    void enter(NativeContext& c, const std::atomic<uint64_t>& epoch);
    void leave(NativeContext& c);
    // `c`'s deadline is now `deadline` (from the thread running it).
    void set_deadline(NativeContext& c, uint64_t deadline, const std::atomic<uint64_t>& epoch);
};

// `NativeContext::status`: 0 while running; a trap code + 1; or an error held in `err`.
constexpr uint32_t status_error = 0x100;
inline uint32_t status_of(TrapCode c) { return static_cast<uint32_t>(c) + 1; }

// Machine code in memory that is read-only and executable (the runtime's entry and stubs).
class NativeCode {
public:
    NativeCode(void* p, size_t bytes) : p_(p), bytes_(bytes) {}
    ~NativeCode();
    NativeCode(const NativeCode&) = delete;
    NativeCode& operator=(const NativeCode&) = delete;
    const uint8_t* base() const { return static_cast<const uint8_t*>(p_); }

private:
    void* p_;
    size_t bytes_;
};

// A place in a function's machine code holding an address or an id of the process that made it, rewritten
// when the code is loaded into another: the immediate at `at` (an offset in the function's code) is, by the
// top byte of `what`, the address of helper `index` (64 bits), the address of defined function `index`'s entry
// in the module's table (64 bits), the engine-wide id of the module's type `index` (32 bits), or the address of
// defined function `index`'s countdown to the optimising compiler (64 bits).
struct Reloc {
    uint32_t at;
    uint32_t what;
};
constexpr uint32_t reloc_helper = 1u << 24, reloc_entry = 2u << 24, reloc_type_id = 3u << 24,
                   reloc_heat = 4u << 24;
constexpr uint32_t reloc_kind_mask = 0xFF000000u, reloc_index_mask = 0x00FFFFFFu;

// One function's machine code as kept in the serialised form: its code with every relocated immediate zeroed
// (so the bytes name nothing of the process that made them), and what `compile_function` said about it.
struct PortableCode {
    uint32_t index = 0;  // defined function
    std::span<const uint8_t> code;  // in `made`, or in the serialised bytes being loaded
    std::vector<uint8_t> made;
    std::vector<Reloc> relocs;
    std::vector<std::pair<uint32_t, uint32_t>> loops;  // loop header position, entry offset
    std::vector<std::pair<uint32_t, uint32_t>> sites;  // with guard regions: access offset, stub offset
};

// Per defined function, its machine code's loop entries (loop header word position, entry), sorted by
// position: set once, before the function's code is published, and never changed. The slots are zeroed memory
// that the system hands over untouched (an empty slot is all zeros), so a module of many functions pays no page
// for those that never get machine code.
class LoopEntryTable {
public:
    using Entry = std::pair<uint32_t, const void*>;
    explicit LoopEntryTable(size_t funcs);
    ~LoopEntryTable() { std::free(slots_); }
    LoopEntryTable(const LoopEntryTable&) = delete;
    LoopEntryTable& operator=(const LoopEntryTable&) = delete;
    // Function `index`'s entries from its (loop header position, code offset) pairs, its code placed at `code`.
    // Called with the module's lock held, once per function.
    void set(uint32_t index, const std::vector<std::pair<uint32_t, uint32_t>>& loops, const uint8_t* code);
    std::span<const Entry> of(uint32_t index) const { return {slots_[index].at, slots_[index].size}; }

private:
    struct Slot {
        const Entry* at;
        size_t size;
    };
    Slot* slots_;
    std::deque<std::vector<Entry>> kept_;
};

// Which compiler makes a module's machine code, by `Config::optimize_after`: the baseline alone (UINT32_MAX);
// the baseline, with counts that move hot functions to the optimising compiler; or the optimising compiler
// from the first compile (0). Machine code kept in the serialised form is always the baseline's, and is loaded
// only into a module of the same kind.
enum class Tiering : uint8_t { baseline, counting, optimized };
Tiering tiering_of(const Config& config);

// A module's machine code, made one function at a time once the function is hot: after `interpreted_calls`
// calls on the interpreter (0: at its first call). `table()` holds each defined function's entry for machine
// code to call through: the runtime's stub for functions without machine code (it expects the function's
// index in eax, and runs the function on the interpreter or has it compiled), then that code. Code lives in
// chunks that are mapped writable and never executable; each function's pages are turned read-only and
// executable once written and are never written again.
class NativeModule {
public:
    // `guarded`: code for instances whose memory has guard regions (its accesses are not checked explicitly,
    // a fault at one is turned into the trap); it must never run against a memory without them.
    NativeModule(size_t funcs, const Config& config, bool guarded);
    ~NativeModule();
    NativeModule(const NativeModule&) = delete;
    NativeModule& operator=(const NativeModule&) = delete;
    // The machine code of defined function `index` of `m` (the module this belongs to), made now if it has
    // none yet. Safe to call from several threads. Null with `err` set when it cannot be made.
    const void* code(const CompiledModule& m, uint32_t index, Error& err);
    // For one call of defined function `index`: its machine code when it has some or this call makes it hot
    // (compiled now), else null: the call runs on the interpreter. A function that cannot be compiled stays
    // on the interpreter.
    const void* warm(const CompiledModule& m, uint32_t index) {
        const void* p = table_[index].load(std::memory_order_acquire);
        if (p != stub_) return p;
        uint32_t n = calls_[index].load(std::memory_order_relaxed);
        if (n < threshold_) {
            // Only a heuristic: a lost count between threads just delays the compiling.
            calls_[index].store(n + 1, std::memory_order_relaxed);
            return nullptr;
        }
        return n == cold_forever ? nullptr : heat(m, index);
    }
    const std::atomic<const void*>* table() const { return table_.get(); }
    // For a call running on the interpreter that has gone round loops long enough: where machine code takes
    // it over at the loop header `pc` (the header's first word, before its fuel charge and epoch check), the
    // function holding `pc` compiled now if it has no machine code yet; `func` is set to that function. Null
    // when there is no such entry (the function cannot be compiled, or `pc` is no loop header of it): the call
    // stays on the interpreter. The entry is called like the function with its frame as it stands: locals at
    // the frame's start, then one spare slot, then the operands (the interpreter's layout), and the call
    // depth below the frame.
    const void* loop_entry(const CompiledModule& m, const uint32_t* pc, const CompiledFunc*& func);
    // Makes defined function `index` again with the optimising compiler (once; later calls run it), and gives
    // its entry at the loop header `pc` (UINT32_MAX: none wanted), or null. The baseline code counts calls
    // and loop rounds down from `Config::optimize_after` and asks for this when the count runs out.
    const void* optimize(const CompiledModule& m, uint32_t index, uint32_t pc);
    bool guarded() const { return guarded_; }
    // How this module's baseline code moves to the optimising compiler (see `tiering_of`).
    Tiering tiering() const { return tiering_; }
    // With `Tiering::counting`: per defined function, the calls and loop rounds its baseline code runs before it
    // asks for the optimising compiler; else null.
    std::atomic<int32_t>* countdowns() const { return heat_.get(); }
    // Functions given machine code by `adopt`, and compiled here.
    size_t loaded() const { return loaded_.load(std::memory_order_relaxed); }
    size_t compiled() const { return compiled_.load(std::memory_order_relaxed); }
    // Functions whose baseline code the optimising compiler made again (`optimize`).
    size_t optimized() const { return optimized_count_.load(std::memory_order_relaxed); }
    // The defined functions that have machine code now, in order.
    std::vector<uint32_t> functions_with_code() const;
    // Places machine code made by another process (or this one) for these functions, relocated for this
    // module, in one region, and publishes it: those functions run as machine code from their next call. False
    // when the code does not fit the module (an index, an offset or a relocation out of range) or the memory
    // cannot be had; nothing is then published.
    bool adopt(const CompiledModule& m, const std::vector<PortableCode>& code);

private:
    static constexpr uint32_t cold_forever = UINT32_MAX;
    struct Chunk {
        uint8_t* p;
        size_t size;
        size_t used;
    };
    std::unique_ptr<std::atomic<const void*>[]> table_;
    std::unique_ptr<std::atomic<uint32_t>[]> calls_;  // calls run on the interpreter so far
    // Per function with machine code: its loop headers' word positions and their entries, by position;
    // written before the function's code is published in `table_`, never changed afterwards.
    LoopEntryTable loops_;
    size_t funcs_;
    uint32_t threshold_;
    const void* stub_;
    bool guarded_;
    Tiering tiering_;
    // With tiering up (`Config::optimize_after` neither 0 nor UINT32_MAX): the countdowns baseline code runs,
    // and per function its optimised code's loop entries, written before `optimized_` says 1 (2: it has none;
    // 3: its count ran out once under `Engine::hold_optimizing` and was given the longer one).
    std::unique_ptr<std::atomic<int32_t>[]> heat_;
    std::unique_ptr<LoopEntryTable> opt_loops_;
    std::unique_ptr<std::atomic<uint8_t>[]> optimized_;
    int32_t held_count_ = 0;  // the longer count
    std::mutex mutex_;
    std::vector<Chunk> chunks_;
    size_t next_lead_ = 0;  // where in its first page the next placement's code begins (see `place`)
    std::vector<uint32_t> fault_slots_;  // the registrations of its code's access sites (when `guarded_`)
    std::atomic<size_t> loaded_{0}, compiled_{0}, optimized_count_{0};
    // Copies `code` into pages of its own, which are then sealed, first making the 8-byte words at the offsets
    // `words` of `code` (code offsets) absolute; gives where the code begins. Called with `mutex_` held.
    uint8_t* place(std::vector<uint8_t>& code, const std::vector<uint32_t>& words);
    // Places a batch of functions (`all`) with its access sites (`sites`: sorted offset pairs, see
    // `FaultSites`) appended when the code relies on guard regions, and registers them; the 8-byte words at
    // `words` (offsets in `all`, holding offsets in `all`) get the batch's address added. Null with `err` set
    // when the memory or a registration cannot be had. Called with `mutex_` held.
    const uint8_t* place_batch(std::vector<uint8_t>& all, const std::vector<uint32_t>& sites, Error& err,
                               const std::vector<uint32_t>& words = {});
    const void* heat(const CompiledModule& m, uint32_t index);
};

// Identifies what machine code relies on beyond the module: this build of the engine (the program's build id
// and the layout of the structures code reaches into), the processor's features and the kind of code
// (`guarded`) and the module's tiering. Machine code made under another identity is never loaded. 0 when the
// build cannot be told.
uint64_t machine_code_identity(bool guarded, Tiering tiering);

// True when this machine runs the compiled tier.
bool native_available();
// Has faults at the access sites of machine code made for guard regions become their traps (installed once
// per process); false when that cannot be done here, and such code must not be made.
bool take_guard_faults();
// What a module's table holds for a function without machine code: the stub, which takes the function's
// index in eax. A function that has machine code never goes back to it.
const void* cold_entry();

// Sets `m` (validated and compiled for the interpreter) up to run as machine code: each function is compiled
// on its first call. An error leaves `m` as it was (the interpreter runs it).
Result<void> compile_native(CompiledModule& m);

// Compiles defined function `index` of `m` on its own into `out`, where it starts at offset 0 and may be
// moved as a whole (calls to other functions of `m` go through `table`); adds the functions it calls directly
// to `callees`. False when the code cannot be compiled. `loops`, when given, receives each loop header's word
// position and the offset in `out` of its entry (see `NativeModule::loop_entry`). `sites`, when given, makes
// code for a memory with guard regions: no access is checked explicitly, and it receives each access's offset
// in `out` with the offset of the stub a fault there must go on at (the out-of-bounds trap), in order.
// `optimize` has the optimising compiler make it where it handles the function (see opt_compile.h) and
// `words` is given, the baseline otherwise. `heat`, for baseline code: the module's countdowns to optimising
// (see `NativeModule::optimize`). `words` receives what placing the code must make absolute (see
// `compile_optimized`; none in baseline code).
bool compile_function(const CompiledModule& m, uint32_t index, const std::atomic<const void*>* table,
                      std::vector<uint8_t>& out, std::vector<uint32_t>* callees = nullptr,
                      std::vector<std::pair<uint32_t, uint32_t>>* loops = nullptr,
                      std::vector<std::pair<uint32_t, uint32_t>>* sites = nullptr,
                      std::vector<Reloc>* relocs = nullptr, bool optimize = false,
                      std::atomic<int32_t>* heat = nullptr, std::vector<uint32_t>* words = nullptr);
// The same, as kept in the serialised form (see `PortableCode`): always baseline code, counting down to the
// optimising compiler when `native` does; false when it cannot be compiled.
bool compile_portable(const CompiledModule& m, uint32_t index, const NativeModule& native, PortableCode& out);

// Runs `func` (a guest function of a module with machine code) with its arguments at base[0..params), as
// machine code when it is hot, else on the interpreter; its results are written to base[0..results). Called
// by `Interp::call`, which owns nesting and the stacks.
Result<void> run_native(Store& store, Function* func, uint64_t* base);
// Runs `code`, the machine code of guest function `func`, for the interpreter: the store holds the fuel, the
// call depth below the call and the top of the value stack; the arguments are at base[0..params) and the
// results are written to base[0..results).
Result<void> run_machine_code(Store& store, Function* func, const void* code, uint64_t* base);

// Runtime helpers called from machine code (system calling convention). Each gives 0 to go on, or a status.
struct NativeHelpers {
    static uint32_t call_function(NativeContext* c, Function* f, uint64_t* args, uint64_t* tail_fp);
    // For a `call_indirect` of element `index` of table `table` that machine code does not call itself (see
    // `emit_indirect_check`): its trap, or 0 with the function in `NativeContext::callee`.
    static uint32_t resolve_indirect(NativeContext* c, uint32_t table, uint32_t type_id, uint32_t index);
    static uint32_t epoch_reached(NativeContext* c, uint64_t* stack_top);
    // The stub's helper, for a call of defined function `index` of the running instance's module whose
    // arguments are at `fp`: the machine code to jump to; or `ran_cold` when it ran the call on the interpreter
    // (the results are at fp[0..), a single one also in `NativeContext::result`); or null with the status set.
    static const void* enter_cold(NativeContext* c, uint32_t index, uint64_t* fp);
    // Baseline code of defined function `index` ran out of its countdown, at its entry (`pc` UINT32_MAX) or at
    // the loop header `pc`: the function is made by the optimising compiler; gives the optimised code's entry
    // for that loop header for the running call to go on in (its frame as at the header), or null.
    static const void* tier_up(NativeContext* c, uint32_t index, uint32_t pc);
    static inline const void* const ran_cold = reinterpret_cast<const void*>(1);
    // Operators without inline code: operands at `slots` (the first at slots[0]), results written from
    // slots[0]; `a`, `b` the operator's immediates.
    using SlotHelper = uint32_t (*)(NativeContext* c, uint64_t* slots, uint32_t a, uint32_t b);
    static SlotHelper slot_helper(uint32_t op);
    // Machine code calls a helper by its id, so that code made by another process can be relocated: the slot
    // helper of operator `op` is `helper_slot + op`.
    enum : uint32_t {
        helper_epoch_reached = 1,
        helper_resolve_indirect,
        helper_call_function,
        helper_tier_up,
        helper_slot = 0x1000
    };
    // The address of helper `id`, or null when there is none.
    static const void* address(uint32_t id);
    static size_t global_bits_offset();
    // Where machine code finds, in a table, its elements' storage and their count, and in a function, its
    // type's engine-wide id, its instance (null for a host function) and its index among its module's defined
    // functions.
    struct ObjectOffsets {
        int32_t table_data, table_size, func_type_id, func_instance, func_index;
    };
    static const ObjectOffsets& object_offsets();
};

}  // namespace wasm::detail
