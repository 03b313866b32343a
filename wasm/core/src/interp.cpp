// The interpreter: one loop over the internal form with threaded dispatch (computed goto where the compiler
// has it). Guest calls never recurse natively: frames live in the store's frame array, values in its value
// stack. Only host → guest re-entry nests this function, and that nesting is bounded.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "internal.h"
#include "native.h"
#include "numeric.h"

namespace wasm::detail {

namespace {

// Bound on how many `Interp::call` runs may be stacked up on one store. `nesting_` values 0 to 63
// are let in, so the 64th level still runs and the next one gets CallStackExhausted. Each level
// uses native stack for its own `run` or machine code, which the guest depth limit alone doesn't
// measure.
constexpr uint32_t max_nesting = 64;

// Allocates the stack on first use and keeps it from then on, so `slots` matters only to the first
// call. The allocation doesn't throw: on failure the pointer stays null, the caller sees null, and
// a later call tries again.
uint64_t* ensure_stack(Store& s, std::unique_ptr<uint64_t[]>& stack, uint32_t slots) {
    (void)s;
    // The slots are left uninitialised. Code that opens a frame must therefore write its arguments
    // and zero its declared locals itself.
    if (!stack) stack.reset(new (std::nothrow) uint64_t[slots]);
    return stack.get();
}

}  // namespace

// Host entry to a function. It copies the arguments to the bottom of a fresh area of the value
// stack, runs the callee there, and reads the results back from the same place, since callees
// leave results where their arguments began. The caller's spans must match the function's type;
// only the room for them is checked here.
Result<void> Interp::call(Store& store, Function* func, std::span<const Value> args, std::span<Value> results) {
    // A host function needs neither value stack nor frames, so it is called directly and doesn't
    // count towards `nesting_`. Its Caller carries a null instance because no guest code made the
    // call.
    if (func->host_) {
        Caller caller{store, nullptr};
        return (*func->host_)(caller, args, results);
    }
    if (!ensure_stack(store, store.stack_, store.limits_.value_stack_slots))
        return fail("out of memory allocating the value stack");
    if (!store.frames_) {
        store.frames_.reset(new (std::nothrow) Frame[store.limits_.max_call_depth + 1]);
        if (!store.frames_) return fail("out of memory allocating the call stack");
    }
    if (store.nesting_ >= max_nesting) return std::unexpected(make_trap(TrapCode::CallStackExhausted));
    // The outermost call starts at the bottom of the stack. A nested one starts at `stack_top_`,
    // which the running code stored before it left for the host, so the suspended frames below are
    // not overwritten.
    uint64_t* base = store.nesting_ == 0 ? store.stack_.get() : store.stack_top_;
    uint64_t* end = store.stack_.get() + store.limits_.value_stack_slots;
    // Arguments and results are counted together although they share slots, which only makes the
    // test stricter: two arguments and one result ask for four free slots. It must come before the
    // copy loop, which writes without checking.
    if (static_cast<size_t>(end - base) < args.size() + results.size() + 1)
        return std::unexpected(make_trap(TrapCode::CallStackExhausted));
    for (size_t i = 0; i < args.size(); ++i) base[i] = guest_bits(args[i]);
    // These three saved values are what discards a trapped call. `run` returns on a trap without
    // popping its frames, and putting depth, top and stack budget back drops them all at once.
    uint64_t* saved_top = store.stack_top_;
    uint32_t saved_depth = store.depth_;
    uint64_t saved_stack_left = store.stack_left_;
    // No more than the value stack holds: a frame takes less of it than its charge, so machine code's entry
    // checks the charge alone (this holds in nested calls too, which start at the top of their caller's frame).
    if (store.nesting_ == 0)
        store.stack_left_ = std::min(native_stack_budget(reinterpret_cast<uintptr_t>(&saved_top)),
                                     8 * uint64_t{store.limits_.value_stack_slots});
    // There must be no return between this line and the matching decrement, or the store would
    // lose one level of nesting for good.
    ++store.nesting_;
    // The callee's own module decides how it runs: as machine code when it has native code,
    // otherwise in the loop below. Both take the arguments at `base` and leave the results there.
    auto r = func->instance_->module_.impl().native ? run_native(store, func, base) : run(&store, func, base);
    --store.nesting_;
    store.depth_ = saved_depth;
    store.stack_left_ = saved_stack_left;
    store.stack_top_ = saved_top;
    if (!r) return r;
    // Only the bits are written. The type tag of each result is whatever the caller put in the
    // span.
    for (size_t i = 0; i < results.size(); ++i) results[i].bits = base[i];
    return {};
}

// Decides what happens when the engine's epoch has reached the store's deadline. With no callback
// the guest is interrupted; otherwise the callback may fail, ask for an interrupt, or grant more
// epochs. Returning true means a new deadline is set and the guest goes on; on false `err` holds
// the reason.
bool Interp::on_epoch_deadline(Store& store, Error& err) {
    if (!store.deadline_cb_) {
        err = make_trap(TrapCode::Interrupt);
        return false;
    }
    auto action = store.deadline_cb_(store);
    if (!action) {
        err = action.error();
        // A callback error without a trap code is reported as an interrupt, while a code the
        // callback chose is kept.
        if (!err.trap) err.trap = TrapCode::Interrupt;
        return false;
    }
    if (action->interrupt) {
        err = make_trap(TrapCode::Interrupt);
        return false;
    }
    // The epoch is read after the callback, so time spent in it is not taken from the new
    // allowance.
    uint64_t now = store.engine_->current_epoch();
    // The sum saturates instead of wrapping. With `now` at 5 and a delta of UINT64_MAX the
    // deadline becomes UINT64_MAX, where a wrapped sum would be 4 and already past. A delta of 0
    // puts the deadline at `now`, so the next check lands here again.
    store.epoch_deadline_ = action->delta > UINT64_MAX - now ? UINT64_MAX : now + action->delta;
    return true;
}

// Calls a host function from guest code. The arguments are read from `a[0..np)` and the results
// written from `a[0]` up, over the arguments, so the caller must have checked that `nr` slots fit.
// `a` is written only when the host succeeds.
bool Interp::call_host(Store& store, Function* callee, Instance* caller_inst, uint64_t* a, Error& err) {
    const FuncType& t = callee->type();
    size_t np = t.params.size(), nr = t.results.size();
    Value argv[16];
    Value resv[16];
    std::vector<Value> arg_heap, res_heap;
    // Up to 16 values live in the local arrays, which spares an allocation on ordinary calls. A
    // longer list gets an empty span here and is pointed at its vector below; parameters and
    // results are decided separately, so 20 parameters with one result use the heap for the
    // parameters alone.
    std::span<Value> args(argv, np <= 16 ? np : 0), results(resv, nr <= 16 ? nr : 0);
    if (np > 16) {
        arg_heap.resize(np);
        args = arg_heap;
    }
    if (nr > 16) {
        res_heap.resize(nr);
        results = res_heap;
    }
    for (size_t i = 0; i < np; ++i) args[i] = Value{t.params[i], a[i]};
    // Results start as zero of their declared type, so a host function that leaves one unset
    // returns zero for it.
    for (size_t i = 0; i < nr; ++i) results[i] = Value{t.results[i], 0};
    Caller caller{store, caller_inst};
    auto r = (*callee->host_)(caller, args, results);
    if (!r) {
        err = std::move(r).error();
        // The default code marks the failure as coming from the host. An error that already
        // carries a trap code, such as one from a nested guest call, keeps it.
        if (!err.trap) err.trap = TrapCode::Host;
        return false;
    }
    // The tag is rebuilt from the declared type and only the bits are taken from the host, so a
    // Value the host stored with another type tag can't change how the slot is converted.
    for (size_t i = 0; i < nr; ++i) a[i] = guest_bits(Value{t.results[i], results[i].bits});
    return true;
}

// Adapts `run_machine_code` to the form the dispatch loop wants: a bool to branch on and the error
// in `err`, which is left alone on success. Results are left at `base`.
bool Interp::call_machine_code(Store& store, Function* callee, const void* code, uint64_t* base, Error& err) {
    auto r = run_machine_code(store, callee, code, base);
    if (!r) err = std::move(r).error();
    return r.has_value();
}

// Grows a memory by the page count in the low 32 bits of `*slot` and puts the result back in the
// same slot. There are two kinds of failure: a refused growth gives the guest 0xFFFFFFFF, which is
// -1 as an i32, and execution goes on; an error returns false and ends the guest call.
bool Interp::grow_memory(Memory* m, uint64_t* slot, Error& err) {
    auto r = m->grow(static_cast<uint32_t>(*slot));
    if (!r) {
        err = std::move(r).error();
        if (!err.trap) err.trap = TrapCode::Host;
        return false;
    }
    *slot = *r ? static_cast<uint32_t>(**r) : 0xFFFFFFFFu;
    return true;
}

// slot[0] is the initial value, slot[1] the delta; the result goes to slot[0].
bool Interp::grow_table(Table* t, uint64_t* slot, Error& err) {
    // Both slots are read before `grow` is entered, and only `slot[0]` is written afterwards. The
    // initial value takes the table's element type, since the slot holds bare bits.
    auto r = t->grow(static_cast<uint32_t>(slot[1]), Value{t->elem_, slot[0]});
    if (!r) {
        err = std::move(r).error();
        if (!err.trap) err.trap = TrapCode::Host;
        return false;
    }
    // As for memories, an empty result is an ordinary refusal that the guest sees as -1, not a
    // trap.
    slot[0] = *r ? static_cast<uint32_t>(**r) : 0xFFFFFFFFu;
    return true;
}

// Threaded dispatch (computed goto) where the compiler has it; WASM_SWITCH_DISPATCH asks for the portable
// switch instead (the fuzz build uses it: instrumenting hundreds of computed gotos costs clang minutes).
#if defined(__GNUC__) && !defined(WASM_SWITCH_DISPATCH)
#define WASM_THREADED_DISPATCH 1
#endif

// Zeroes a new frame's declared locals. Most functions have a few, and a zeroing loop would be compiled to a
// memset call, whose register spills around every guest call cost more than the stores.
static inline void zero_locals(uint64_t* p, uint32_t n) {
    // The cases fall through from the highest local down: for `n` of 3 it stores p[2], p[1] and
    // p[0]. Five or more go to memset, and 0 touches nothing, so `p` may then be the end of the
    // stack.
    switch (n) {
        case 4: p[3] = 0; [[fallthrough]];
        case 3: p[2] = 0; [[fallthrough]];
        case 2: p[1] = 0; [[fallthrough]];
        case 1: p[0] = 0; [[fallthrough]];
        case 0: break;
        default: std::memset(p, 0, n * sizeof(uint64_t));
    }
}

// The word each operator is written as in compiled code, filled once by `run` (see `op_words`).
static uint32_t op_word_table[OP_COUNT];

// Gives the word for each operator code, for whoever writes compiled code. The words are known
// only inside `run`, because label addresses can't be taken outside the function that holds the
// labels, so a call with null arguments makes `run` fill the table and return.
const uint32_t* Interp::op_words() {
    // The initialiser of a local static runs once, and other threads arriving meanwhile wait for
    // it, so nobody reads a half-filled table through this function.
    static const bool filled = [] {
        (void)run(nullptr, nullptr, nullptr);
        return true;
    }();
    (void)filled;
    return op_word_table;
}

// Condenses the operator words into one number, computed once. With threaded dispatch the words
// are distances between labels, so a build that lays out the handlers differently gives a
// different value in practice; with the switch they are plain indexes and the value depends on
// `OP_COUNT` alone.
uint64_t Interp::dispatch_fingerprint() {
    static const uint64_t fingerprint = [] {
        const uint32_t* w = op_words();
        uint64_t h = 0xCBF29CE484222325ull;
        // Each step multiplies after the xor, so the position of a word counts as well as its
        // value: two handlers that swap places change the result.
        for (uint32_t i = 0; i < OP_COUNT; ++i) h = (h ^ w[i]) * 0x100000001B3ull;
        return h;
    }();
    return fingerprint;
}

// Runs `entry` with its arguments at `base` until it returns or traps. On success the results are
// at `base`; on a trap the frames are left as they are for `Interp::call` to drop. The loop keeps
// its state in locals, so each exit to other code first writes fuel, stack top, depth and stack
// budget to the store, and afterwards reloads what that code may have changed. A null `entry` only
// fills the operator table.
Result<void> Interp::run(Store* store_ptr, Function* entry, uint64_t* base) {
#if defined(WASM_THREADED_DISPATCH)
    // Direct threading: an operator's word is its handler's distance from `L_BAD`, so dispatch is one load
    // and an indirect jump, with no table in between.
    char* const handlers = static_cast<char*>(&&L_BAD);
// The distance is cut to 32 bits and may be negative. A handler 256 bytes before `L_BAD` is
// written as 0xFFFFFF00, and DISPATCH sign-extends that back to -256. This relies on all handlers
// lying within 2 GiB of `L_BAD`.
#define HANDLER_WORD(label) static_cast<uint32_t>(static_cast<char*>(&&label) - handlers)
    if (!entry) {
        // Zero is the distance of `L_BAD` from itself, so an operator code that neither list below
        // fills in leads to the error handler instead of a stray address.
        for (auto& w : op_word_table) w = 0;
#define WASM_FILL(name, code) op_word_table[code] = HANDLER_WORD(L_##name);
        WASM_ALL_OPS(WASM_FILL)
#undef WASM_FILL
#define WASM_FUSED_OP(name) op_word_table[OP_##name] = HANDLER_WORD(L_##name);
        WASM_FUSED_OPS
#undef WASM_FUSED_OP
        return {};
    }
// Lets handlers recognise the operator that comes next by comparing its word, without dispatching
// it. It must give the same value as the table, so both are built from HANDLER_WORD.
#define OP_WORD(name) HANDLER_WORD(L_##name)
// Consumes the operator word before jumping. In every handler `pc` therefore points at the first
// operand, and a handler that has to see its own operator word again must step back by one.
#define DISPATCH() goto*(handlers + static_cast<int32_t>(*pc++))
#define CASE(name) L_##name:
#define NEXT() DISPATCH()
#else
// The helper macros for the cases are defined just below; that works because they are expanded
// where DISPATCH is used, not here. Both lists jump to the same `L_` labels as the threaded form,
// so one set of handlers serves both.
#define DISPATCH()                           \
    switch (*pc++) {                         \
        WASM_ALL_OPS(WASM_SWITCH_CASE)       \
        WASM_FUSED_OPS                       \
        default: goto L_BAD;                 \
    }
#define WASM_SWITCH_CASE(name, code) \
    case code: goto L_##name;
#define WASM_FUSED_OP(name) \
    case OP_##name: goto L_##name;
#define CASE(name) L_##name:
// All handlers return to a single `dispatch` label here, so the large switch exists once instead
// of at the end of each handler.
#define NEXT() goto dispatch
#define OP_WORD(name) uint32_t{OP_##name}
    if (!entry) {
        // With the switch, an operator's word is simply its code, so compiled code holds the case
        // values directly.
        for (uint32_t i = 0; i < OP_COUNT; ++i) op_word_table[i] = i;
        return {};
    }
#endif
    // This must stay below the fill branches, which are entered with a null store.
    Store& store = *store_ptr;

    Engine& engine = *store.engine_;
    // Relaxed loads are enough for this counter, as its value is only compared with a deadline and
    // no other data is read on the strength of it. A load that sees an advance late just lets the
    // guest run on to a later check.
    const std::atomic<uint64_t>& epoch = engine.epoch_counter();
    const bool fuel_on = engine.config().consume_fuel;
    // Fuel is counted signed so that overspending shows as a negative number: 5 left minus a
    // charge of 8 is -3, where unsigned arithmetic would wrap to a huge balance. Amounts above
    // INT64_MAX are clamped to fit.
    int64_t fuel = store.fuel_ > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(store.fuel_);
    Frame* frames = store.frames_.get();
    const uint32_t max_depth = store.limits_.max_call_depth;
    uint64_t* const stack_end = store.stack_.get() + store.limits_.value_stack_slots;
    uint32_t depth = store.depth_;
    uint64_t stack_left = 0;  // the native stack bytes left after the running function's charge
    // Loop back-edges left before the running call is handed over to machine code at a loop header.
    const Config& config = engine.config();
    // Handing loops over to machine code needs native code and epoch interruption switched on and
    // a platform that supports it. Otherwise the countdown starts at INT64_MAX, which no real run
    // exhausts, so the handlers need no separate test for the feature.
    const int64_t loop_interval = config.native_code && config.epoch_interruption && native_available()
                                      ? int64_t{config.interpreted_back_edges}
                                      : INT64_MAX;
    // Counted on from the runs before: a function called many times that goes round a loop fewer times per
    // call than the interval (called from machine code, each call is a run of its own) moves too.
    int64_t back_edges =
        store.back_edges_left_ >= 0 && store.back_edges_left_ < loop_interval ? store.back_edges_left_ : loop_interval;

    Function* callee = entry;
    // `inst` and the cached values declared below (memory, type ids, functions, module, machine
    // code) describe one instance and must change together. They are refreshed at `enter` and in
    // the two return paths, and only when the instance differs, which keeps calls inside one
    // module cheap.
    Instance* inst = nullptr;
    const uint32_t* pc = nullptr;
    // A frame starts at `fp` with the parameters, then the declared locals, then the operand area.
    // With 2 parameters and 3 locals, the locals are fp[2] to fp[4] and the operand area begins at
    // fp[5]. Operators name parameters and locals alike by their index from `fp`.
    uint64_t* fp = base;
    uint64_t* sp = base + entry->code_->num_params;
    // The top operand lives in `tos`; the ones below it in memory under `sp`. The slot at the bottom of each
    // frame's operand area holds whatever `tos` was when the first operand was pushed, so pushing onto an empty
    // operand stack and popping the last operand need no test. Everything that hands operands to other code
    // (calls, returns, branches that move values, table.grow) first stores `tos` (FLUSH) and reloads it after.
    uint64_t tos = 0;
    uint8_t* mem = nullptr;
    uint64_t mem_size = 0;
    const uint32_t* type_ids = nullptr;
    const CompiledFunc* local_funcs = nullptr;  // the current instance's own functions
    const CompiledModule* local_module = nullptr;
    NativeModule* local_native = nullptr;  // their machine code, when the module runs as machine code
    const void* machine_code = nullptr;    // the code of a call made as machine code
    // Tells `host_call` and `machine_call` whether the call replaces the running frame. It is
    // meaningful only on the way there and is set before each such jump; a stale value would
    // return from the wrong frame.
    bool tail = false;
    uint32_t ret_count = 0;  // the results `do_return` hands back
    Error err;

// The loop spends from its local copy, so the store's figure is out of date until this runs. It
// has to come before anything that may read or spend the store's fuel. An overspent balance is
// stored as 0, and with fuel off the store is left untouched.
#define SYNC_FUEL()                                                          \
    do {                                                                     \
        if (fuel_on) store.fuel_ = fuel < 0 ? 0 : static_cast<uint64_t>(fuel); \
    } while (0)
// The counterpart of SYNC_FUEL, needed after calls out, since a nested run spends from the store
// and a host may have changed the balance. Without it the next sync would overwrite that with the
// old local count.
#define RELOAD_FUEL()                                                                                          \
    do {                                                                                                       \
        fuel = store.fuel_ > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(store.fuel_); \
    } while (0)
// Growth can move or lengthen the bytes, so the cached pointer and size must be refreshed after
// anything that may have grown memory 0, failing which accesses would go to the old block. Without
// a memory the size is 0, and every load or store then fails its bounds check.
#define RELOAD_MEM()                                       \
    do {                                                   \
        if (!inst->memories_.empty()) {                    \
            Memory* m0 = inst->memories_[0];               \
            mem = m0->bytes_.data();                       \
            mem_size = m0->bytes_.size();                  \
        } else {                                           \
            mem = nullptr;                                 \
            mem_size = 0;                                  \
        }                                                  \
    } while (0)
// The value is evaluated before `tos` is spilled, so it may itself be computed from `tos`. Pushing
// 7 and then 9 on an empty stack stores the leftover `tos` in the first slot and 7 in the second,
// and keeps 9 in `tos`.
#define PUSH(v)                   \
    do {                          \
        uint64_t pushed_ = (v);   \
        *sp++ = tos;              \
        tos = pushed_;            \
    } while (0)
#define POP() (tos = *--sp)
// Branch targets are stored relative to the word that holds them.
#define TARGET(p) ((p) + static_cast<int32_t>(*(p)))
// Puts the top operand in memory too, so that `sp[-1]` is the top of the stack and the operands
// form one contiguous run. `tos` is then a stale copy: a handler that goes on in this frame must
// POP before NEXT.
#define FLUSH() (*sp++ = tos)
// A branch or a call lands on the start of a straight-line region, which usually opens with its fuel charge
// (and, at loop headers and function entries, the epoch check): done here, that costs no dispatch. A branch
// that lands on a loop header counts a back-edge first (`LOOP_COUNT`).
#define ABSORB_BUDGET_AT(LOOP_COUNT)                                                                \
    do {                                                                                            \
        uint32_t next_ = *pc;                                                                       \
        if (next_ == OP_WORD(FUEL)) {                                                               \
            fuel -= pc[1];                                                                          \
            if (fuel < 0) TRAP(TrapCode::OutOfFuel);                                                \
            pc += 2;                                                                                \
        } else if (next_ == OP_WORD(FUEL_EPOCH)) {                                                  \
            LOOP_COUNT;                                                                             \
            fuel -= pc[1];                                                                          \
            if (fuel < 0) TRAP(TrapCode::OutOfFuel);                                                \
            pc += 2;                                                                                \
            if (epoch.load(std::memory_order_relaxed) >= store.epoch_deadline_) goto epoch_reached; \
        }                                                                                           \
    } while (0)
// The jump is taken before `pc` moves or fuel is charged, as `loop_hot` expects to find the header
// untouched. With 0 left, the next landing on a header goes there.
#define COUNT_BACK_EDGE()                    \
    do {                                     \
        if (--back_edges < 0) goto loop_hot; \
    } while (0)
#define ABSORB_BUDGET() ABSORB_BUDGET_AT(COUNT_BACK_EDGE())
// Entering a function pays the same opening charge, but a FUEL_EPOCH absorbed here is not a loop
// going round, so it takes nothing from `back_edges`.
#define ABSORB_ENTRY_BUDGET() ABSORB_BUDGET_AT((void)0)
// Usable anywhere in the loop, as nothing has to be undone first: `unwind` stores the counters and
// the abandoned frames are dropped by the caller.
#define TRAP(c)                  \
    do {                         \
        err = make_trap(c);      \
        goto unwind;             \
    } while (0)

    // Entering through the base frame: a null return pc ends the loop when the entry function returns.
    if (depth >= max_depth) {
        // Nothing has been charged or counted yet, so this returns directly and leaves the store's
        // counters as they were.
        err = make_trap(TrapCode::CallStackExhausted);
        return std::unexpected(err);
    }
    // The base record keeps the stack budget as it was before the entry function's charge. `enter`
    // takes the charge from there, both for this first call and for any tail call that later
    // replaces the function.
    frames[depth++] = Frame{nullptr, nullptr, nullptr, store.stack_left_};
    goto enter;

// Common start of guest functions that stay in the interpreter, reached from the outermost call,
// ordinary calls and tail calls. The frame record must already be in place, because the budget is
// read from `frames[depth - 1]`.
enter : {
    // `callee` is a guest function whose arguments sit at fp[0..params).
    const CompiledFunc* func = callee->code_;
    // Coming from the same instance, the cached pointers are still right and are kept. For the
    // first function `inst` is null, so they are filled here.
    if (inst != callee->instance_) {
        inst = callee->instance_;
        RELOAD_MEM();
        type_ids = inst->module_.impl().type_ids.data();
        local_module = &inst->module_.impl();
        local_funcs = local_module->funcs.data();
        local_native = inst->native_;
    }
    // The call depth was checked where the frame was pushed (a tail call pushes none, and takes the charge
    // of the frame it replaces).
    if (static_cast<uint64_t>(stack_end - (fp + func->num_params)) < func->frame_slots)
        TRAP(TrapCode::CallStackExhausted);
    // The record holds the budget before the running function's charge, so a tail call doesn't add
    // to what it replaces. From a record of 1000, a function charged 200 leaves 800, and one
    // charged 300 that takes over its frame leaves 700, not 500.
    if (frames[depth - 1].stack_left < func->stack_charge) TRAP(TrapCode::CallStackExhausted);
    stack_left = frames[depth - 1].stack_left - func->stack_charge;
    uint64_t* locals_end = fp + func->num_params + func->num_locals;
    // The parameters were placed by the caller; only the declared locals behind them are cleared.
    // WebAssembly requires them to start at zero, and these slots may hold values of earlier
    // frames.
    zero_locals(fp + func->num_params, func->num_locals);
    sp = locals_end;
    pc = func->code;
    ABSORB_ENTRY_BUDGET();
}
#if !defined(WASM_THREADED_DISPATCH)
dispatch:
#endif
    DISPATCH();

    // --- control ---
    CASE(UNREACHABLE) TRAP(TrapCode::Unreachable);
    CASE(BR) {
        pc = TARGET(pc);
        ABSORB_BUDGET();
        NEXT();
    }
    // The condition is tested as 32 bits, so the upper half of the slot has no say. When the
    // branch isn't taken, `pc` steps over the single target word.
    CASE(BR_IF) {
        uint32_t c = static_cast<uint32_t>(tos);
        POP();
        if (c)
            pc = TARGET(pc);
        else
            ++pc;
        // Both outcomes absorb, because the code after an untaken branch starts a new
        // straight-line region with a charge of its own.
        ABSORB_BUDGET();
        NEXT();
    }
    CASE(BR_UNLESS) {
        uint32_t c = static_cast<uint32_t>(tos);
        POP();
        if (!c)
            pc = TARGET(pc);
        else
            ++pc;
        ABSORB_BUDGET();
        NEXT();
    }
    // A branch that must drop operands from under the values it carries. Its words are target,
    // keep and drop. With keep 1 and drop 2 on a stack of a, b, c, the flush puts all three in
    // memory, c is copied over a, and the stack ends as just c, reloaded into `tos`.
    CASE(BR_UNWIND) {
        uint32_t keep = pc[1], drop = pc[2];
        FLUSH();
        // Source and destination overlap when more values are kept than dropped, hence memmove.
        std::memmove(sp - keep - drop, sp - keep, keep * sizeof(uint64_t));
        sp -= drop;
        POP();
        pc = TARGET(pc);
        ABSORB_BUDGET();
        NEXT();
    }
    // The condition is popped first, so `keep` and `drop` count only the operands under it. If the
    // branch isn't taken the operands stay put and the three words are skipped.
    CASE(BR_IF_UNWIND) {
        uint32_t c = static_cast<uint32_t>(tos);
        POP();
        if (c) {
            uint32_t keep = pc[1], drop = pc[2];
            FLUSH();
            std::memmove(sp - keep - drop, sp - keep, keep * sizeof(uint64_t));
            sp -= drop;
            POP();
            pc = TARGET(pc);
        } else {
            pc += 3;
        }
        ABSORB_BUDGET();
        NEXT();
    }
    // After the count `n` come n + 1 entries of three words each: target, keep and drop. The last
    // entry is the default. With n of 2 and an index of 7, the index becomes 2 and the entry
    // starts at pc + 7.
    CASE(BR_TABLE) {
        uint32_t n = pc[0];
        uint32_t i = static_cast<uint32_t>(tos);
        POP();
        // The index is unsigned, so a negative i32 is a large number here and also picks the
        // default.
        if (i > n) i = n;
        const uint32_t* e = pc + 1 + static_cast<size_t>(i) * 3;
        uint32_t keep = e[1], drop = e[2];
        // With nothing to drop, the kept values are already in the right place, and the flush and
        // reload are saved.
        if (drop) {
            FLUSH();
            std::memmove(sp - keep - drop, sp - keep, keep * sizeof(uint64_t));
            sp -= drop;
            POP();
        }
        // The target is relative to the entry's own first word, not to the start of the table, so
        // `e` has to be passed here.
        pc = TARGET(e);
        ABSORB_BUDGET();
        NEXT();
    }
    // Reached when straight-line code runs into a charge; branches and calls pay theirs without
    // dispatching. The amount is pc[0] here and pc[1] in the absorbing macro, since dispatch has
    // already consumed the operator word.
    CASE(FUEL) {
        fuel -= pc[0];
        if (fuel < 0) TRAP(TrapCode::OutOfFuel);
        ++pc;
        NEXT();
    }
    // Branches absorb this operator themselves, so coming here by dispatch means the code ran into
    // it from above. That is no back-edge, and `back_edges` is left alone.
    CASE(FUEL_EPOCH) {
        fuel -= pc[0];
        if (fuel < 0) TRAP(TrapCode::OutOfFuel);
        ++pc;
        // The charge is paid and `pc` moved on before the check, so when the deadline callback
        // lets the guest continue, execution resumes behind this operator and doesn't pay twice.
        if (epoch.load(std::memory_order_relaxed) >= store.epoch_deadline_) goto epoch_reached;
        NEXT();
    }
    // The check without a fuel charge. Branches don't absorb this form, so the back-edge is
    // counted here instead.
    CASE(EPOCH) {
        if (--back_edges < 0) {
            // Steps back onto the operator word that dispatch consumed, since `loop_hot` looks up
            // the header by the address of its first word.
            --pc;
            goto loop_hot;
        }
        if (epoch.load(std::memory_order_relaxed) >= store.epoch_deadline_) goto epoch_reached;
        NEXT();
    }
loop_hot : {
    // `pc` is at a loop header's first word, before its charge and epoch check. When the function has (or now
    // gets) machine code with an entry there, the call goes on as machine code from this header with the
    // frame as it stands, in this frame's place, and returns from it as a tail call would.
    back_edges = loop_interval;
    const CompiledFunc* running = nullptr;
    if (local_native && (machine_code = local_native->loop_entry(*local_module, pc, running))) {
        // The machine code picks up the frame from memory, so the top operand has to be there as
        // well.
        FLUSH();
        // `running` lies in the array of the module's own functions, while `funcs_` lists the
        // imported ones first. With 3 imports, own function 5 is funcs_[8].
        callee = inst->funcs_[local_module->num_imported_funcs + static_cast<uint32_t>(running - local_funcs)];
        SYNC_FUEL();
        store.stack_top_ = sp;
        // The store is told the depth and budget as they were before this frame, because the
        // machine code replaces it and accounts for itself. Passing the current values would
        // charge the function twice.
        store.depth_ = depth - 1;
        store.stack_left_ = frames[depth - 1].stack_left;
        // The machine code takes this frame's place, so this frame's record is free while it runs: a tail call
        // there into a function that runs on the interpreter puts that run's first record in its slot. The
        // return below needs it back.
        const Frame held = frames[depth - 1];
        bool ok = call_machine_code(store, callee, machine_code, fp, err);
        frames[depth - 1] = held;
        RELOAD_FUEL();
        if (!ok) goto unwind;
        // The results now start at `fp`, which is where a return puts them. Setting `sp` just
        // behind them makes the copy loop at `returned` copy each slot onto itself, so the
        // ordinary return path can be used.
        ret_count = running->num_results;
        sp = fp + ret_count;
        RELOAD_MEM();
        goto returned;
    }
    // The call stays here: the header's charge and check.
    if (*pc == OP_WORD(FUEL_EPOCH)) {
        // The back-edge was counted before the jump here, so only the charge and the epoch check
        // remain. The other case is a lone EPOCH word, which has no operand and is skipped.
        fuel -= pc[1];
        if (fuel < 0) TRAP(TrapCode::OutOfFuel);
        pc += 2;
    } else {
        ++pc;
    }
    if (epoch.load(std::memory_order_relaxed) >= store.epoch_deadline_) goto epoch_reached;
    NEXT();
}
// Runs the deadline callback with `pc` already behind the check, then continues from there.
// `store.depth_` and `store.stack_left_` describe the running frame in full, since it stays alive
// under any guest call the callback makes.
epoch_reached : {
    SYNC_FUEL();
    // The top operand isn't flushed. It stays in the local `tos`, so a nested call that starts at
    // `stack_top_` may write over the slots from `sp` on without touching a live value.
    store.stack_top_ = sp;
    store.depth_ = depth;
    store.stack_left_ = stack_left;
    bool go_on = on_epoch_deadline(store, err);
    RELOAD_FUEL();
    if (!go_on) goto unwind;
    RELOAD_MEM();  // the callback is host code: it may have grown the memory
    NEXT();
}
    CASE(RETURN) {
        ret_count = *pc;
        goto do_return;
    }
// Interpreted returns of `ret_count` values and tail calls to host functions come through here,
// with the last value still in `tos`. Results that are already in memory enter at `returned` and
// must not be flushed again.
do_return:
    FLUSH();
returned : {
        // The results are the top `ret_count` values of the operand stack, all in memory.
        uint32_t n = ret_count;
        uint64_t* src = sp - n;
        // Results move down to the start of the callee's frame, where its arguments were. The
        // source is never below the destination, so copying upwards is right even when the two
        // ranges overlap.
        for (uint32_t i = 0; i < n; ++i) fp[i] = src[i];
        sp = fp + n;
        Frame& f = frames[--depth];
        // A null return address marks the record pushed when `run` began. The results are at `fp`,
        // which is then the `base` that `Interp::call` reads.
        if (!f.ret_pc) goto done;
        stack_left = f.stack_left;
        pc = f.ret_pc;
        fp = f.fp;
        if (inst != f.inst) {
            // Back in another instance: its memory. Within one instance `mem` is already current, since every
            // growth (memory.grow, host calls) reloads it where it happens.
            inst = f.inst;
            type_ids = inst->module_.impl().type_ids.data();
            local_module = &inst->module_.impl();
            local_funcs = local_module->funcs.data();
            local_native = inst->native_;
            RELOAD_MEM();
        }
        // Loads the last result into `tos`. If there are none, the slot just under the vanished
        // arguments is the caller's former top operand, which its flush put in memory, so the same
        // line restores that.
        POP();
        NEXT();
    }
    // Return of exactly one result, with no trip through memory: dropping the callee's whole frame
    // and keeping `tos` leaves the result on top of the caller's operands.
    L_RETURN1 : {
        // The result is `tos` already and stays there; what lay below the callee's frame is the caller's.
        Frame& f = frames[--depth];
        // Leaving the loop is the exception, as the host reads results from the value stack; the
        // value must be stored at `fp[0]`.
        if (!f.ret_pc) {
            fp[0] = tos;
            sp = fp + 1;
            goto done;
        }
        stack_left = f.stack_left;
        // The callee's `fp` is where its arguments began, and so the end of the caller's remaining
        // operands. It must be read before `fp` is restored on a later line.
        sp = fp;
        pc = f.ret_pc;
        fp = f.fp;
        if (inst != f.inst) {
            inst = f.inst;
            type_ids = inst->module_.impl().type_ids.data();
            local_module = &inst->module_.impl();
            local_funcs = local_module->funcs.data();
            local_native = inst->native_;
            RELOAD_MEM();
        }
        NEXT();
    }
    // The index counts all functions of the instance, imported ones included, so the callee may be
    // a host function or belong to another instance; `do_call` sorts that out.
    CASE(CALL) {
        callee = inst->funcs_[*pc++];
        goto do_call;
    }
    CASE(CALL_LOCAL) {
        // A function of this module: guest code in this same instance, so no host or instance switch.
        const CompiledFunc* target = local_funcs + *pc++;
        if (local_native) {
            uint32_t fi = static_cast<uint32_t>(target - local_funcs);
            // `warm` is asked on each call and gives back machine code once there is some to use.
            // On null the call is interpreted as usual.
            if ((machine_code = local_native->warm(*local_module, fi))) {
                callee = inst->funcs_[local_module->num_imported_funcs + fi];
                FLUSH();
                tail = false;
                goto machine_call;
            }
        }
        if (depth >= max_depth) TRAP(TrapCode::CallStackExhausted);
        FLUSH();
        // `pc` already points behind the operand and so serves as the return address. The record
        // must be written before `fp` and `stack_left` change, as these are the caller's values.
        frames[depth++] = Frame{pc, fp, inst, stack_left};
        fp = sp - target->num_params;
        // `sp` is the end of the arguments, so the callee's slots are measured from there, as at
        // `enter`. This path repeats the checks of `enter` with the budget at hand in
        // `stack_left`, and skips its test for a change of instance.
        if (static_cast<uint64_t>(stack_end - sp) < target->frame_slots) TRAP(TrapCode::CallStackExhausted);
        if (stack_left < target->stack_charge) TRAP(TrapCode::CallStackExhausted);
        stack_left -= target->stack_charge;
        uint64_t* locals_end = sp + target->num_locals;
        zero_locals(sp, target->num_locals);
        sp = locals_end;
        pc = target->code;
        ABSORB_ENTRY_BUDGET();
        NEXT();
    }
    // The words are a type index and a table index, and the element index is on the stack. The
    // checks must run in this order: the range before the element is read, and null before the
    // callee's type id is looked at.
    CASE(CALL_INDIRECT) {
        uint32_t ti = pc[0];
        Table* t = inst->tables_[pc[1]];
        pc += 2;
        uint32_t i = static_cast<uint32_t>(tos);
        POP();
        if (i >= t->elems_.size()) TRAP(TrapCode::UndefinedElement);
        callee = static_cast<Function*>(t->elems_[i]);
        if (!callee) TRAP(TrapCode::UninitializedElement);
        // Type ids are compared as numbers. `type_ids` translates this module's own type index
        // into the id that functions carry, which is what lets a function from another module
        // match.
        if (callee->type_id_ != type_ids[ti]) TRAP(TrapCode::IndirectCallTypeMismatch);
        goto do_call;
    }
    CASE(RETURN_CALL) {
        callee = inst->funcs_[*pc++];
        goto do_tail_call;
    }
    // Same lookup and checks as CALL_INDIRECT, all made while the current frame is intact, so a
    // failed check traps before anything has been replaced.
    CASE(RETURN_CALL_INDIRECT) {
        uint32_t ti = pc[0];
        Table* t = inst->tables_[pc[1]];
        pc += 2;
        uint32_t i = static_cast<uint32_t>(tos);
        POP();
        if (i >= t->elems_.size()) TRAP(TrapCode::UndefinedElement);
        callee = static_cast<Function*>(t->elems_[i]);
        if (!callee) TRAP(TrapCode::UninitializedElement);
        if (callee->type_id_ != type_ids[ti]) TRAP(TrapCode::IndirectCallTypeMismatch);
        goto do_tail_call;
    }
// Replaces the running frame by the callee's. No record is pushed, so a chain of tail calls of any
// length runs at the same `depth`, and the callee returns straight to this frame's caller.
do_tail_call : {
    FLUSH();
    if (callee->host_) {
        // A host callee returns normally; then this frame returns its results.
        tail = true;
        goto host_call;
    }
    uint32_t n = callee->code_->num_params;
    // The arguments slide down over the current parameters and locals, which are dead from here
    // on. The ranges may overlap, since a frame can be smaller than the argument list.
    std::memmove(fp, sp - n, n * sizeof(uint64_t));
    if (NativeModule* nm = callee->instance_->native_) {
        const CompiledModule& cm = callee->instance_->module_.impl();
        if ((machine_code = nm->warm(cm, static_cast<uint32_t>(callee->code_ - cm.funcs.data())))) {
            // `machine_call` finds the arguments by counting back from `sp`, so `sp` must sit just
            // behind them at their new place.
            sp = fp + n;
            tail = true;
            goto machine_call;
        }
    }
    goto enter;
}
// General call, for callees that may be host functions, other instances' functions or machine
// code. The flush comes first because all of these take their arguments from memory. Host callees
// are taken out first, as they have no compiled code to look up.
do_call : {
    FLUSH();
    if (callee->host_) {
        tail = false;
        goto host_call;
    }
    if (NativeModule* nm = callee->instance_->native_) {
        const CompiledModule& cm = callee->instance_->module_.impl();
        if ((machine_code = nm->warm(cm, static_cast<uint32_t>(callee->code_ - cm.funcs.data())))) {
            tail = false;
            goto machine_call;
        }
    }
    // Only interpreted callees take a record from this array here, so the depth is checked after
    // the other two kinds have gone their way.
    if (depth >= max_depth) TRAP(TrapCode::CallStackExhausted);
    frames[depth++] = Frame{pc, fp, inst, stack_left};
    fp = sp - callee->code_->num_params;
    goto enter;
}
// Calls a host function with its arguments on top of the flushed stack. The results replace them
// from `a` on, and a tail call then returns them from the running frame in the usual way.
host_call : {
    const FuncType& t = callee->type();
    uint64_t* a = sp - t.params.size();
    // Results can outnumber the arguments whose slots they reuse: one parameter and three results
    // need two slots beyond `sp`. The room is checked before the call, so the host doesn't run if
    // its results couldn't be stored.
    if (static_cast<size_t>(stack_end - a) < t.results.size()) TRAP(TrapCode::CallStackExhausted);
    SYNC_FUEL();
    store.stack_top_ = sp;
    store.depth_ = depth;
    // A tail call gives its frame's native bytes back before the callee runs, as machine code's does.
    store.stack_left_ = tail ? frames[depth - 1].stack_left : stack_left;
    bool ok = call_host(store, callee, inst, a, err);
    RELOAD_FUEL();
    if (!ok) goto unwind;
    // The stack now ends behind the results, and POP brings the last one into `tos`, or the
    // operand below the arguments when there are none.
    sp = a + t.results.size();
    POP();
    RELOAD_MEM();
    if (tail) {
        ret_count = static_cast<uint32_t>(t.results.size());  // a tail call's results are the caller's
        goto do_return;
    }
    NEXT();
}

machine_call : {
    // `callee` runs as `machine_code` with its arguments on top of the (flushed) operand stack; a tail call's
    // are at the start of the frame it replaces.
    const CompiledFunc* cf = callee->code_;
    uint64_t* a = sp - cf->num_params;
    SYNC_FUEL();
    // A nested call made from the machine code must start above the arguments, so the top is
    // published with them included.
    store.stack_top_ = sp;
    // For a tail call the current frame no longer counts: both the depth and the budget are those
    // from before it was entered.
    store.depth_ = tail ? depth - 1 : depth;
    store.stack_left_ = tail ? frames[depth - 1].stack_left : stack_left;
    // A tail call's machine code takes this frame's place and may reuse its record (as at `loop_hot`).
    const Frame held = frames[depth - 1];
    bool ok = call_machine_code(store, callee, machine_code, a, err);
    frames[depth - 1] = held;
    RELOAD_FUEL();
    if (!ok) goto unwind;
    // Results were left over the arguments from `a` on. The memory is reloaded before either exit,
    // since the callee may have grown it.
    sp = a + cf->num_results;
    RELOAD_MEM();
    if (tail) {
        // The results are where this frame's return puts them (`a` is the frame's start, which may be the
        // start of the value stack: nothing below it may be read).
        ret_count = cf->num_results;
        goto returned;
    }
    POP();
    NEXT();
}

    // --- parametric and variables ---
    CASE(DROP) {
        POP();
        NEXT();
    }
    // The condition is on top, the second value under it and the first below that. A nonzero
    // condition takes the first, at sp[-2]. Three operands go and one comes back, so `sp` drops by
    // two.
    CASE(SELECT) {
        uint32_t c = static_cast<uint32_t>(tos);
        tos = c ? sp[-2] : sp[-1];
        sp -= 2;
        NEXT();
    }
    // Select followed by a store to a local. Nothing is pushed, so all three operands go and `tos`
    // is refilled from the operand under them.
    L_SELECT_SET : {
        uint32_t c = static_cast<uint32_t>(tos);
        fp[pc[0]] = c ? sp[-2] : sp[-1];
        tos = sp[-3];
        sp -= 3;
        ++pc;
        NEXT();
    }
    L_SELECT_TEE : {
        uint32_t c = static_cast<uint32_t>(tos);
        tos = c ? sp[-2] : sp[-1];
        sp -= 2;
        fp[pc[0]] = tos;
        ++pc;
        NEXT();
    }
    // A select whose second value is a constant (and, for `_LI`, whose first is a local): the condition,
    // computed from locals only, is `tos`.
    L_SELECT_IMM : {
        // Only the first value is on the stack here; the second is the 32-bit word pc[0], which is
        // zero-extended into the slot.
        uint32_t c = static_cast<uint32_t>(tos);
        tos = c ? sp[-1] : pc[0];
        --sp;
        ++pc;
        NEXT();
    }
    L_SELECT_IMM_SET : {
        uint32_t c = static_cast<uint32_t>(tos);
        fp[pc[1]] = c ? sp[-1] : pc[0];
        tos = sp[-2];
        sp -= 2;
        pc += 2;
        NEXT();
    }
    L_SELECT_IMM_TEE : {
        uint32_t c = static_cast<uint32_t>(tos);
        tos = c ? sp[-1] : pc[0];
        --sp;
        fp[pc[1]] = tos;
        pc += 2;
        NEXT();
    }
    L_SELECT_LI : {
        // Neither value comes from the stack, so the result simply replaces the condition in `tos`
        // and `sp` doesn't move.
        uint32_t c = static_cast<uint32_t>(tos);
        tos = c ? fp[pc[0]] : pc[1];
        pc += 2;
        NEXT();
    }
    L_SELECT_LI_SET : {
        uint32_t c = static_cast<uint32_t>(tos);
        fp[pc[2]] = c ? fp[pc[0]] : pc[1];
        // The result went to a local and the condition is used up, so the operand beneath has to
        // be brought back into `tos`.
        POP();
        pc += 3;
        NEXT();
    }
    L_SELECT_LI_TEE : {
        uint32_t c = static_cast<uint32_t>(tos);
        tos = c ? fp[pc[0]] : pc[1];
        fp[pc[2]] = tos;
        pc += 3;
        NEXT();
    }
    CASE(LOCAL_GET) {
        PUSH(fp[*pc++]);
        NEXT();
    }
    CASE(LOCAL_SET) {
        fp[*pc++] = tos;
        POP();
        NEXT();
    }
    CASE(LOCAL_TEE) {
        fp[*pc++] = tos;
        NEXT();
    }
    CASE(GLOBAL_GET) {
        PUSH(inst->globals_[*pc++]->bits_);
        NEXT();
    }
    // Globals are reached through pointers held by the instance, so the write lands in the global
    // itself and whoever else holds that pointer sees it. The full 64 bits are stored whatever the
    // type.
    CASE(GLOBAL_SET) {
        inst->globals_[*pc++]->bits_ = tos;
        POP();
        NEXT();
    }
    // References travel on the operand stack as the bits of a pointer, with 0 for null. The index
    // is replaced in place by the element.
    CASE(TABLE_GET) {
        Table* t = inst->tables_[*pc++];
        uint32_t i = static_cast<uint32_t>(tos);
        if (i >= t->elems_.size()) TRAP(TrapCode::TableOutOfBounds);
        tos = reinterpret_cast<uintptr_t>(t->elems_[i]);
        NEXT();
    }
    // The value is on top and the index under it. Both are consumed, hence the refill of `tos`
    // from sp[-2].
    CASE(TABLE_SET) {
        Table* t = inst->tables_[*pc++];
        uint32_t i = static_cast<uint32_t>(sp[-1]);
        if (i >= t->elems_.size()) TRAP(TrapCode::TableOutOfBounds);
        t->elems_[i] = reinterpret_cast<void*>(static_cast<uintptr_t>(tos));
        tos = sp[-2];
        sp -= 2;
        NEXT();
    }

    // --- memory ---
// A bounds-checked access of a `T` at effective address `ea` (64-bit, so offsets never wrap) of memory 0.
#define READ_MEMORY(T, v, ea)                                           \
    if ((ea) + sizeof(T) > mem_size) TRAP(TrapCode::MemoryOutOfBounds); \
    T v;                                                                \
    std::memcpy(&v, mem + (ea), sizeof(T))
// The check covers the whole access before a byte is written, so a trapping store leaves memory
// unchanged. In a memory of 65536 bytes, a 4-byte store at 65532 just fits and one at 65533 traps.
#define WRITE_MEMORY(T, ea, value)                                      \
    do {                                                                \
        if ((ea) + sizeof(T) > mem_size) TRAP(TrapCode::MemoryOutOfBounds); \
        T v_ = static_cast<T>(value);                                   \
        std::memcpy(mem + (ea), &v_, sizeof(T));                        \
    } while (0)
// The 32-bit address is widened before the offset is added, so 0xFFFFFFFF plus an offset of 1 is
// 0x100000000 and fails the check instead of wrapping to 0. `conv` turns the raw value `v` into
// slot form.
#define LOAD(name, T, conv)                                                  \
    CASE(name) {                                                             \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(tos)) + *pc++;    \
        READ_MEMORY(T, v, ea);                                                        \
        tos = conv;                                                          \
        NEXT();                                                              \
    }
    // 32-bit results are kept zero-extended in their 64-bit slot. The byte 0x80 loaded signed as
    // i32 becomes 0xFFFFFF80 with a clear upper half, and as i64 0xFFFFFFFFFFFFFF80. Floats are
    // loaded as integers of their width, which keeps their bit patterns exact.
    LOAD(I32_LOAD, uint32_t, v)
    LOAD(I64_LOAD, uint64_t, v)
    LOAD(F32_LOAD, uint32_t, v)
    LOAD(F64_LOAD, uint64_t, v)
    LOAD(I32_LOAD8_S, int8_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
    LOAD(I32_LOAD8_U, uint8_t, v)
    LOAD(I32_LOAD16_S, int16_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
    LOAD(I32_LOAD16_U, uint16_t, v)
    LOAD(I64_LOAD8_S, int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
    LOAD(I64_LOAD8_U, uint8_t, v)
    LOAD(I64_LOAD16_S, int16_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
    LOAD(I64_LOAD16_U, uint16_t, v)
    LOAD(I64_LOAD32_S, int32_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
    LOAD(I64_LOAD32_U, uint32_t, v)
#undef LOAD
#define STORE(name, T)                                                       \
    CASE(name) {                                                             \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(sp[-1])) + *pc++; \
        WRITE_MEMORY(T, ea, static_cast<T>(tos));                                     \
        tos = sp[-2];                                                        \
        sp -= 2;                                                             \
        NEXT();                                                              \
    }
    STORE(I32_STORE, uint32_t)
    STORE(I64_STORE, uint64_t)
    STORE(F32_STORE, uint32_t)
    STORE(F64_STORE, uint64_t)
    STORE(I32_STORE8, uint8_t)
    STORE(I32_STORE16, uint16_t)
    STORE(I64_STORE8, uint8_t)
    STORE(I64_STORE16, uint16_t)
    STORE(I64_STORE32, uint32_t)
#undef STORE
    CASE(MEMORY_SIZE) {
        // Taken from the cached size, which is why each path that can grow the memory has to
        // refresh it.
        PUSH(mem_size / Memory::page_size);
        NEXT();
    }
    // Growing may call into the host, so the store is brought up to date as for a call. A refusal
    // comes back as 0xFFFFFFFF and the guest goes on; only an error unwinds.
    CASE(MEMORY_GROW) {
        Memory* m0 = inst->memories_[0];
        SYNC_FUEL();
        store.stack_top_ = sp;
        store.depth_ = depth;
        store.stack_left_ = stack_left;
        // The value goes through a separate variable so that the address of `tos` is not taken and
        // it can stay in a register throughout the loop.
        uint64_t delta = tos;
        bool ok = grow_memory(m0, &delta, err);
        tos = delta;
        RELOAD_FUEL();
        if (!ok) goto unwind;
        RELOAD_MEM();
        NEXT();
    }
    CASE(MEMORY_INIT) {
        uint32_t seg = *pc++;
        // The length is on top, then the source, then the destination. All are widened to 64 bits,
        // so the sums in the bounds check can't wrap.
        uint64_t n = static_cast<uint32_t>(tos), s = static_cast<uint32_t>(sp[-1]),
                 d = static_cast<uint32_t>(sp[-2]);
        tos = sp[-3];
        sp -= 3;
        const auto& bytes = inst->module_.impl().datas[seg].bytes;
        // A dropped segment counts as empty: an init of length 0 at source offset 0 still
        // succeeds, and anything longer traps.
        uint64_t len = inst->data_dropped_[seg] ? 0 : bytes.size();
        if (s + n > len || d + n > mem_size) TRAP(TrapCode::MemoryOutOfBounds);
        // With `n` of 0 the pointers may be null, for an instance without memory or an empty
        // segment, and memcpy must not be given null even for no bytes.
        if (n) std::memcpy(mem + d, bytes.data() + s, n);
        NEXT();
    }
    CASE(DATA_DROP) {
        // Only a flag of this instance is set. The bytes belong to the module and stay where they
        // are.
        inst->data_dropped_[*pc++] = true;
        NEXT();
    }
    CASE(MEMORY_COPY) {
        uint64_t n = static_cast<uint32_t>(tos), s = static_cast<uint32_t>(sp[-1]),
                 d = static_cast<uint32_t>(sp[-2]);
        tos = sp[-3];
        sp -= 3;
        // Both ranges are checked before the first byte moves, so a copy that traps has changed
        // nothing.
        if (s + n > mem_size || d + n > mem_size) TRAP(TrapCode::MemoryOutOfBounds);
        // Source and destination lie in the same memory and may overlap.
        if (n) std::memmove(mem + d, mem + s, n);
        NEXT();
    }
    CASE(MEMORY_FILL) {
        // Here the byte value is the middle operand, at sp[-1], and the destination lies below it.
        // Only the low 8 bits of the value are used.
        uint64_t n = static_cast<uint32_t>(tos), d = static_cast<uint32_t>(sp[-2]);
        uint8_t v = static_cast<uint8_t>(sp[-1]);
        tos = sp[-3];
        sp -= 3;
        if (d + n > mem_size) TRAP(TrapCode::MemoryOutOfBounds);
        if (n) std::memset(mem + d, v, n);
        NEXT();
    }
    CASE(TABLE_INIT) {
        uint32_t seg = pc[0];
        Table* t = inst->tables_[pc[1]];
        pc += 2;
        uint64_t n = static_cast<uint32_t>(tos), s = static_cast<uint32_t>(sp[-1]),
                 d = static_cast<uint32_t>(sp[-2]);
        tos = sp[-3];
        sp -= 3;
        const auto& items = inst->elem_segments_[seg];
        // Checked in full before the loop, so the table is not left partly filled by an init that
        // traps.
        if (s + n > items.size() || d + n > t->elems_.size()) TRAP(TrapCode::TableOutOfBounds);
        for (uint64_t i = 0; i < n; ++i) t->elems_[d + i] = items[s + i];
        NEXT();
    }
    CASE(ELEM_DROP) {
        // Element segments are held per instance, so unlike data segments the contents are really
        // released. The empty vector then makes a later table.init see a length of 0.
        auto& items = inst->elem_segments_[*pc++];
        items.clear();
        items.shrink_to_fit();
        NEXT();
    }
    CASE(TABLE_COPY) {
        // The destination table is named first and the source second. They may be the same table,
        // which is why the copy below uses memmove.
        Table* dt = inst->tables_[pc[0]];
        Table* st = inst->tables_[pc[1]];
        pc += 2;
        uint64_t n = static_cast<uint32_t>(tos), s = static_cast<uint32_t>(sp[-1]),
                 d = static_cast<uint32_t>(sp[-2]);
        tos = sp[-3];
        sp -= 3;
        if (s + n > st->elems_.size() || d + n > dt->elems_.size()) TRAP(TrapCode::TableOutOfBounds);
        if (n) std::memmove(dt->elems_.data() + d, st->elems_.data() + s, n * sizeof(void*));
        NEXT();
    }
    CASE(TABLE_GROW) {
        Table* t = inst->tables_[*pc++];
        SYNC_FUEL();
        store.stack_top_ = sp;
        store.depth_ = depth;
        store.stack_left_ = stack_left;
        // After the flush the initial value is at sp - 2 and the delta at sp - 1, the layout
        // `grow_table` takes. `stack_top_` was stored before the flush, so it protects the initial
        // value's slot, where the result goes; the delta is read before growth starts.
        FLUSH();
        bool ok = grow_table(t, sp - 2, err);
        RELOAD_FUEL();
        if (!ok) goto unwind;
        RELOAD_MEM();  // the limiter is host code too
        // Discards the delta, and the POP after it loads the result that `grow_table` left in the
        // slot of the initial value.
        --sp;
        POP();
        NEXT();
    }
    CASE(TABLE_SIZE) {
        PUSH(static_cast<uint32_t>(inst->tables_[*pc++]->elems_.size()));
        NEXT();
    }
    CASE(TABLE_FILL) {
        Table* t = inst->tables_[*pc++];
        // The fill value is the middle operand, as for memory.fill, but here it is a whole
        // reference.
        uint64_t n = static_cast<uint32_t>(tos), d = static_cast<uint32_t>(sp[-2]);
        void* v = reinterpret_cast<void*>(static_cast<uintptr_t>(sp[-1]));
        tos = sp[-3];
        sp -= 3;
        if (d + n > t->elems_.size()) TRAP(TrapCode::TableOutOfBounds);
        for (uint64_t i = 0; i < n; ++i) t->elems_[d + i] = v;
        NEXT();
    }

    // --- constants and references ---
    CASE(I32_CONST) {
        PUSH(*pc++);
        NEXT();
    }
    CASE(I64_CONST) CASE(F64_CONST) {
        // The constant is stored as two words, low half first: 1 followed by 2 reads as
        // 0x0000000200000001. An f64 uses the same form because slots hold its bit pattern.
        PUSH(static_cast<uint64_t>(pc[0]) | (static_cast<uint64_t>(pc[1]) << 32));
        pc += 2;
        NEXT();
    }
    CASE(F32_CONST) {
        PUSH(*pc++);
        NEXT();
    }
    // Null is the all-zero slot. REF_IS_NULL, the table operators and the null check of indirect
    // calls depend on this.
    CASE(REF_NULL) {
        PUSH(0);
        NEXT();
    }
    CASE(REF_IS_NULL) {
        tos = tos == 0 ? 1 : 0;
        NEXT();
    }
    CASE(REF_FUNC) {
        PUSH(reinterpret_cast<uintptr_t>(inst->funcs_[*pc++]));
        NEXT();
    }

    // --- numeric ---
#define SA sp[-1]
// The left operand is the one in memory and the right one is `tos`. Reading through a uint32_t
// makes arithmetic wrap without overflow; signed operators cast to int32_t on top.
#define I32A static_cast<uint32_t>(sp[-1])
#define I32B static_cast<uint32_t>(tos)
#define I64A sp[-1]
#define I64B tos
// `expr` reads its left operand at sp[-1], so `sp` may move only after it. An operator that traps
// does so before either is changed.
#define BIN(name, expr) \
    CASE(name) {        \
        tos = (expr);   \
        --sp;           \
        NEXT();         \
    }
// One operand in and one out, so only `tos` changes and no memory is touched.
#define UN(name, expr) \
    CASE(name) {       \
        tos = (expr);  \
        NEXT();        \
    }
    // Comparisons yield 0 or 1. In the operators below, 32-bit results are cut to 32 bits: 3 - 5
    // leaves 0xFFFFFFFE with a clear upper half. Shift counts are masked to the width, so an i32
    // shift by 33 shifts by 1, where C++ leaves it undefined. The smallest integer divided by -1
    // traps as overflow, but its remainder by -1 is set to 0 without evaluating `%`, which would
    // overflow too. Absolute value, negation and copysign work on the bits alone.
    UN(I32_EQZ, I32B == 0)
    BIN(I32_EQ, I32A == I32B)
    BIN(I32_NE, I32A != I32B)
    BIN(I32_LT_S, static_cast<int32_t>(I32A) < static_cast<int32_t>(I32B))
    BIN(I32_LT_U, I32A < I32B)
    BIN(I32_GT_S, static_cast<int32_t>(I32A) > static_cast<int32_t>(I32B))
    BIN(I32_GT_U, I32A > I32B)
    BIN(I32_LE_S, static_cast<int32_t>(I32A) <= static_cast<int32_t>(I32B))
    BIN(I32_LE_U, I32A <= I32B)
    BIN(I32_GE_S, static_cast<int32_t>(I32A) >= static_cast<int32_t>(I32B))
    BIN(I32_GE_U, I32A >= I32B)
    UN(I64_EQZ, I64B == 0)
    BIN(I64_EQ, I64A == I64B)
    BIN(I64_NE, I64A != I64B)
    BIN(I64_LT_S, static_cast<int64_t>(I64A) < static_cast<int64_t>(I64B))
    BIN(I64_LT_U, I64A < I64B)
    BIN(I64_GT_S, static_cast<int64_t>(I64A) > static_cast<int64_t>(I64B))
    BIN(I64_GT_U, I64A > I64B)
    BIN(I64_LE_S, static_cast<int64_t>(I64A) <= static_cast<int64_t>(I64B))
    BIN(I64_LE_U, I64A <= I64B)
    BIN(I64_GE_S, static_cast<int64_t>(I64A) >= static_cast<int64_t>(I64B))
    BIN(I64_GE_U, I64A >= I64B)
    BIN(F32_EQ, as_f32(SA) == as_f32(tos))
    BIN(F32_NE, as_f32(SA) != as_f32(tos))
    BIN(F32_LT, as_f32(SA) < as_f32(tos))
    BIN(F32_GT, as_f32(SA) > as_f32(tos))
    BIN(F32_LE, as_f32(SA) <= as_f32(tos))
    BIN(F32_GE, as_f32(SA) >= as_f32(tos))
    BIN(F64_EQ, as_f64(SA) == as_f64(tos))
    BIN(F64_NE, as_f64(SA) != as_f64(tos))
    BIN(F64_LT, as_f64(SA) < as_f64(tos))
    BIN(F64_GT, as_f64(SA) > as_f64(tos))
    BIN(F64_LE, as_f64(SA) <= as_f64(tos))
    BIN(F64_GE, as_f64(SA) >= as_f64(tos))
    UN(I32_CLZ, static_cast<uint32_t>(std::countl_zero(I32B)))
    UN(I32_CTZ, static_cast<uint32_t>(std::countr_zero(I32B)))
    UN(I32_POPCNT, static_cast<uint32_t>(std::popcount(I32B)))
    BIN(I32_ADD, static_cast<uint32_t>(I32A + I32B))
    BIN(I32_SUB, static_cast<uint32_t>(I32A - I32B))
    BIN(I32_MUL, static_cast<uint32_t>(I32A * I32B))
    // Division and remainder: `S`/`U` the signed and unsigned types of the width, `A`/`B` its operands.
#define DIV_REM(W, S, U, A, B)                                                  \
    CASE(I##W##_DIV_S) {                                                        \
        S a = static_cast<S>(A), b = static_cast<S>(B);                         \
        if (b == 0) TRAP(TrapCode::IntegerDivideByZero);                        \
        if (a == std::numeric_limits<S>::min() && b == -1) TRAP(TrapCode::IntegerOverflow); \
        tos = static_cast<U>(a / b);                                            \
        --sp;                                                                   \
        NEXT();                                                                 \
    }                                                                           \
    CASE(I##W##_DIV_U) {                                                        \
        if (B == 0) TRAP(TrapCode::IntegerDivideByZero);                        \
        tos = A / B;                                                            \
        --sp;                                                                   \
        NEXT();                                                                 \
    }                                                                           \
    CASE(I##W##_REM_S) {                                                        \
        S a = static_cast<S>(A), b = static_cast<S>(B);                         \
        if (b == 0) TRAP(TrapCode::IntegerDivideByZero);                        \
        tos = b == -1 ? 0 : static_cast<U>(a % b);                              \
        --sp;                                                                   \
        NEXT();                                                                 \
    }                                                                           \
    CASE(I##W##_REM_U) {                                                        \
        if (B == 0) TRAP(TrapCode::IntegerDivideByZero);                        \
        tos = A % B;                                                            \
        --sp;                                                                   \
        NEXT();                                                                 \
    }
    DIV_REM(32, int32_t, uint32_t, I32A, I32B)
    BIN(I32_AND, I32A & I32B)
    BIN(I32_OR, I32A | I32B)
    BIN(I32_XOR, I32A ^ I32B)
    BIN(I32_SHL, static_cast<uint32_t>(I32A << (I32B & 31)))
    BIN(I32_SHR_S, static_cast<uint32_t>(static_cast<int32_t>(I32A) >> (I32B & 31)))
    BIN(I32_SHR_U, I32A >> (I32B & 31))
    BIN(I32_ROTL, std::rotl(I32A, static_cast<int>(I32B & 31)))
    BIN(I32_ROTR, std::rotr(I32A, static_cast<int>(I32B & 31)))
    UN(I64_CLZ, static_cast<uint64_t>(std::countl_zero(I64B)))
    UN(I64_CTZ, static_cast<uint64_t>(std::countr_zero(I64B)))
    UN(I64_POPCNT, static_cast<uint64_t>(std::popcount(I64B)))
    BIN(I64_ADD, I64A + I64B)
    BIN(I64_SUB, I64A - I64B)
    BIN(I64_MUL, I64A * I64B)
    DIV_REM(64, int64_t, uint64_t, I64A, I64B)
#undef DIV_REM
    BIN(I64_AND, I64A & I64B)
    BIN(I64_OR, I64A | I64B)
    BIN(I64_XOR, I64A ^ I64B)
    BIN(I64_SHL, I64A << (I64B & 63))
    BIN(I64_SHR_S, static_cast<uint64_t>(static_cast<int64_t>(I64A) >> (I64B & 63)))
    BIN(I64_SHR_U, I64A >> (I64B & 63))
    BIN(I64_ROTL, std::rotl(I64A, static_cast<int>(I64B & 63)))
    BIN(I64_ROTR, std::rotr(I64A, static_cast<int>(I64B & 63)))
    UN(F32_ABS, tos & 0x7FFFFFFFu)
    UN(F32_NEG, (tos ^ 0x80000000u) & 0xFFFFFFFFu)
    UN(F32_CEIL, from_f32(wasm_ceil(as_f32(tos))))
    UN(F32_FLOOR, from_f32(wasm_floor(as_f32(tos))))
    UN(F32_TRUNC, from_f32(wasm_trunc(as_f32(tos))))
    UN(F32_NEAREST, from_f32(wasm_nearest(as_f32(tos))))
    UN(F32_SQRT, from_f32(wasm_sqrt(as_f32(tos))))
    BIN(F32_ADD, from_f32(wasm_add(as_f32(SA), as_f32(tos))))
    BIN(F32_SUB, from_f32(wasm_sub(as_f32(SA), as_f32(tos))))
    BIN(F32_MUL, from_f32(wasm_mul(as_f32(SA), as_f32(tos))))
    BIN(F32_DIV, from_f32(wasm_div(as_f32(SA), as_f32(tos))))
    BIN(F32_MIN, from_f32(wasm_min(as_f32(SA), as_f32(tos))))
    BIN(F32_MAX, from_f32(wasm_max(as_f32(SA), as_f32(tos))))
    BIN(F32_COPYSIGN, (SA & 0x7FFFFFFFu) | (tos & 0x80000000u))
    UN(F64_ABS, tos & 0x7FFFFFFFFFFFFFFFull)
    UN(F64_NEG, tos ^ 0x8000000000000000ull)
    UN(F64_CEIL, from_f64(wasm_ceil(as_f64(tos))))
    UN(F64_FLOOR, from_f64(wasm_floor(as_f64(tos))))
    UN(F64_TRUNC, from_f64(wasm_trunc(as_f64(tos))))
    UN(F64_NEAREST, from_f64(wasm_nearest(as_f64(tos))))
    UN(F64_SQRT, from_f64(wasm_sqrt(as_f64(tos))))
    BIN(F64_ADD, from_f64(wasm_add(as_f64(SA), as_f64(tos))))
    BIN(F64_SUB, from_f64(wasm_sub(as_f64(SA), as_f64(tos))))
    BIN(F64_MUL, from_f64(wasm_mul(as_f64(SA), as_f64(tos))))
    BIN(F64_DIV, from_f64(wasm_div(as_f64(SA), as_f64(tos))))
    BIN(F64_MIN, from_f64(wasm_min(as_f64(SA), as_f64(tos))))
    BIN(F64_MAX, from_f64(wasm_max(as_f64(SA), as_f64(tos))))
    BIN(F64_COPYSIGN, (SA & 0x7FFFFFFFFFFFFFFFull) | (tos & 0x8000000000000000ull))
    UN(I32_WRAP_I64, static_cast<uint32_t>(tos))
#define TRUNC(name, from, fits, I, U)                                     \
    CASE(name) {                                                          \
        double d = from(tos);                                             \
        if (std::isnan(d)) TRAP(TrapCode::InvalidConversion);             \
        if (!fits(d)) TRAP(TrapCode::IntegerOverflow);                    \
        tos = static_cast<U>(static_cast<I>(d));                          \
        NEXT();                                                           \
    }
    TRUNC(I32_TRUNC_F32_S, as_f32, fits_i32_s, int32_t, uint32_t)
    TRUNC(I32_TRUNC_F32_U, as_f32, fits_i32_u, uint32_t, uint32_t)
    TRUNC(I32_TRUNC_F64_S, as_f64, fits_i32_s, int32_t, uint32_t)
    TRUNC(I32_TRUNC_F64_U, as_f64, fits_i32_u, uint32_t, uint32_t)
    TRUNC(I64_TRUNC_F32_S, as_f32, fits_i64_s, int64_t, uint64_t)
    TRUNC(I64_TRUNC_F32_U, as_f32, fits_i64_u, uint64_t, uint64_t)
    TRUNC(I64_TRUNC_F64_S, as_f64, fits_i64_s, int64_t, uint64_t)
    TRUNC(I64_TRUNC_F64_U, as_f64, fits_i64_u, uint64_t, uint64_t)
#undef TRUNC
    UN(I64_EXTEND_I32_S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(tos))))
    UN(F32_CONVERT_I32_S, from_f32(static_cast<float>(static_cast<int32_t>(tos))))
    UN(F32_CONVERT_I32_U, from_f32(static_cast<float>(static_cast<uint32_t>(tos))))
    UN(F32_CONVERT_I64_S, from_f32(static_cast<float>(static_cast<int64_t>(tos))))
    UN(F32_CONVERT_I64_U, from_f32(static_cast<float>(tos)))
    UN(F32_DEMOTE_F64, from_f32(static_cast<float>(as_f64(tos))))
    UN(F64_CONVERT_I32_S, from_f64(static_cast<double>(static_cast<int32_t>(tos))))
    UN(F64_CONVERT_I32_U, from_f64(static_cast<double>(static_cast<uint32_t>(tos))))
    UN(F64_CONVERT_I64_S, from_f64(static_cast<double>(static_cast<int64_t>(tos))))
    UN(F64_CONVERT_I64_U, from_f64(static_cast<double>(tos)))
    UN(F64_PROMOTE_F32, from_f64(static_cast<double>(as_f32(tos))))
    UN(I32_EXTEND8_S, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(tos))))
    UN(I32_EXTEND16_S, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(tos))))
    UN(I64_EXTEND8_S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(tos))))
    UN(I64_EXTEND16_S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(tos))))
    UN(I64_EXTEND32_S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(tos))))
    UN(I32_TRUNC_SAT_F32_S, static_cast<uint32_t>(sat<int32_t>(as_f32(tos))))
    UN(I32_TRUNC_SAT_F32_U, static_cast<uint32_t>(sat<uint32_t>(as_f32(tos))))
    UN(I32_TRUNC_SAT_F64_S, static_cast<uint32_t>(sat<int32_t>(as_f64(tos))))
    UN(I32_TRUNC_SAT_F64_U, static_cast<uint32_t>(sat<uint32_t>(as_f64(tos))))
    UN(I64_TRUNC_SAT_F32_S, static_cast<uint64_t>(sat<int64_t>(as_f32(tos))))
    UN(I64_TRUNC_SAT_F32_U, static_cast<uint64_t>(sat<uint64_t>(as_f32(tos))))
    UN(I64_TRUNC_SAT_F64_S, static_cast<uint64_t>(sat<int64_t>(as_f64(tos))))
    UN(I64_TRUNC_SAT_F64_U, static_cast<uint64_t>(sat<uint64_t>(as_f64(tos))))
#undef BIN
#undef UN
#undef SA

    // --- fused operators ---
#define READ_IMM32(p) (p)[0]
#define READ_IMM64(p) (static_cast<uint64_t>((p)[0]) | (static_cast<uint64_t>((p)[1]) << 32))
// A binary operator whose right operand is a constant (`_IMM`, `imm_words` words) or a local (`_LOCAL`), its
// result pushed, stored to the local named last (`_SET`) or both (`_TEE`).
#define FUSED_IMM(name, T, imm_words, read_imm, expr) \
    L_##name##_IMM : {                                        \
        T a = static_cast<T>(tos);                            \
        T b = read_imm(pc);                                   \
        tos = static_cast<T>(expr);                           \
        pc += imm_words;                                      \
        NEXT();                                               \
    }                                                         \
    L_##name##_IMM_SET : {                                    \
        T a = static_cast<T>(tos);                            \
        T b = read_imm(pc);                                   \
        fp[pc[imm_words]] = static_cast<T>(expr);             \
        POP();                                                \
        pc += imm_words + 1;                                  \
        NEXT();                                               \
    }                                                         \
    L_##name##_IMM_TEE : {                                    \
        T a = static_cast<T>(tos);                            \
        T b = read_imm(pc);                                   \
        tos = static_cast<T>(expr);                           \
        fp[pc[imm_words]] = tos;                              \
        pc += imm_words + 1;                                  \
        NEXT();                                               \
    }
#define FUSED_LOCAL(name, T, expr) \
    L_##name##_LOCAL : {                                      \
        T a = static_cast<T>(tos);                            \
        T b = static_cast<T>(fp[pc[0]]);                      \
        tos = static_cast<T>(expr);                           \
        ++pc;                                                 \
        NEXT();                                               \
    }                                                         \
    L_##name##_LOCAL_SET : {                                  \
        T a = static_cast<T>(tos);                            \
        T b = static_cast<T>(fp[pc[0]]);                      \
        fp[pc[1]] = static_cast<T>(expr);                     \
        POP();                                                \
        pc += 2;                                              \
        NEXT();                                               \
    }                                                         \
    L_##name##_LOCAL_TEE : {                                  \
        T a = static_cast<T>(tos);                            \
        T b = static_cast<T>(fp[pc[0]]);                      \
        tos = static_cast<T>(expr);                           \
        fp[pc[1]] = tos;                                      \
        pc += 2;                                              \
        NEXT();                                               \
    }
#define FUSED_OP32(name, expr) FUSED_IMM(name, uint32_t, 1, READ_IMM32, expr) FUSED_LOCAL(name, uint32_t, expr)
#define FUSED_OP64(name, expr) FUSED_IMM(name, uint64_t, 2, READ_IMM64, expr) FUSED_LOCAL(name, uint64_t, expr)
    WASM_FUSABLE_I32(FUSED_OP32)
    WASM_FUSABLE_I64(FUSED_OP64)
#undef FUSED_OP32
#undef FUSED_OP64
#undef FUSED_LOCAL
#define FUSED_LOAD(name, T, conv)                                                   \
    L_##name##_LOCAL : {                                                            \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(fp[pc[0]])) + pc[1]; \
        pc += 2;                                                                    \
        READ_MEMORY(T, v, ea);                                                        \
        PUSH(conv);                                                                 \
        NEXT();                                                                     \
    }
    WASM_FUSABLE_LOADS(FUSED_LOAD)
#undef FUSED_LOAD
// Compare-and-branch: the comparison's operands (stack, constant or locals), then the target.
#define BRANCH_IF(cond, at)                 \
    do {                                    \
        if (cond)                           \
            pc = TARGET(pc + (at));         \
        else                                \
            pc += (at) + 1;                 \
        ABSORB_BUDGET();                    \
        NEXT();                             \
    } while (0)
#define FUSED_BR(name, T, imm_words, read_imm, expr)                               \
    L_BR_##name : {                                                                \
        T a = static_cast<T>(sp[-1]);                                              \
        T b = static_cast<T>(tos);                                                 \
        tos = sp[-2];                                                              \
        sp -= 2;                                                                   \
        BRANCH_IF(expr, 0);                                                 \
    }                                                                              \
    L_BR_##name##_IMM : {                                                          \
        T a = static_cast<T>(tos);                                                 \
        T b = read_imm(pc);                                                        \
        POP();                                                                     \
        BRANCH_IF(expr, imm_words);                             \
    }                                                                              \
    L_BR_##name##_LOCAL : {                                                        \
        T a = static_cast<T>(tos);                                                 \
        T b = static_cast<T>(fp[pc[0]]);                                           \
        POP();                                                                     \
        BRANCH_IF(expr, 1);                                                 \
    }                                                                              \
    L_BR_##name##_LI : {                                                           \
        T a = static_cast<T>(fp[pc[0]]);                                           \
        T b = read_imm(pc + 1);                                                    \
        BRANCH_IF(expr, 1 + imm_words);                         \
    }                                                                              \
    L_BR_##name##_LL : {                                                           \
        T a = static_cast<T>(fp[pc[0]]);                                           \
        T b = static_cast<T>(fp[pc[1]]);                                           \
        BRANCH_IF(expr, 2);                                                 \
    }
#define FUSED_BR32(name, expr) FUSED_BR(name, uint32_t, 1, READ_IMM32, expr)
#define FUSED_BR64(name, expr) FUSED_BR(name, uint64_t, 2, READ_IMM64, expr)
    WASM_FUSABLE_COMPARES(FUSED_BR32)
    WASM_FUSABLE_COMPARES64(FUSED_BR64)
#undef FUSED_BR32
#undef FUSED_BR64
#undef FUSED_BR
// A loop counter stepped and tested in one: a = local + constant, stored to a local, compared.
#define STEP_VALUE() \
    uint32_t a = static_cast<uint32_t>(fp[pc[0]]) + pc[1]; \
    fp[pc[2]] = a
#define FUSED_STEP(name, expr)  \
    L_BR_STEP_##name : {        \
        STEP_VALUE();           \
        uint32_t b = pc[3];     \
        BRANCH_IF(expr, 4);     \
    }
    WASM_FUSABLE_COMPARES(FUSED_STEP)
#undef FUSED_STEP
L_BR_STEP_IF : {
    // The words are source local, step, destination local and target. A source of 3 with a step of
    // 0xFFFFFFFF wraps to 2, which is stored and, being nonzero, takes the branch. The store
    // happens whether or not the branch is taken.
    STEP_VALUE();
    BRANCH_IF(a != 0, 3);
}
L_BR_STEP_UNLESS : {
    // The opposite test: the branch is taken when the stepped counter comes out as 0. The operand
    // stack isn't touched.
    STEP_VALUE();
    BRANCH_IF(a == 0, 3);
}
#undef STEP_VALUE
// The condition is read straight from a local, so there is nothing to pop. The target is the
// second word, hence the 1.
L_BR_IF_LOCAL : BRANCH_IF(static_cast<uint32_t>(fp[pc[0]]) != 0, 1);
L_BR_UNLESS_LOCAL : BRANCH_IF(static_cast<uint32_t>(fp[pc[0]]) == 0, 1);
#undef BRANCH_IF
    // Loads whose result goes to a local.
#define FUSED_LOAD_STORE(name, T, conv)                                                \
    L_##name##_SET : {                                                                 \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(tos)) + pc[0];       \
        READ_MEMORY(T, v, ea);                                                        \
        fp[pc[1]] = conv;                                                              \
        POP();                                                                         \
        pc += 2;                                                                       \
        NEXT();                                                                        \
    }                                                                                  \
    L_##name##_TEE : {                                                                 \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(tos)) + pc[0];       \
        READ_MEMORY(T, v, ea);                                                        \
        tos = conv;                                                                    \
        fp[pc[1]] = tos;                                                               \
        pc += 2;                                                                       \
        NEXT();                                                                        \
    }                                                                                  \
    L_##name##_LOCAL_SET : {                                                           \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(fp[pc[0]])) + pc[1]; \
        READ_MEMORY(T, v, ea);                                                        \
        fp[pc[2]] = conv;                                                              \
        pc += 3;                                                                       \
        NEXT();                                                                        \
    }                                                                                  \
    L_##name##_LOCAL_TEE : {                                                           \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(fp[pc[0]])) + pc[1]; \
        READ_MEMORY(T, v, ea);                                                        \
        PUSH(conv);                                                                    \
        fp[pc[2]] = tos;                                                               \
        pc += 3;                                                                       \
        NEXT();                                                                        \
    }
    // The forms with `_LOCAL` take the address from a local and leave the stack alone, except that
    // `_TEE` also pushes the value. The others use the address in `tos`: `_SET` pops it and `_TEE`
    // replaces it. The destination local is the last word, and it is written only after the bounds
    // check has passed.
    WASM_FUSABLE_LOADS(FUSED_LOAD_STORE)
#undef FUSED_LOAD_STORE
    // Stores of a local's value: to an address in a local (`_LL`) or on the stack (`_LOCAL`).
#define FUSED_STORE_SRC(name, T)                                                       \
    L_##name##_LL : {                                                                  \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(fp[pc[0]])) + pc[2]; \
        WRITE_MEMORY(T, ea, static_cast<T>(fp[pc[1]]));                               \
        pc += 3;                                                                       \
        NEXT();                                                                        \
    }                                                                                  \
    L_##name##_LOCAL : {                                                               \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(tos)) + pc[1];       \
        WRITE_MEMORY(T, ea, static_cast<T>(fp[pc[0]]));                               \
        POP();                                                                         \
        pc += 2;                                                                       \
        NEXT();                                                                        \
    }
    WASM_FUSABLE_STORES(FUSED_STORE_SRC)
#undef FUSED_STORE_SRC
    // Loads from a sum: the sum wraps at 32 bits, then the offset is added without wrapping.
#define FUSED_LOAD_ADDR(name, T, conv)                                                                       \
    L_##name##_AI : {                                                                                        \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(static_cast<uint32_t>(tos) + pc[0])) + pc[1]; \
        READ_MEMORY(T, v, ea);                                                        \
        tos = conv;                                                                                          \
        pc += 2;                                                                                             \
        NEXT();                                                                                              \
    }                                                                                                        \
    L_##name##_ADD : {                                                                                       \
        uint32_t base = static_cast<uint32_t>(sp[-1]);                                                       \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(base + static_cast<uint32_t>(tos))) + pc[0]; \
        READ_MEMORY(T, v, ea);                                                        \
        --sp;                                                                                                \
        tos = conv;                                                                                          \
        ++pc;                                                                                                \
        NEXT();                                                                                              \
    }                                                                                                        \
    L_##name##_SI : {                                                                                        \
        uint32_t scaled = static_cast<uint32_t>(fp[pc[0]]) << (pc[1] & 31);                                 \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(scaled + pc[2])) + pc[3];                  \
        READ_MEMORY(T, v, ea);                                                                               \
        PUSH(conv);                                                                                          \
        pc += 4;                                                                                             \
        NEXT();                                                                                              \
    }                                                                                                        \
    L_##name##_LAI : {                                                                                       \
        uint32_t base = static_cast<uint32_t>(fp[pc[0]]);                                                    \
        uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(base + pc[1])) + pc[2];                    \
        READ_MEMORY(T, v, ea);                                                                               \
        PUSH(conv);                                                                                          \
        pc += 3;                                                                                             \
        NEXT();                                                                                              \
    }
    WASM_FUSABLE_LOADS(FUSED_LOAD_ADDR)
#undef FUSED_LOAD_ADDR
L_LOCAL_GET_WRAP : {
    // The upper half of an i64 local is cut off as it is pushed: 0x100000005 becomes 5.
    PUSH(static_cast<uint32_t>(fp[pc[0]]));
    ++pc;
    NEXT();
}
L_LOCAL_GET_TEE : {
    // A copy that also leaves the value on the stack. All 64 bits are taken, so it works for a
    // local of any type held in one slot.
    uint64_t v = fp[pc[0]];
    fp[pc[1]] = v;
    PUSH(v);
    pc += 2;
    NEXT();
}
    // Both operands named by the operator (a local and a constant, or two locals).
#define FUSED_LI(name, T, imm_words, read_imm, expr) \
    L_##name##_LI : {                                                            \
        T a = static_cast<T>(fp[pc[0]]);                                         \
        T b = read_imm(pc + 1);                                                          \
        PUSH(static_cast<T>((expr)));                                  \
        pc += 1 + imm_words;                                                     \
        NEXT();                                                                  \
    }                                                                            \
    L_##name##_LI_SET : {                                                        \
        T a = static_cast<T>(fp[pc[0]]);                                         \
        T b = read_imm(pc + 1);                                                          \
        fp[pc[1 + imm_words]] = static_cast<T>((expr));                \
        pc += 2 + imm_words;                                                     \
        NEXT();                                                                  \
    }                                                                            \
    L_##name##_LI_TEE : {                                                        \
        T a = static_cast<T>(fp[pc[0]]);                                         \
        T b = read_imm(pc + 1);                                                          \
        uint64_t v = static_cast<T>((expr));                           \
        fp[pc[1 + imm_words]] = v;                                               \
        PUSH(v);                                                                 \
        pc += 2 + imm_words;                                                     \
        NEXT();                                                                  \
    }
// The words are the two source locals, then the destination where there is one. Both sources are
// read before the destination is written, so it may be one of them, as in x = x + y. In the `_TEE`
// form the result passes through `v`, so the local and the stack get the same zero-extended value.
#define FUSED_LL(name, T, expr) \
    L_##name##_LL : {                                                            \
        T a = static_cast<T>(fp[pc[0]]);                                         \
        T b = static_cast<T>(fp[pc[1]]);                                         \
        PUSH(static_cast<T>((expr)));                                  \
        pc += 2;                                                                 \
        NEXT();                                                                  \
    }                                                                            \
    L_##name##_LL_SET : {                                                        \
        T a = static_cast<T>(fp[pc[0]]);                                         \
        T b = static_cast<T>(fp[pc[1]]);                                         \
        fp[pc[2]] = static_cast<T>((expr));                            \
        pc += 3;                                                                 \
        NEXT();                                                                  \
    }                                                                            \
    L_##name##_LL_TEE : {                                                        \
        T a = static_cast<T>(fp[pc[0]]);                                         \
        T b = static_cast<T>(fp[pc[1]]);                                         \
        uint64_t v = static_cast<T>((expr));                           \
        fp[pc[2]] = v;                                                           \
        PUSH(v);                                                                 \
        pc += 3;                                                                 \
        NEXT();                                                                  \
    }
// A 32-bit constant takes one word, so the destination of the `_LI_SET` form is pc[2] and the
// operator has three operand words.
#define FUSED_SRC_I32(name, expr) FUSED_LI(name, uint32_t, 1, READ_IMM32, expr) FUSED_LL(name, uint32_t, expr)
// A 64-bit constant takes two words, low half first, which moves the destination to pc[3] and
// makes it four operand words.
#define FUSED_SRC_I64(name, expr) FUSED_LI(name, uint64_t, 2, READ_IMM64, expr) FUSED_LL(name, uint64_t, expr)
    // The operator lists are expanded a second time here, now for the forms that take no operand
    // from the stack. They must name the same operators and expressions as the first expansion,
    // which sharing the lists ensures.
    WASM_FUSABLE_I32(FUSED_SRC_I32)
    WASM_FUSABLE_I64(FUSED_SRC_I64)
#undef FUSED_SRC_I32
#undef FUSED_SRC_I64
    // Division and remainder by a constant the compiler found safe: no checks.
#define FUSED_DIV32(name, expr) FUSED_IMM(name, uint32_t, 1, READ_IMM32, expr) FUSED_LI(name, uint32_t, 1, READ_IMM32, expr)
#define FUSED_DIV64(name, expr) FUSED_IMM(name, uint64_t, 2, READ_IMM64, expr) FUSED_LI(name, uint64_t, 2, READ_IMM64, expr)
    WASM_FUSABLE_DIV_I32(FUSED_DIV32)
    WASM_FUSABLE_DIV_I64(FUSED_DIV64)
#undef FUSED_DIV32
#undef FUSED_DIV64
#undef FUSED_IMM
#undef FUSED_LI
#undef FUSED_LL
L_LOCAL_SET_I32 : {
    // The constant comes first and the local second. The word is zero-extended into the slot, and
    // the operand stack isn't involved.
    fp[pc[1]] = pc[0];
    pc += 2;
    NEXT();
}
L_LOCAL_SET_I64 : {
    // The two halves of the constant are followed by the destination local, which is therefore
    // pc[2].
    fp[pc[2]] = static_cast<uint64_t>(pc[0]) | (static_cast<uint64_t>(pc[1]) << 32);
    pc += 3;
    NEXT();
}
L_LOCAL_GET2 : {
    // Two pushes in one, moving `sp` once. The old top is spilled, the first local goes to memory
    // above it, and the second becomes `tos`, so the second ends up on top, as after two separate
    // gets.
    sp[0] = tos;
    sp[1] = fp[pc[0]];
    tos = fp[pc[1]];
    sp += 2;
    pc += 2;
    NEXT();
}

L_LOCAL_COPY : {
    // Moves the whole slot without passing through `tos`, so the operands stay as they are.
    fp[pc[1]] = fp[pc[0]];
    pc += 2;
    NEXT();
}

L_BAD:
    // Reached through the zero word, or through the default case of the switch. This is an error
    // of the engine and not of the guest, so it carries a message instead of being built with
    // `make_trap`.
    err = Error("internal error: unknown operator in compiled code");
    goto unwind;

unwind:
    // Common exit for traps and failed calls. It saves the counters and leaves the frames and the
    // operand stack as they are, since `Interp::call` restores depth and stack top from its own
    // copies.
    store.back_edges_left_ = back_edges;
    SYNC_FUEL();
    // Sets the balance to 0 for an out-of-fuel trap wherever it arose, including one passed up
    // from a host function or machine code after which the fuel was reloaded.
    if (err.trap == TrapCode::OutOfFuel) store.fuel_ = 0;
    return std::unexpected(std::move(err));

done:
    // What is left of the countdown carries over to the next run: one that started with 1000 and
    // counted 300 back-edges leaves 700. The results are already in place at `base`.
    store.back_edges_left_ = back_edges;
    SYNC_FUEL();
    return {};
}

}  // namespace wasm::detail
