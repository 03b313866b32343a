// The compiled tier's compiler: one pass per function over the internal form (validated, with fuel charges,
// branch targets and their value counts already worked out by the decoder), emitting x86-64 machine code.
//
// Each internal operator is first expanded into a few plain operators (a fused `I32_ADD_LI a c` is
// `local.get a; i32.const c; i32.add`), which run against an abstract operand stack whose entries are
// constants, references to locals, registers or their frame slot; code is emitted only when a value has to
// exist. At every branch target all operands are in their frame slots, so a label needs no other agreement.
// The most used locals (weighted by loop nesting) live in registers for the whole function and are written
// to their slots only around calls. Memory accesses are bounds-checked against r15 explicitly, or, for a
// memory with guard regions, by the fault an access beyond the memory's size raises: each access is then
// recorded as a site whose fault the runtime turns into the function's out-of-bounds trap.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "native.h"
#include "native_os.h"
#include "opt_compile.h"
#include "x64_asm.h"
#include "x64_emit.h"
#include "x64_expand.h"

namespace wasm::detail {

namespace {

using namespace x64;

constexpr Reg FP = RBX, FUEL = R12, CTX = R13, MBASE = R14, MSIZE = R15;
// The arguments of a call of a runtime helper, in the system's convention (see `x64::host`).
constexpr Reg ARG0 = host.args[0], ARG1 = host.args[1], ARG2 = host.args[2], ARG3 = host.args[3];
// Registers for locals, in the order they are handed out (rbp survives helper calls).
constexpr Reg local_pool[] = {RBP, RSI, RDI, R8, R9};
constexpr Reg temp_regs[] = {RAX, RCX, RDX, R10, R11};


// From the words of finished code back to operator numbers.
class WordTable {
public:
    WordTable() {
        const uint32_t* w = Interp::op_words();
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        auto each = [&](auto&& fn) {
#define WASM_EACH(name, code) fn(static_cast<uint32_t>(code));
            WASM_ALL_OPS(WASM_EACH)
#undef WASM_EACH
#define WASM_FUSED_OP(name) fn(static_cast<uint32_t>(OP_##name));
            WASM_FUSED_OPS
#undef WASM_FUSED_OP
        };
        each([&](uint32_t op) {
            int64_t v = static_cast<int32_t>(w[op]);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        });
        base_ = lo;
        ops_.assign(static_cast<size_t>(hi - lo + 1), 0xFFFF);
        each([&](uint32_t op) {
            uint16_t& slot = ops_[static_cast<size_t>(static_cast<int32_t>(w[op]) - base_)];
            if (slot == 0xFFFF) slot = static_cast<uint16_t>(op);
        });
    }
    // The operator of `word`, or 0xFFFF for a word that names none.
    uint32_t op(uint32_t word) const {
        int64_t i = static_cast<int64_t>(static_cast<int32_t>(word)) - base_;
        if (i < 0 || static_cast<size_t>(i) >= ops_.size()) return 0xFFFF;
        return ops_[static_cast<size_t>(i)];
    }

private:
    int64_t base_ = 0;
    std::vector<uint16_t> ops_;
};

const WordTable& word_table() {
    static const WordTable t;
    return t;
}

bool is_numeric(uint32_t op) {
    switch (op) {
#define WASM_CASE(name, code) case code:
        WASM_NUMERIC_OPS(WASM_CASE)
#undef WASM_CASE
        return true;
        default: return false;
    }
}
bool is_memory(uint32_t op) {
    switch (op) {
#define WASM_CASE(name, code) case code:
        WASM_MEMORY_OPS(WASM_CASE)
#undef WASM_CASE
        return true;
        default: return false;
    }
}

// The traps of loads, division and remainder, raised by their inline code (a bounds check, a zero or
// overflowing divisor). Their stubs test the fuel first and raise the fuel trap instead when it has run out:
// the interpreter, which charges a region before it runs, would have stopped there.
bool fuel_first(TrapCode code) {
    return code == TrapCode::MemoryOutOfBounds || code == TrapCode::IntegerDivideByZero ||
           code == TrapCode::IntegerOverflow;
}
// Whether running `op` can be seen from outside the function or trap other than by a `fuel_first` trap:
// anything but arithmetic that cannot trap, loads, locals, constants, `global.get`, `select`, `drop` and
// `memory.size`. Fuel that has run out must be found before such an operator runs. Branches are judged by
// their direction, elsewhere.
bool observable(uint32_t op) {
    if (is_memory(op)) return op >= OP_I32_STORE;
    if (is_numeric(op)) {
        switch (op) {
            case OP_I32_TRUNC_F32_S: case OP_I32_TRUNC_F32_U: case OP_I32_TRUNC_F64_S: case OP_I32_TRUNC_F64_U:
            case OP_I64_TRUNC_F32_S: case OP_I64_TRUNC_F32_U: case OP_I64_TRUNC_F64_S: case OP_I64_TRUNC_F64_U:
                return true;
            default: return false;
        }
    }
    switch (op) {
        case OP_I64_CONST: case OP_LOCAL_GET: case OP_LOCAL_SET: case OP_LOCAL_TEE: case OP_GLOBAL_GET:
        case OP_DROP: case OP_SELECT: case M_SELECT_K: case OP_MEMORY_SIZE: case OP_REF_IS_NULL:
        case OP_BR: case OP_BR_UNWIND: case OP_BR_IF: case OP_BR_UNLESS: case OP_BR_IF_UNWIND: case M_BR_CMP:
            return false;
        default: return true;
    }
}

// Expands the operator at code[pc] into `out`. Gives its length in words, or 0 when the word names no
// operator or its immediates run past `end`.
size_t expand(const uint32_t* code, size_t pc, size_t end, std::vector<Micro>& out) {
    uint32_t op = word_table().op(code[pc]);
    size_t p = pc + 1;
    bool overrun = false;
    auto word = [&]() -> uint32_t {
        if (p >= end) {
            overrun = true;
            return 0;
        }
        return code[p++];
    };
    auto imm = [&](int words) -> uint64_t {
        uint64_t lo = word();
        return words == 1 ? lo : lo | (static_cast<uint64_t>(word()) << 32);
    };
    auto target = [&]() -> int64_t {
        int64_t at = static_cast<int64_t>(p);
        return at + static_cast<int32_t>(word());
    };
    auto m = [&](uint32_t o) { out.push_back(Micro{o}); };
    auto k = [&](uint64_t v) {
        Micro x{OP_I64_CONST};
        x.imm = v;
        out.push_back(x);
    };
    auto with_a = [&](uint32_t o, uint32_t a) {
        Micro x{o};
        x.a = a;
        out.push_back(x);
    };
    auto get = [&](uint32_t i) { with_a(OP_LOCAL_GET, i); };
    auto set = [&](uint32_t i) { with_a(OP_LOCAL_SET, i); };
    auto tee = [&](uint32_t i) { with_a(OP_LOCAL_TEE, i); };
    auto branch = [&](uint32_t o, int64_t t) {
        Micro x{o};
        x.target = t;
        out.push_back(x);
    };
    auto brcmp = [&](uint32_t cmp) {
        Micro x{M_BR_CMP};
        x.a = cmp;
        x.target = target();
        out.push_back(x);
    };
    auto select_k = [&](uint32_t local, uint32_t konst) {
        Micro x{M_SELECT_K};
        x.a = local;
        x.imm = konst;
        out.push_back(x);
    };

    if (op == 0xFFFF) return 0;
    if (is_numeric(op)) {
        m(op);
    } else if (is_memory(op)) {
        with_a(op, word());
    } else {
        switch (op) {
            case OP_UNREACHABLE:
            case OP_DROP:
            case OP_SELECT:
            case OP_MEMORY_SIZE:
            case OP_MEMORY_GROW:
            case OP_MEMORY_COPY:
            case OP_MEMORY_FILL:
            case OP_REF_IS_NULL:
            case OP_EPOCH: m(op); break;
            case OP_REF_NULL: k(0); break;
            case OP_RETURN: with_a(OP_RETURN, word()); break;
            case OP_RETURN1: with_a(OP_RETURN, 1); break;
            case OP_CALL:
            case OP_CALL_LOCAL:
            case OP_RETURN_CALL:
            case OP_LOCAL_GET:
            case OP_LOCAL_SET:
            case OP_LOCAL_TEE:
            case OP_GLOBAL_GET:
            case OP_GLOBAL_SET:
            case OP_TABLE_GET:
            case OP_TABLE_SET:
            case OP_MEMORY_INIT:
            case OP_DATA_DROP:
            case OP_ELEM_DROP:
            case OP_TABLE_GROW:
            case OP_TABLE_SIZE:
            case OP_TABLE_FILL:
            case OP_REF_FUNC:
            case OP_FUEL:
            case OP_FUEL_EPOCH: with_a(op, word()); break;
            case OP_CALL_INDIRECT:
            case OP_RETURN_CALL_INDIRECT:
            case OP_TABLE_INIT:
            case OP_TABLE_COPY: {
                Micro x{op};
                x.a = word();
                x.b = word();
                out.push_back(x);
                break;
            }
            case OP_I32_CONST:
            case OP_F32_CONST: k(imm(1)); break;
            case OP_I64_CONST:
            case OP_F64_CONST: k(imm(2)); break;
            case OP_BR:
            case OP_BR_IF:
            case OP_BR_UNLESS: branch(op, target()); break;
            case OP_BR_UNWIND:
            case OP_BR_IF_UNWIND: {
                Micro x{op};
                x.target = target();
                x.b = word();  // keep
                x.c = word();  // drop
                out.push_back(x);
                break;
            }
            case OP_BR_TABLE: {
                Micro x{op};
                x.a = word();                     // entries - 1
                x.b = static_cast<uint32_t>(p);  // the first entry: target, keep, drop
                if (p + (static_cast<size_t>(x.a) + 1) * 3 > end) return 0;
                p += (static_cast<size_t>(x.a) + 1) * 3;
                out.push_back(x);
                break;
            }
            // --- fused operators ---
// A fused operator and its `_SET`/`_TEE` forms: the same operators, then the result stored to a local.
#define THREE(name, ...)                 \
    case OP_##name: {                    \
        __VA_ARGS__;                     \
        break;                           \
    }                                    \
    case OP_##name##_SET: {              \
        __VA_ARGS__;                     \
        set(word());                     \
        break;                           \
    }                                    \
    case OP_##name##_TEE: {              \
        __VA_ARGS__;                     \
        tee(word());                     \
        break;                           \
    }
#define IMM_CASES(name, W) THREE(name##_IMM, k(imm(W)); m(OP_##name))
#define LOCAL_CASES(name) THREE(name##_LOCAL, get(word()); m(OP_##name))
#define LI_CASES(name, W) THREE(name##_LI, get(word()); k(imm(W)); m(OP_##name))
#define LL_CASES(name) THREE(name##_LL, get(word()); get(word()); m(OP_##name))
#define BIN32(name, ...) IMM_CASES(name, 1) LOCAL_CASES(name) LI_CASES(name, 1) LL_CASES(name)
#define BIN64(name, ...) IMM_CASES(name, 2) LOCAL_CASES(name) LI_CASES(name, 2) LL_CASES(name)
            WASM_FUSABLE_I32(BIN32)
            WASM_FUSABLE_I64(BIN64)
#define DIV32(name, ...) IMM_CASES(name, 1) LI_CASES(name, 1)
#define DIV64(name, ...) IMM_CASES(name, 2) LI_CASES(name, 2)
            WASM_FUSABLE_DIV_I32(DIV32)
            WASM_FUSABLE_DIV_I64(DIV64)
#define BR_CASES(name, W)                \
    case OP_BR_##name: {                 \
        brcmp(OP_##name);                \
        break;                           \
    }                                    \
    case OP_BR_##name##_IMM: {           \
        k(imm(W));                       \
        brcmp(OP_##name);                \
        break;                           \
    }                                    \
    case OP_BR_##name##_LOCAL: {         \
        get(word());                     \
        brcmp(OP_##name);                \
        break;                           \
    }                                    \
    case OP_BR_##name##_LI: {            \
        get(word());                     \
        k(imm(W));                       \
        brcmp(OP_##name);                \
        break;                           \
    }                                    \
    case OP_BR_##name##_LL: {            \
        get(word());                     \
        get(word());                     \
        brcmp(OP_##name);                \
        break;                           \
    }
#define BR32(name, ...) BR_CASES(name, 1)
#define BR64(name, ...) BR_CASES(name, 2)
            WASM_FUSABLE_COMPARES(BR32)
            WASM_FUSABLE_COMPARES64(BR64)
#define STEP_PREFIX()            \
    get(word());                 \
    k(word());                   \
    m(OP_I32_ADD);               \
    tee(word())
#define STEP(name, ...)          \
    case OP_BR_STEP_##name: {    \
        STEP_PREFIX();           \
        k(word());               \
        brcmp(OP_##name);        \
        break;                   \
    }
            WASM_FUSABLE_COMPARES(STEP)
            case OP_BR_STEP_IF: {
                STEP_PREFIX();
                branch(OP_BR_IF, target());
                break;
            }
            case OP_BR_STEP_UNLESS: {
                STEP_PREFIX();
                branch(OP_BR_UNLESS, target());
                break;
            }
#define LOAD_CASES(name, ...)            \
    THREE(name##_LOCAL, get(word()); with_a(OP_##name, word()))   \
    case OP_##name##_SET: {              \
        with_a(OP_##name, word());       \
        set(word());                     \
        break;                           \
    }                                    \
    case OP_##name##_TEE: {              \
        with_a(OP_##name, word());       \
        tee(word());                     \
        break;                           \
    }                                    \
    case OP_##name##_AI: {               \
        k(word());                       \
        m(OP_I32_ADD);                   \
        with_a(OP_##name, word());       \
        break;                           \
    }                                    \
    case OP_##name##_ADD: {              \
        m(OP_I32_ADD);                   \
        with_a(OP_##name, word());       \
        break;                           \
    }                                    \
    case OP_##name##_LAI: {              \
        get(word());                     \
        k(word());                       \
        m(OP_I32_ADD);                   \
        with_a(OP_##name, word());       \
        break;                           \
    }                                    \
    case OP_##name##_SI: {               \
        get(word());                     \
        k(word());                       \
        m(OP_I32_SHL);                   \
        k(word());                       \
        m(OP_I32_ADD);                   \
        with_a(OP_##name, word());       \
        break;                           \
    }
            WASM_FUSABLE_LOADS(LOAD_CASES)
#define STORE_CASES(name, ...)           \
    case OP_##name##_LL: {               \
        get(word());                     \
        get(word());                     \
        with_a(OP_##name, word());       \
        break;                           \
    }                                    \
    case OP_##name##_LOCAL: {            \
        get(word());                     \
        with_a(OP_##name, word());       \
        break;                           \
    }
            WASM_FUSABLE_STORES(STORE_CASES)
#undef THREE
#undef IMM_CASES
#undef LOCAL_CASES
#undef LI_CASES
#undef LL_CASES
#undef BIN32
#undef BIN64
#undef DIV32
#undef DIV64
#undef BR_CASES
#undef BR32
#undef BR64
#undef STEP_PREFIX
#undef STEP
#undef LOAD_CASES
#undef STORE_CASES
            case OP_LOCAL_GET2: {
                get(word());
                get(word());
                break;
            }
            case OP_LOCAL_COPY: {
                get(word());
                set(word());
                break;
            }
            case OP_LOCAL_GET_WRAP: {
                get(word());
                m(OP_I32_WRAP_I64);
                break;
            }
            case OP_LOCAL_GET_TEE: {
                get(word());
                tee(word());
                break;
            }
            case OP_BR_IF_LOCAL: {
                get(word());
                branch(OP_BR_IF, target());
                break;
            }
            case OP_BR_UNLESS_LOCAL: {
                get(word());
                branch(OP_BR_UNLESS, target());
                break;
            }
            case OP_LOCAL_SET_I32: {
                k(word());
                set(word());
                break;
            }
            case OP_LOCAL_SET_I64: {
                k(imm(2));
                set(word());
                break;
            }
            case OP_SELECT_SET: {
                m(OP_SELECT);
                set(word());
                break;
            }
            case OP_SELECT_TEE: {
                m(OP_SELECT);
                tee(word());
                break;
            }
            case OP_SELECT_IMM:
            case OP_SELECT_IMM_SET:
            case OP_SELECT_IMM_TEE:
            case OP_SELECT_LI:
            case OP_SELECT_LI_SET:
            case OP_SELECT_LI_TEE: {
                bool li = op == OP_SELECT_LI || op == OP_SELECT_LI_SET || op == OP_SELECT_LI_TEE;
                uint32_t a = li ? word() : ~0u;
                select_k(a, word());
                if (op == OP_SELECT_IMM_SET || op == OP_SELECT_LI_SET) set(word());
                if (op == OP_SELECT_IMM_TEE || op == OP_SELECT_LI_TEE) tee(word());
                break;
            }
            default: return 0;
        }
    }
    if (overrun) return 0;
    return p - pc;
}

enum class Kind : uint8_t { Mem, Reg, Const, Local };

// An operand of the abstract stack.
struct Val {
    Kind kind = Kind::Mem;
    Reg reg = NOREG;
    uint32_t local = 0;  // Local: its index; after a pop of a Mem value: its stack position
    uint64_t imm = 0;
};

// An operand as an instruction can take it.
bool fits32(uint64_t v) { return static_cast<int64_t>(v) == static_cast<int32_t>(v); }


using Offsets = ContextOffsets;

// One function's code, which starts at offset 0 of its assembler. Calls to other functions of the module go
// through the module's table of entries (`NativeModule::table`); calls to itself are patched at the end.
struct ModuleState {
    const CompiledModule& m;
    const std::atomic<const void*>* table;
    Assembler as;
    Offsets off;
    std::vector<size_t> self_calls;  // rel32 fields
    std::vector<uint32_t>* callees;  // other functions of the module it calls directly
    std::vector<std::pair<uint32_t, uint32_t>>* loops;  // loop headers' positions and entries, when wanted
    // For a memory with guard regions: each access's offset and the offset of the stub its fault goes to;
    // null: every access is checked explicitly.
    std::vector<std::pair<uint32_t, uint32_t>>* sites;
    // Where the code holds addresses and ids of this process (helpers, table entries, type ids, countdowns), when
    // wanted.
    std::vector<Reloc>* relocs;
    // Per function of the module: calls and loop rounds left before the optimising compiler makes it again
    // (null: never). Counted down at the function's entry and its loop headers; running out asks
    // `NativeHelpers::tier_up`, which may have a loop go on in the optimised code.
    std::atomic<int32_t>* heat = nullptr;
};

class FuncGen {
public:
    FuncGen(ModuleState& ms, uint32_t index)
        : ms_(ms), m_(ms.m), as_(ms.as), off_(ms.off), f_(ms.m.funcs[index]), index_(index) {}

    bool compile();

private:
    ModuleState& ms_;
    const CompiledModule& m_;
    Assembler& as_;
    const Offsets& off_;
    const CompiledFunc& f_;
    uint32_t index_;
    const uint32_t* code_ = nullptr;
    size_t size_ = 0;
    size_t pc_ = 0;  // the operator being compiled
    uint32_t nlocals_ = 0;  // parameters + declared locals

    std::vector<Val> stack_;
    size_t mem_prefix_ = 0;  // stack_[0..mem_prefix_) are all in their slots
    uint32_t free_ = 0;      // free temporaries (bit per register)
    uint32_t temps_ = 0;     // every temporary of this function
    std::vector<Reg> local_reg_;
    std::vector<uint32_t> local_refs_;  // Local entries of the stack per local
    std::vector<uint32_t> reg_locals_;  // the locals that live in registers
    // Bounds already checked in the straight-line code since the last label, call or write of the local: an
    // access at local x + offset needs no check when offset + size is at most checked_end_[x] (memory never
    // shrinks).
    std::vector<uint64_t> checked_end_;
    std::vector<uint32_t> checked_;  // the locals with an entry in checked_end_
    void forget_checks() {
        for (uint32_t x : checked_) checked_end_[x] = 0;
        checked_.clear();
    }
    bool reachable_ = true;
    bool failed_ = false;

    std::vector<int32_t> label_pc_;
    std::vector<int32_t> label_height_;
    std::vector<uint8_t> is_label_;
    std::vector<uint8_t> is_loop_;  // targets of backward branches
    struct Fixup {
        size_t at;
        size_t target;
        size_t table;  // SIZE_MAX: rel32; else the jump table's start (entries relative to it)
    };
    std::vector<Fixup> fixups_;
    std::vector<std::pair<size_t, uint32_t>> traps_;  // rel32 field (SIZE_MAX: none), status (0: just unwind)
    std::vector<size_t> access_sites_;  // with guard regions: where each memory access's instruction starts
    struct Slow {
        size_t at;
        size_t resume;
        int32_t stack_top;
        bool fuel_pending;
    };
    std::vector<Slow> epochs_;
    struct Countdown {
        size_t at;      // the js to the slow path
        size_t resume;  // where the code goes on
        uint32_t pc;    // the loop header's word position, or UINT32_MAX at the entry
    };
    std::vector<Countdown> countdowns_;
    void count_down(uint32_t pc) {
        if (!ms_.heat) return;
        size_t counter = as_.mov_imm_full(RAX, reinterpret_cast<uintptr_t>(ms_.heat + index_), true);
        relocate(counter, reloc_heat | index_);
        as_.alu_imm(SUB, mem(RAX, 0), 1, false);
        size_t at = as_.jcc(CC_S);
        countdowns_.push_back({at, as_.size(), pc});
    }
    // Fuel (`FuelCharges`): until the sign is tested a shortfall only changed locals and operands, which the trap
    // discards.
    bool has_fuel_ = false;
    FuelCharges fuel_;
    std::vector<uint8_t> quiet_region_;  // per FUEL operator: its region runs nothing observable
    void settle_fuel() {
        if (!fuel_.pending) return;
        if (as_.size() != fuel_.flags_at) as_.test(FUEL, FUEL, true);
        trap_if(CC_S, TrapCode::OutOfFuel);
        fuel_.pending = false;
    }

    // --- frame layout ---
    // Operand i lives in slot nlocals + 1 + i: one slot above the locals is left as the interpreter leaves it,
    // so that both tiers place callee frames (and run out of value stack) at the same addresses.
    int32_t slot_disp(size_t i) const { return static_cast<int32_t>(8 * (nlocals_ + 1 + i)); }
    Mem slot(size_t i) const { return mem(FP, slot_disp(i)); }
    Mem local_mem(uint32_t x) const { return mem(FP, static_cast<int32_t>(8 * x)); }

    // --- registers ---
    Reg alloc() {
        if (free_) {
            for (Reg r : temp_regs)
                if (free_ & (1u << r)) return claim(r);
            for (Reg r : local_pool)
                if (free_ & (1u << r)) return claim(r);
        }
        for (size_t i = mem_prefix_; i < stack_.size(); ++i) {
            if (stack_[i].kind == Kind::Reg) {
                Reg r = stack_[i].reg;
                spill(i);
                return claim(r);
            }
        }
        failed_ = true;  // every temporary held by popped values: cannot happen with this operator set
        return RAX;
    }
    Reg claim(Reg r) {
        free_ &= ~(1u << r);
        return r;
    }
    void release(Reg r) {
        if (r != NOREG && (temps_ & (1u << r))) free_ |= 1u << r;
    }
    // Makes `r` free of stack entries and claims it (the caller releases it).
    void evict(Reg r) {
        if (free_ & (1u << r)) {
            claim(r);
            return;
        }
        for (size_t i = stack_.size(); i-- > mem_prefix_;) {
            if (stack_[i].kind == Kind::Reg && stack_[i].reg == r) {
                claim(r);  // keep alloc from handing it out
                Reg t = alloc();
                as_.mov(t, r);
                stack_[i].reg = t;
                return;
            }
        }
        failed_ = true;
    }

    // --- the abstract stack ---
    void push_reg(Reg r) { stack_.push_back(Val{Kind::Reg, r, 0, 0}); }
    void push_const(uint64_t v) { stack_.push_back(Val{Kind::Const, NOREG, 0, v}); }
    void push_local(uint32_t x) {
        stack_.push_back(Val{Kind::Local, NOREG, x, 0});
        ++local_refs_[x];
    }
    void push_mem() {
        stack_.push_back(Val{Kind::Mem, NOREG, 0, 0});
        if (mem_prefix_ + 1 == stack_.size()) ++mem_prefix_;
    }
    Val pop() {
        Val v = stack_.back();
        if (v.kind == Kind::Mem) v.local = static_cast<uint32_t>(stack_.size() - 1);
        if (v.kind == Kind::Local) --local_refs_[v.local];
        stack_.pop_back();
        if (mem_prefix_ > stack_.size()) mem_prefix_ = stack_.size();
        return v;
    }
    // Writes entry i to its slot.
    void spill(size_t i) {
        Val& v = stack_[i];
        if (v.kind == Kind::Mem) return;
        store_val(slot(i), v);
        if (v.kind == Kind::Reg) release(v.reg);
        if (v.kind == Kind::Local) --local_refs_[v.local];
        v = Val{};
        while (mem_prefix_ < stack_.size() && stack_[mem_prefix_].kind == Kind::Mem) ++mem_prefix_;
    }
    void flush() {
        for (size_t i = mem_prefix_; i < stack_.size(); ++i) spill(i);
        mem_prefix_ = stack_.size();
    }
    // Stack entries that read local x are given their value before x changes.
    void detach_local(uint32_t x) {
        for (size_t i = stack_.size(); local_refs_[x] && i-- > 0;) {
            Val& v = stack_[i];
            if (v.kind != Kind::Local || v.local != x) continue;
            if (free_) {
                Reg r = alloc();
                load_val(r, v);
                --local_refs_[x];
                v = Val{Kind::Reg, r, 0, 0};
            } else {
                spill(i);
            }
        }
    }

    // --- moving values ---
    Mem mem_of(const Val& v) const { return v.kind == Kind::Local ? local_mem(v.local) : slot(v.local); }
    bool in_register(const Val& v) const {
        return v.kind == Kind::Reg || (v.kind == Kind::Local && local_reg_[v.local] != NOREG);
    }
    Reg reg_of(const Val& v) const { return v.kind == Kind::Reg ? v.reg : local_reg_[v.local]; }
    void load_val(Reg r, const Val& v, bool keep_flags = false) {
        switch (v.kind) {
            case Kind::Reg:
                if (r != v.reg) as_.mov(r, v.reg);
                break;
            case Kind::Const: as_.mov_imm(r, v.imm, keep_flags); break;
            case Kind::Local:
                if (local_reg_[v.local] != NOREG)
                    as_.mov(r, local_reg_[v.local]);
                else
                    as_.load(r, local_mem(v.local));
                break;
            case Kind::Mem: as_.load(r, slot(v.local)); break;
        }
    }
    void store_val(const Mem& m, const Val& v) {
        if (v.kind == Kind::Const) {
            if (fits32(v.imm)) {
                as_.store_imm(m, static_cast<int32_t>(v.imm));
            } else {
                as_.store_imm(m, static_cast<int32_t>(static_cast<uint32_t>(v.imm)), false);
                Mem hi = m;
                hi.disp += 4;
                as_.store_imm(hi, static_cast<int32_t>(static_cast<uint32_t>(v.imm >> 32)), false);
            }
        } else if (in_register(v)) {
            as_.store(m, reg_of(v));
        } else {
            Reg t = alloc();
            load_val(t, v);
            as_.store(m, t);
            release(t);
        }
    }
    // A register the caller may change (its own temporary).
    Reg take(const Val& v) {
        if (v.kind == Kind::Reg) return v.reg;
        Reg r = alloc();
        load_val(r, v);
        return r;
    }
    Opnd operand(const Val& v, bool w, bool allow_imm = true) {
        Opnd o;
        if (v.kind == Kind::Const && allow_imm && (!w || fits32(v.imm))) {
            o.kind = Opnd::I;
            o.imm = static_cast<int32_t>(static_cast<uint32_t>(v.imm));
        } else if (in_register(v)) {
            o.reg = reg_of(v);
            if (v.kind == Kind::Reg) o.owned = v.reg;
        } else if (v.kind == Kind::Const) {
            o.reg = o.owned = take(v);
        } else {
            o.kind = Opnd::M;
            o.m = mem_of(v);
        }
        return o;
    }
    void alu(Alu op, Reg dst, const Opnd& o, bool w) { alu_operand(as_, op, dst, o, w); }

    // --- locals ---
    void write_local(uint32_t x, const Val& v) {
        checked_end_[x] = 0;
        Reg lr = local_reg_[x];
        if (lr != NOREG) {
            load_val(lr, v);
        } else {
            store_val(local_mem(x), v);
        }
    }
    void save_locals(bool all) {
        for (uint32_t x : reg_locals_)
            if (all || local_reg_[x] != RBP) as_.store(local_mem(x), local_reg_[x]);
    }
    void load_locals(bool all) {
        for (uint32_t x : reg_locals_)
            if (all || local_reg_[x] != RBP) as_.load(local_reg_[x], local_mem(x));
    }

    // --- control ---
    void trap_if(Cond c, TrapCode code) { traps_.push_back({as_.jcc(c), status_of(code)}); }
    void trap_always(TrapCode code) { traps_.push_back({as_.jmp(), status_of(code)}); }
    void unwind_if(Cond c) { traps_.push_back({as_.jcc(c), 0}); }
    void jump_label(int64_t target, int cond) {  // cond < 0: unconditional
        size_t t = static_cast<size_t>(target);
        label_height_[t] = static_cast<int32_t>(stack_.size());
        if (label_pc_[t] >= 0) {
            if (cond < 0)
                as_.jmp_to(static_cast<size_t>(label_pc_[t]));
            else
                as_.jcc_to(static_cast<Cond>(cond), static_cast<size_t>(label_pc_[t]));
        } else {
            size_t at = cond < 0 ? as_.jmp() : as_.jcc(static_cast<Cond>(cond));
            fixups_.push_back({at, t, SIZE_MAX});
        }
    }
    // Moves the top `keep` slots down by `drop` (a branch out of a block that leaves values behind).
    void move_kept(uint32_t keep, uint32_t drop) {
        if (!drop || !keep) return;
        size_t h = stack_.size();
        Reg t = alloc();
        for (uint32_t j = 0; j < keep; ++j) {
            as_.load(t, slot(h - keep + j));
            as_.store(slot(h - keep - drop + j), t);
        }
        release(t);
    }
    // Gives the frame's depth and native bytes back (a return, a tail call, a move to optimised code).
    void give_frame_back() {
        as_.alu_imm(ADD, mem(CTX, off_.depth_left), 1, false);
        as_.alu_imm(ADD, mem(CTX, off_.stack_left), charge(), true);
    }
    int32_t charge() const { return static_cast<int32_t>(f_.stack_charge); }
    void epilogue() {
        give_frame_back();
        as_.alu_imm(ADD, RSP, 8, true);
        as_.ret();
    }
    // Runtime helpers follow the system's convention; these are the native-call edges. Their arguments go in
    // ARG0..ARG3; one taken from a register that may be another argument's (the index of `call_indirect`) is
    // set first. Every register a helper may clobber in either convention is treated as clobbered.
    // Helper `id` (`NativeHelpers::address`).
    void call_helper(uint32_t id) { relocate(as_.call_host(NativeHelpers::address(id)), reloc_helper | id); }
    void relocate(size_t at, uint32_t what) {
        if (ms_.relocs) ms_.relocs->push_back({static_cast<uint32_t>(at), what});
    }
    // rcx = where the entry of defined function `fi` is kept, eax = `fi` (what the compile-on-first-call stub
    // needs when the function has no machine code yet).
    void load_entry(uint32_t fi) {
        as_.mov_imm(RAX, fi, true);
        relocate(as_.mov_imm_full(RCX, reinterpret_cast<uintptr_t>(ms_.table + fi), true), reloc_entry | fi);
    }
    void sync_out() { as_.store(mem(CTX, off_.fuel), FUEL); }
    void sync_in() {
        as_.load(FUEL, mem(CTX, off_.fuel));
        as_.load(MBASE, mem(CTX, off_.mem_base));
        as_.load(MSIZE, mem(CTX, off_.mem_size));
    }
    void reset_temps() { free_ = temps_; }

    // --- code for operators ---
    void prologue();
    void scan();
    bool emit(const Micro& x);
    void emit_numeric(uint32_t op);
    void binary_alu(Alu op, bool w, bool commutative);
    void binary_mul(bool w);
    void shift(Shift op, bool w);
    void divide(uint32_t op);
    void compare(uint32_t op);
    Cond compare_flags(const Val& a, const Val& b, bool w, Cond cc);
    void float_binary(Sse op, bool dbl);
    void float_compare(uint32_t op, bool dbl);
    void unary(uint32_t op);
    void load(uint32_t op, uint32_t offset);
    void store(uint32_t op, uint32_t offset);
    Reg address(const Val& addr, uint32_t offset, uint32_t size, int32_t& disp);
    void select(const Micro& x);
    void branch_if(int64_t target, bool when_nonzero, uint32_t keep, uint32_t drop);
    void test_value(const Val& c);
    void br_table(const Micro& x);
    void call_local(uint32_t fi);
    void call_generic(const Micro& x, bool tail);
    void tail_call_local(uint32_t fi);
    void do_return(uint32_t n);
    void slot_helper(uint32_t op, uint32_t pops, uint32_t pushes, uint32_t a, uint32_t b);
    void fuel(uint32_t n, bool then_epoch = false);
    void epoch();
    void loop_entries();
    void finish();
};

void FuncGen::scan() {
    std::vector<Micro> ms;
    std::vector<int32_t> nest(size_ + 1, 0);
    std::vector<uint32_t> uses(nlocals_, 0);
    std::vector<std::pair<size_t, uint32_t>> local_at;  // position, local
    quiet_region_.assign(size_ + 1, 0);
    QuietRegions regions{quiet_region_};
    for (size_t pc = 0; pc < size_;) {
        ms.clear();
        size_t n = expand(code_, pc, size_, ms);
        if (n == 0) {
            failed_ = true;
            return;
        }
        if (is_label_[pc]) regions.label();
        for (const Micro& x : ms) {
            regions.op(x, pc);
            if (x.op == OP_FUEL || x.op == OP_FUEL_EPOCH) continue;
            if (x.target >= 0) {
                if (static_cast<size_t>(x.target) >= size_) {
                    failed_ = true;
                    return;
                }
                is_label_[static_cast<size_t>(x.target)] = 1;
                if (static_cast<size_t>(x.target) <= pc) {  // a loop's back-edge
                    is_loop_[static_cast<size_t>(x.target)] = 1;
                    ++nest[static_cast<size_t>(x.target)];
                    --nest[pc + 1];
                }
            }
            if (x.op == OP_LOCAL_GET || x.op == OP_LOCAL_SET || x.op == OP_LOCAL_TEE ||
                (x.op == M_SELECT_K && x.a != ~0u)) {
                if (x.a >= nlocals_) {
                    failed_ = true;
                    return;
                }
                local_at.push_back({pc, x.a});
            }
            if (x.op == OP_BR_TABLE) {
                for (uint32_t e = 0; e <= x.a; ++e) {
                    size_t at = x.b + e * 3;
                    int64_t t = static_cast<int64_t>(at) + static_cast<int32_t>(code_[at]);
                    if (t < 0 || static_cast<size_t>(t) >= size_) {
                        failed_ = true;
                        return;
                    }
                    is_label_[static_cast<size_t>(t)] = 1;
                    if (static_cast<size_t>(t) <= pc) {
                        is_loop_[static_cast<size_t>(t)] = 1;
                        ++nest[static_cast<size_t>(t)];
                        --nest[pc + 1];
                    }
                }
            }
        }
        pc += n;
    }
    has_fuel_ = regions.has_fuel;
    // Weight each use by 8 per enclosing loop; the heaviest locals get registers.
    for (size_t i = 1; i <= size_; ++i) nest[i] += nest[i - 1];
    std::vector<uint64_t> weight(nlocals_, 0);
    for (auto [pc, x] : local_at) weight[x] += uint64_t{1} << (3 * std::min(nest[pc], 6));
    std::vector<uint32_t> order(nlocals_);
    for (uint32_t i = 0; i < nlocals_; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return weight[a] > weight[b]; });
    size_t n = 0;
    for (uint32_t x : order) {
        if (n == std::size(local_pool) || weight[x] < 3) break;
        local_reg_[x] = local_pool[n++];
        reg_locals_.push_back(x);
    }
    temps_ = 0;
    for (Reg r : temp_regs) temps_ |= 1u << r;
    for (size_t i = n; i < std::size(local_pool); ++i) temps_ |= 1u << local_pool[i];
    free_ = temps_;
}

void FuncGen::prologue() {
    if (f_.stack_charge > INT32_MAX) {
        as_.alu_imm(SUB, RSP, 8, true);
        trap_always(TrapCode::CallStackExhausted);
        return;
    }
    emit_entry_checks(as_, off_, 8, charge(),
                      [&](Cond c, TrapCode code) { trap_if(c, code); });
    count_down(UINT32_MAX);
    // Declared locals start at zero.
    uint32_t first = f_.num_params, count = f_.num_locals;
    uint32_t in_memory = 0;
    for (uint32_t x = first; x < first + count; ++x) in_memory += local_reg_[x] == NOREG;
    if (in_memory > 16) {
        as_.lea(RDI, local_mem(first));
        as_.mov_imm(RCX, count);
        as_.alu(XOR, RAX, RAX, false);
        as_.rep_stosq();
    } else if (in_memory) {
        as_.alu(XOR, RAX, RAX, false);
        for (uint32_t x = first; x < first + count; ++x)
            if (local_reg_[x] == NOREG) as_.store(local_mem(x), RAX);
    }
    for (uint32_t x : reg_locals_) {
        if (x < first)
            as_.load(local_reg_[x], local_mem(x));
        else
            as_.alu(XOR, local_reg_[x], local_reg_[x], false);
    }
}

bool FuncGen::compile() {
    code_ = f_.code;
    size_ = f_.code_size;
    nlocals_ = f_.num_params + f_.num_locals;
    local_reg_.assign(nlocals_, NOREG);
    local_refs_.assign(nlocals_, 0);
    checked_end_.assign(nlocals_, 0);
    label_pc_.assign(size_ + 1, -1);
    label_height_.assign(size_ + 1, -1);
    is_label_.assign(size_ + 1, 0);
    is_loop_.assign(size_ + 1, 0);
    scan();
    if (failed_) return false;
    prologue();
    std::vector<Micro> ms;
    for (size_t pc = 0; pc < size_ && !failed_;) {
        if (is_label_[pc]) {
            forget_checks();
            if (reachable_) {
                flush();
                label_height_[pc] = static_cast<int32_t>(stack_.size());
            } else if (label_height_[pc] >= 0) {
                reachable_ = true;
                stack_.assign(static_cast<size_t>(label_height_[pc]), Val{});
                mem_prefix_ = stack_.size();
                std::fill(local_refs_.begin(), local_refs_.end(), 0);
                reset_temps();
            }
            if (reachable_) label_pc_[pc] = static_cast<int32_t>(as_.size());
            // Branches may bring an untested charge.
            fuel_.pending = has_fuel_;
            fuel_.flags_at = SIZE_MAX;
            if (reachable_ && is_loop_[pc]) count_down(static_cast<uint32_t>(pc));
        }
        pc_ = pc;
        ms.clear();
        size_t n = expand(code_, pc, size_, ms);
        if (n == 0) return false;
        for (const Micro& x : ms) {
            if (!reachable_) break;
            if (!emit(x)) return false;
        }
        pc += n;
    }
    if (failed_) return false;
    // Falling off the end cannot happen in validated code (the function's end returns).
    as_.ud2();
    finish();
    return !failed_;
}

// An entry at each loop header that the interpreter can hand a running call over at (one whose first operator
// checks the epoch): entered like the function, but with the frame as the interpreter left it (locals and
// operands in their slots, the call depth below the frame), it counts the frame, loads the register locals
// and joins the loop's code, which charges the header's fuel and checks the epoch.
void FuncGen::loop_entries() {
    if (!ms_.loops) return;
    const WordTable& words = word_table();
    for (size_t p = 0; p < size_; ++p) {
        if (!is_loop_[p] || label_pc_[p] < 0) continue;
        uint32_t op = words.op(code_[p]);
        if (op != OP_FUEL_EPOCH && op != OP_EPOCH) continue;
        ms_.loops->push_back({static_cast<uint32_t>(p), static_cast<uint32_t>(as_.size())});
        as_.alu_imm(SUB, RSP, 8, true);
        as_.alu(CMP, RSP, mem(CTX, off_.native_limit), true);
        trap_if(CC_B, TrapCode::CallStackExhausted);
        as_.alu_imm(SUB, mem(CTX, off_.depth_left), 1, false);
        as_.alu_imm(SUB, mem(CTX, off_.stack_left), charge(), true);
        load_locals(true);
        as_.jmp_to(static_cast<size_t>(label_pc_[p]));
    }
}

void FuncGen::finish() {
    loop_entries();
    // A countdown that ran out: the function is made again by the optimising compiler for its next calls; at
    // a loop header (where every operand is in its slot) this call goes on in the optimised code's entry for
    // that loop when it has one, taking this frame's place as the interpreter's hand-over does.
    for (const Countdown& c : countdowns_) {
        as_.patch_rel(c.at, as_.size());
        if (c.pc != UINT32_MAX) save_locals(true);  // at the entry no local is in a register yet
        as_.mov(ARG0, CTX);
        as_.mov_imm(ARG1, index_);
        as_.mov_imm(ARG2, c.pc);
        call_helper(NativeHelpers::helper_tier_up);
        if (c.pc != UINT32_MAX) {
            as_.test(RAX, RAX, true);
            size_t stay = as_.jcc(CC_E);
            give_frame_back();
            as_.alu_imm(ADD, RSP, 8, true);
            as_.jmp(RAX);
            as_.patch_rel(stay, as_.size());
            load_locals(true);
        }
        as_.jmp_to(c.resume);
    }
    for (const Fixup& f : fixups_) {
        if (label_pc_[f.target] < 0) {
            failed_ = true;
            return;
        }
        if (f.table == SIZE_MAX)
            as_.patch_rel(f.at, static_cast<size_t>(label_pc_[f.target]));
        else
            as_.patch32(f.at, static_cast<uint32_t>(label_pc_[f.target] - static_cast<int64_t>(f.table)));
    }
    for (const Slow& s : epochs_) {
        as_.patch_rel(s.at, as_.size());
        // The callback is host code: it must not run on fuel that has run out.
        if (s.fuel_pending) {
            as_.test(FUEL, FUEL, true);
            trap_if(CC_S, TrapCode::OutOfFuel);
        }
        save_locals(false);
        sync_out();
        as_.mov(ARG0, CTX);
        as_.lea(ARG1, mem(FP, s.stack_top));
        call_helper(NativeHelpers::helper_epoch_reached);
        sync_in();
        as_.test(RAX, RAX, false);
        unwind_if(CC_NE);
        load_locals(false);
        as_.jmp_to(s.resume);
    }
    emit_trap_stubs(as_, off_, traps_, access_sites_, has_fuel_, ms_.sites);
}

// `then_epoch`: the epoch check follows, which tests the fuel as well.
void FuncGen::fuel(uint32_t n, bool then_epoch) {
    charge_fuel(as_, fuel_, FUEL, n, [&](uint32_t large) {
        Reg t = alloc();
        as_.mov_imm(t, large);
        as_.alu(SUB, FUEL, t, true);
        release(t);
    });
    if (!quiet_region_[pc_] && !then_epoch) settle_fuel();
}

void FuncGen::epoch() {
    flush();
    // One compare for the epoch and the fuel: the context's floor is -1 until the store's deadline is reached
    // (then above any fuel), so the slow path runs when either stops the call and tells which.
    as_.alu(CMP, FUEL, mem(CTX, off_.floor), true);
    Slow s;
    s.at = as_.jcc(CC_LE);
    s.resume = as_.size();
    // Where the interpreter's stack pointer stands with this many operands (the top one not yet stored).
    s.stack_top = static_cast<int32_t>(8 * (nlocals_ + stack_.size()));
    s.fuel_pending = has_fuel_;
    epochs_.push_back(s);
    fuel_.pending = false;  // past the check the fuel is not negative
}

bool FuncGen::emit(const Micro& x) {
    uint32_t op = x.op;
    if (fuel_.pending && op != OP_FUEL && op != OP_FUEL_EPOCH && op != OP_EPOCH &&
        (observable(op) || (x.target >= 0 && label_pc_[static_cast<size_t>(x.target)] >= 0)))
        settle_fuel();
    if (is_numeric(op)) {
        emit_numeric(op);
        return !failed_;
    }
    if (is_memory(op)) {
        if (op >= OP_I32_STORE)
            store(op, x.a);
        else
            load(op, x.a);
        return !failed_;
    }
    switch (op) {
        case OP_I64_CONST: case OP_LOCAL_GET: case OP_LOCAL_SET: case OP_LOCAL_TEE: case OP_DROP: case OP_SELECT:
        case M_SELECT_K: case OP_GLOBAL_GET: case OP_GLOBAL_SET: case OP_MEMORY_SIZE: case OP_REF_IS_NULL:
        case OP_FUEL: case OP_EPOCH: case OP_FUEL_EPOCH: case OP_BR_IF: case OP_BR_UNLESS: case OP_BR_IF_UNWIND:
        case M_BR_CMP: break;
        default: forget_checks(); break;  // calls, helpers and the ends of straight-line code
    }
    switch (op) {
        case OP_I64_CONST: push_const(x.imm); break;
        case OP_LOCAL_GET: push_local(x.a); break;
        case OP_LOCAL_SET: {
            Val v = pop();
            detach_local(x.a);
            write_local(x.a, v);
            if (v.kind == Kind::Reg) release(v.reg);
            break;
        }
        case OP_LOCAL_TEE: {
            Val v = pop();
            detach_local(x.a);
            write_local(x.a, v);
            if (v.kind == Kind::Reg && local_reg_[x.a] == NOREG) {
                push_reg(v.reg);
            } else {
                if (v.kind == Kind::Reg) release(v.reg);
                push_local(x.a);
            }
            break;
        }
        case OP_DROP: {
            Val v = pop();
            if (v.kind == Kind::Reg) release(v.reg);
            break;
        }
        case OP_SELECT:
        case M_SELECT_K: select(x); break;
        case OP_GLOBAL_GET: {
            Reg r = alloc();
            load_global_object(as_, off_, r, x.a);
            as_.load(r, mem(r, off_.global_bits));
            push_reg(r);
            break;
        }
        case OP_GLOBAL_SET: {
            Val v = pop();
            Opnd o = operand(v, true, false);
            if (o.kind == Opnd::M) {
                o.reg = o.owned = take(v);
                o.kind = Opnd::R;
            }
            Reg t = alloc();
            load_global_object(as_, off_, t, x.a);
            as_.store(mem(t, off_.global_bits), o.reg);
            release(t);
            release(o.owned);
            break;
        }
        case OP_MEMORY_SIZE: {
            Reg r = alloc();
            // Code for a memory with guard regions reads it from the context: optimised code calling or
            // returning here may have used r15 for its own values.
            if (ms_.sites)
                as_.load(r, mem(CTX, off_.mem_size));
            else
                as_.mov(r, MSIZE);
            as_.shift_imm(SHR, r, 16, true);
            push_reg(r);
            break;
        }
        case OP_REF_IS_NULL: {
            Val v = pop();
            Reg r = take(v);
            as_.test(r, r, true);
            as_.setcc(CC_E, r);
            as_.movzx8(r, r);
            push_reg(r);
            break;
        }
        case OP_UNREACHABLE:
            trap_always(TrapCode::Unreachable);
            reachable_ = false;
            break;
        case OP_FUEL: fuel(x.a); break;
        case OP_EPOCH: epoch(); break;
        case OP_FUEL_EPOCH:
            fuel(x.a, true);
            epoch();
            break;
        case OP_BR:
            flush();
            jump_label(x.target, -1);
            reachable_ = false;
            break;
        case OP_BR_UNWIND:
            flush();
            move_kept(x.b, x.c);
            for (uint32_t i = 0; i < x.c; ++i) stack_.pop_back();
            mem_prefix_ = stack_.size();
            jump_label(x.target, -1);
            reachable_ = false;
            break;
        case OP_BR_IF: branch_if(x.target, true, 0, 0); break;
        case OP_BR_UNLESS: branch_if(x.target, false, 0, 0); break;
        case OP_BR_IF_UNWIND: branch_if(x.target, true, x.b, x.c); break;
        case M_BR_CMP: {
            Val b = pop(), a = pop();
            flush();
            Cond cc = compare_flags(a, b, is_compare64(x.a), compare_cond(x.a));
            jump_label(x.target, cc);
            break;
        }
        case OP_BR_TABLE: br_table(x); break;
        case OP_RETURN: do_return(x.a); break;
        case OP_CALL_LOCAL: call_local(x.a); break;
        case OP_CALL:
            if (x.a >= m_.num_imported_funcs)
                call_local(x.a - m_.num_imported_funcs);
            else
                call_generic(x, false);
            break;
        case OP_CALL_INDIRECT: call_generic(x, false); break;
        case OP_RETURN_CALL:
            if (x.a >= m_.num_imported_funcs)
                tail_call_local(x.a - m_.num_imported_funcs);
            else
                call_generic(x, true);
            break;
        case OP_RETURN_CALL_INDIRECT: call_generic(x, true); break;
        case OP_TABLE_GET: slot_helper(op, 1, 1, x.a, 0); break;
        case OP_TABLE_SET: slot_helper(op, 2, 0, x.a, 0); break;
        case OP_MEMORY_GROW: slot_helper(op, 1, 1, 0, 0); break;
        case OP_MEMORY_INIT: slot_helper(op, 3, 0, x.a, 0); break;
        case OP_DATA_DROP: slot_helper(op, 0, 0, x.a, 0); break;
        case OP_MEMORY_COPY: slot_helper(op, 3, 0, 0, 0); break;
        case OP_MEMORY_FILL: slot_helper(op, 3, 0, 0, 0); break;
        case OP_TABLE_INIT: slot_helper(op, 3, 0, x.a, x.b); break;
        case OP_ELEM_DROP: slot_helper(op, 0, 0, x.a, 0); break;
        case OP_TABLE_COPY: slot_helper(op, 3, 0, x.a, x.b); break;
        case OP_TABLE_GROW: slot_helper(op, 2, 1, x.a, 0); break;
        case OP_TABLE_SIZE: slot_helper(op, 0, 1, x.a, 0); break;
        case OP_TABLE_FILL: slot_helper(op, 3, 0, x.a, 0); break;
        case OP_REF_FUNC: slot_helper(op, 0, 1, x.a, 0); break;
        default: return false;
    }
    return !failed_;
}

void FuncGen::slot_helper(uint32_t op, uint32_t pops, uint32_t pushes, uint32_t a, uint32_t b) {
    auto fn = NativeHelpers::slot_helper(op);
    if (!fn) {
        failed_ = true;
        return;
    }
    flush();
    save_locals(false);
    size_t first = stack_.size() - pops;
    sync_out();
    as_.mov(ARG0, CTX);
    as_.lea(ARG1, slot(first));
    as_.mov_imm(ARG2, a);
    as_.mov_imm(ARG3, b);
    call_helper(NativeHelpers::helper_slot + op);
    sync_in();
    as_.test(RAX, RAX, false);
    unwind_if(CC_NE);
    load_locals(false);
    for (uint32_t i = 0; i < pops; ++i) stack_.pop_back();
    mem_prefix_ = stack_.size();
    for (uint32_t i = 0; i < pushes; ++i) push_mem();
}

// --- numeric ---

void FuncGen::binary_alu(Alu op, bool w, bool commutative) {
    Val b = pop(), a = pop();
    if (commutative && a.kind != Kind::Reg && b.kind == Kind::Reg) std::swap(a, b);
    Reg r = take(a);
    Opnd o = operand(b, w);
    alu(op, r, o, w);
    release(o.owned);
    push_reg(r);
}

void FuncGen::binary_mul(bool w) {
    Val b = pop(), a = pop();
    if (a.kind != Kind::Reg && b.kind == Kind::Reg) std::swap(a, b);
    if (b.kind == Kind::Const && (!w || fits32(b.imm))) {
        Reg r = a.kind == Kind::Reg ? a.reg : alloc();
        Reg src = in_register(a) ? reg_of(a) : r;
        if (!in_register(a)) load_val(r, a);
        as_.imul_imm(r, src, static_cast<int32_t>(static_cast<uint32_t>(b.imm)), w);
        push_reg(r);
        return;
    }
    Reg r = take(a);
    Opnd o = operand(b, w, false);
    if (o.kind == Opnd::M)
        as_.imul(r, o.m, w);
    else
        as_.imul(r, o.reg, w);
    release(o.owned);
    push_reg(r);
}

void FuncGen::shift(Shift op, bool w) {
    if (stack_.back().kind == Kind::Const) {
        Val b = pop(), a = pop();
        Reg r = take(a);
        as_.shift_imm(op, r, static_cast<uint8_t>(b.imm & (w ? 63 : 31)), w);
        push_reg(r);
        return;
    }
    evict(RCX);  // the count goes to cl
    Val b = pop();
    load_val(RCX, b);
    if (b.kind == Kind::Reg) release(b.reg);
    Val a = pop();
    Reg r = take(a);
    as_.shift_cl(op, r, w);
    release(RCX);
    push_reg(r);
}

void FuncGen::divide(uint32_t op) {
    bool w = op >= OP_I64_DIV_S;
    bool rem = op - (w ? OP_I64_DIV_S : OP_I32_DIV_S) >= 2;  // rem_s, rem_u
    evict(RAX);
    evict(RDX);
    Val b = pop(), a = pop();
    bool known = b.kind == Kind::Const;
    uint64_t bv = known ? (w ? b.imm : static_cast<uint32_t>(b.imm)) : 0;
    Reg rb = take(b);
    load_val(RAX, a);
    if (a.kind == Kind::Reg) release(a.reg);
    emit_division(
        as_, op, rb, known, bv, [&](Cond c, TrapCode code) { trap_if(c, code); },
        [&](TrapCode code) { trap_always(code); });
    release(rb);
    if (rem) {
        release(RAX);
        push_reg(RDX);
    } else {
        release(RDX);
        push_reg(RAX);
    }
}

Cond FuncGen::compare_flags(const Val& a, const Val& b, bool w, Cond cc) {
    Opnd ob = operand(b, w);
    if (in_register(a)) {
        alu(CMP, reg_of(a), ob, w);
        if (a.kind == Kind::Reg) release(a.reg);
    } else if (a.kind != Kind::Const && ob.kind != Opnd::M) {
        if (ob.kind == Opnd::I)
            as_.alu_imm(CMP, mem_of(a), ob.imm, w);
        else
            as_.alu(CMP, mem_of(a), ob.reg, w);
    } else {
        Reg r = take(a);
        alu(CMP, r, ob, w);
        release(r);
    }
    release(ob.owned);
    return cc;
}

void FuncGen::compare(uint32_t op) {
    Val b = pop(), a = pop();
    bool w = is_compare64(op);
    // The result register is chosen before the comparison: allocating may move values, which keeps flags
    // intact (plain moves only) but must not happen between the comparison and setcc.
    Reg r = a.kind == Kind::Reg ? a.reg : (b.kind == Kind::Reg ? b.reg : alloc());
    Opnd ob = operand(b, w);
    if (in_register(a)) {
        alu(CMP, reg_of(a), ob, w);
    } else if (a.kind != Kind::Const && ob.kind != Opnd::M) {
        if (ob.kind == Opnd::I)
            as_.alu_imm(CMP, mem_of(a), ob.imm, w);
        else
            as_.alu(CMP, mem_of(a), ob.reg, w);
    } else {
        Reg t = alloc();
        load_val(t, a);
        alu(CMP, t, ob, w);
        release(t);
    }
    as_.setcc(compare_cond(op), r);
    as_.movzx8(r, r);
    if (a.kind == Kind::Reg && a.reg != r) release(a.reg);
    if (ob.owned != r) release(ob.owned);
    push_reg(r);
}

void FuncGen::float_binary(Sse op, bool dbl) {
    Val b = pop(), a = pop();
    Reg ra = take(a);
    Reg rb = take(b);
    as_.movq_to_xmm(XMM0, ra, dbl);
    as_.movq_to_xmm(XMM1, rb, dbl);
    as_.sse(op, XMM0, XMM1, dbl);
    as_.movq_from_xmm(ra, XMM0, dbl);
    release(rb);
    push_reg(ra);
}

void FuncGen::float_compare(uint32_t op, bool dbl) {
    Val b = pop(), a = pop();
    Reg ra = take(a);
    Reg rb = take(b);
    as_.movq_to_xmm(XMM0, ra, dbl);
    as_.movq_to_xmm(XMM1, rb, dbl);
    emit_float_compare(as_, op, dbl, ra, rb);
    release(rb);
    push_reg(ra);
}

void FuncGen::unary(uint32_t op) {
    Val a = pop();
    Reg r = take(a);
    Reg t = NOREG;
    if (!emit_unary(as_, op, r, [&] { return t = alloc(); })) failed_ = true;
    if (t != NOREG) release(t);
    push_reg(r);
}

void FuncGen::emit_numeric(uint32_t op) {
    switch (op) {
        case OP_I32_ADD: binary_alu(ADD, false, true); return;
        case OP_I32_SUB: binary_alu(SUB, false, false); return;
        case OP_I32_AND: binary_alu(AND, false, true); return;
        case OP_I32_OR: binary_alu(OR, false, true); return;
        case OP_I32_XOR: binary_alu(XOR, false, true); return;
        case OP_I64_ADD: binary_alu(ADD, true, true); return;
        case OP_I64_SUB: binary_alu(SUB, true, false); return;
        case OP_I64_AND: binary_alu(AND, true, true); return;
        case OP_I64_OR: binary_alu(OR, true, true); return;
        case OP_I64_XOR: binary_alu(XOR, true, true); return;
        case OP_I32_MUL: binary_mul(false); return;
        case OP_I64_MUL: binary_mul(true); return;
        case OP_I32_SHL: shift(SHL, false); return;
        case OP_I32_SHR_S: shift(SAR, false); return;
        case OP_I32_SHR_U: shift(SHR, false); return;
        case OP_I32_ROTL: shift(ROL, false); return;
        case OP_I32_ROTR: shift(ROR, false); return;
        case OP_I64_SHL: shift(SHL, true); return;
        case OP_I64_SHR_S: shift(SAR, true); return;
        case OP_I64_SHR_U: shift(SHR, true); return;
        case OP_I64_ROTL: shift(ROL, true); return;
        case OP_I64_ROTR: shift(ROR, true); return;
        case OP_I32_DIV_S: case OP_I32_DIV_U: case OP_I32_REM_S: case OP_I32_REM_U:
        case OP_I64_DIV_S: case OP_I64_DIV_U: case OP_I64_REM_S: case OP_I64_REM_U: divide(op); return;
        case OP_F32_ADD: float_binary(SSE_ADD, false); return;
        case OP_F32_SUB: float_binary(SSE_SUB, false); return;
        case OP_F32_MUL: float_binary(SSE_MUL, false); return;
        case OP_F32_DIV: float_binary(SSE_DIV, false); return;
        case OP_F64_ADD: float_binary(SSE_ADD, true); return;
        case OP_F64_SUB: float_binary(SSE_SUB, true); return;
        case OP_F64_MUL: float_binary(SSE_MUL, true); return;
        case OP_F64_DIV: float_binary(SSE_DIV, true); return;
        case OP_F32_COPYSIGN:
        case OP_F64_COPYSIGN: {
            bool dbl = op == OP_F64_COPYSIGN;
            Val b = pop(), a = pop();
            Reg ra = take(a), rb = take(b);
            emit_copysign(as_, dbl, ra, rb);
            release(rb);
            push_reg(ra);
            return;
        }
        default: break;
    }
    if ((op >= OP_I32_EQ && op <= OP_I32_GE_U) || (op >= OP_I64_EQ && op <= OP_I64_GE_U)) {
        compare(op);
        return;
    }
    if (op >= OP_F32_EQ && op <= OP_F32_GE) {
        float_compare(op, false);
        return;
    }
    if (op >= OP_F64_EQ && op <= OP_F64_GE) {
        float_compare(op, true);
        return;
    }
    if (auto fn = NativeHelpers::slot_helper(op)) {
        (void)fn;
        bool two = op == OP_F32_MIN || op == OP_F32_MAX || op == OP_F64_MIN || op == OP_F64_MAX;
        slot_helper(op, two ? 2 : 1, 1, 0, 0);
        return;
    }
    unary(op);
}

// --- memory ---

// Checks addr + offset + size against the memory's size and gives the register that holds the address (a
// temporary) with `disp` the displacement to use from r14 + it.
Reg FuncGen::address(const Val& addr, uint32_t offset, uint32_t size, int32_t& disp) {
    Reg r;
    if (addr.kind == Kind::Reg) {
        r = addr.reg;
    } else {
        r = alloc();
        if (addr.kind == Kind::Const)
            as_.mov_imm(r, static_cast<uint32_t>(addr.imm));
        else if (in_register(addr))
            as_.mov(r, reg_of(addr), false);  // 32-bit move: the address is zero-extended
        else
            as_.load(r, mem_of(addr), false);
    }
    uint64_t end = uint64_t{offset} + size;
    if (ms_.sites) {
        // The guard regions cover any 32-bit address plus any offset plus the access: no check.
        if (end <= INT32_MAX) {
            disp = static_cast<int32_t>(offset);
        } else {
            Reg t = alloc();
            as_.mov_imm(t, offset);
            as_.alu(ADD, r, t, true);
            release(t);
            disp = 0;
        }
        return r;
    }
    if (addr.kind == Kind::Local && end <= checked_end_[addr.local]) {
        disp = static_cast<int32_t>(offset);
        return r;
    }
    Reg t = alloc();
    if (end <= INT32_MAX) {
        if (addr.kind == Kind::Local) {
            if (checked_end_[addr.local] == 0) checked_.push_back(addr.local);
            checked_end_[addr.local] = std::max(checked_end_[addr.local], end);
        }
        as_.lea(t, mem(r, static_cast<int32_t>(end)));
        disp = static_cast<int32_t>(offset);
    } else {
        as_.mov_imm(t, offset);
        as_.alu(ADD, r, t, true);
        as_.lea(t, mem(r, static_cast<int32_t>(size)));
        disp = 0;
    }
    as_.alu(CMP, t, MSIZE, true);
    trap_if(CC_A, TrapCode::MemoryOutOfBounds);
    release(t);
    return r;
}

void FuncGen::load(uint32_t op, uint32_t offset) {
    Val addr = pop();
    int32_t disp = 0;
    Reg r = address(addr, offset, load_size(op), disp);
    Mem m{MBASE, r, 1, disp};
    if (ms_.sites) access_sites_.push_back(as_.size());
    if (!emit_load(as_, op, r, m)) failed_ = true;
    push_reg(r);
}

void FuncGen::store(uint32_t op, uint32_t offset) {
    uint32_t size = store_size(op);
    Val v = pop();
    Val addr = pop();
    Reg rv = NOREG;
    bool imm = v.kind == Kind::Const && size >= 4 && (size == 4 || fits32(v.imm));
    if (!imm) rv = in_register(v) ? reg_of(v) : take(v);
    int32_t disp = 0;
    Reg r = address(addr, offset, size, disp);
    Mem m{MBASE, r, 1, disp};
    if (ms_.sites) access_sites_.push_back(as_.size());
    if (imm)
        as_.store_imm(m, static_cast<int32_t>(static_cast<uint32_t>(v.imm)), size == 8);
    else
        emit_store(as_, size, m, rv);
    release(r);
    if (v.kind == Kind::Reg || (!imm && !in_register(v))) release(rv);
}

// --- parametric ---

void FuncGen::test_value(const Val& c) {
    if (in_register(c)) {
        as_.test(reg_of(c), reg_of(c), false);
    } else {
        as_.alu_imm(CMP, mem_of(c), 0, false);
    }
}

void FuncGen::select(const Micro& x) {
    Val c = pop();
    Val b, a;
    if (x.op == M_SELECT_K) {
        b = Val{Kind::Const, NOREG, 0, x.imm};
        a = x.a == ~0u ? pop() : Val{Kind::Local, NOREG, x.a, 0};
    } else {
        b = pop();
        a = pop();
    }
    if (c.kind == Kind::Const) {
        const Val& keep = static_cast<uint32_t>(c.imm) ? a : b;
        const Val& other = static_cast<uint32_t>(c.imm) ? b : a;
        if (other.kind == Kind::Reg) release(other.reg);
        Reg r = take(keep);
        push_reg(r);
        return;
    }
    Reg ra = take(a);
    Opnd ob = operand(b, true, false);
    Reg rc = NOREG;
    if (c.kind == Kind::Reg) rc = c.reg;
    if (rc != NOREG)
        as_.test(rc, rc, false);
    else
        test_value(c);
    if (ob.kind == Opnd::M)
        as_.cmov(CC_E, ra, ob.m, true);
    else
        as_.cmov(CC_E, ra, ob.reg, true);
    release(ob.owned);
    release(rc);
    push_reg(ra);
}

// --- control ---

void FuncGen::branch_if(int64_t target, bool when_nonzero, uint32_t keep, uint32_t drop) {
    Val c = pop();
    flush();
    if (c.kind == Kind::Const) {
        bool taken = (static_cast<uint32_t>(c.imm) != 0) == when_nonzero;
        if (!taken) return;
        move_kept(keep, drop);
        size_t h = stack_.size();
        stack_.resize(h - drop);
        jump_label(target, -1);
        stack_.resize(h);
        return;
    }
    test_value(c);
    if (c.kind == Kind::Reg) release(c.reg);
    if (!drop) {
        jump_label(target, when_nonzero ? CC_NE : CC_E);
        return;
    }
    size_t skip = as_.jcc(when_nonzero ? CC_E : CC_NE);
    move_kept(keep, drop);
    size_t h = stack_.size();
    stack_.resize(h - drop);
    jump_label(target, -1);
    stack_.resize(h);
    as_.patch_rel(skip, as_.size());
}

void FuncGen::br_table(const Micro& x) {
    Val idx = pop();
    Reg r = take(idx);
    flush();
    uint32_t n = x.a;
    as_.alu_imm(CMP, r, static_cast<int32_t>(n), false);
    size_t in_range = as_.jcc(CC_B);
    as_.mov_imm(r, n);
    as_.patch_rel(in_range, as_.size());
    Reg t = alloc();
    size_t lea_at = as_.lea_rip(t);
    as_.movsx32(r, Mem{t, r, 4, 0});
    as_.alu(ADD, r, t, true);
    as_.jmp(r);
    release(t);
    release(r);
    as_.align(4);
    size_t table = as_.size();
    as_.patch_rel(lea_at, table);
    for (uint32_t e = 0; e <= n; ++e) as_.u32(0);
    size_t h = stack_.size();
    for (uint32_t e = 0; e <= n; ++e) {
        size_t at = x.b + e * 3;
        size_t tgt = static_cast<size_t>(static_cast<int64_t>(at) + static_cast<int32_t>(code_[at]));
        uint32_t keep = code_[at + 1], drop = code_[at + 2];
        size_t entry = table + 4 * e;
        if (!drop) {
            label_height_[tgt] = static_cast<int32_t>(h);
            if (label_pc_[tgt] >= 0)
                as_.patch32(entry, static_cast<uint32_t>(label_pc_[tgt] - static_cast<int64_t>(table)));
            else
                fixups_.push_back({entry, tgt, table});
        } else {
            as_.patch32(entry, static_cast<uint32_t>(as_.size() - table));
            move_kept(keep, drop);
            stack_.resize(h - drop);
            jump_label(static_cast<int64_t>(tgt), -1);
            stack_.resize(h);
        }
    }
    reachable_ = false;
}

void FuncGen::do_return(uint32_t n) {
    if (n == 1) {
        Val v = pop();
        load_val(RAX, v);
    } else {
        flush();
        size_t h = stack_.size();
        if (n) {
            Reg t = alloc();
            for (uint32_t i = 0; i < n; ++i) {
                as_.load(t, slot(h - n + i));
                as_.store(local_mem(i), t);
            }
            release(t);
        }
    }
    epilogue();
    reachable_ = false;
}

void FuncGen::call_local(uint32_t fi) {
    if (fi >= m_.funcs.size()) {
        failed_ = true;
        return;
    }
    const CompiledFunc& callee = m_.funcs[fi];
    flush();
    save_locals(true);
    size_t h = stack_.size();
    int32_t base = slot_disp(h - callee.num_params);
    as_.alu_imm(ADD, FP, base, true);
    if (fi == index_ && !ms_.heat) {  // while counting, through the table: it may hold optimised code
        ms_.self_calls.push_back(as_.call_rel());
    } else {
        if (ms_.callees) ms_.callees->push_back(fi);
        load_entry(fi);
        as_.call(mem(RCX, 0));
    }
    as_.alu_imm(SUB, FP, base, true);
    load_locals(true);
    for (uint32_t i = 0; i < callee.num_params; ++i) stack_.pop_back();
    mem_prefix_ = stack_.size();
    if (callee.num_results == 1) {
        push_reg(claim(RAX));
    } else {
        for (uint32_t i = 0; i < callee.num_results; ++i) push_mem();
    }
}

void FuncGen::tail_call_local(uint32_t fi) {
    if (fi >= m_.funcs.size()) {
        failed_ = true;
        return;
    }
    const CompiledFunc& callee = m_.funcs[fi];
    flush();
    size_t h = stack_.size();
    Reg t = alloc();
    for (uint32_t i = 0; i < callee.num_params; ++i) {
        as_.load(t, slot(h - callee.num_params + i));
        as_.store(local_mem(i), t);
    }
    release(t);
    give_frame_back();
    as_.alu_imm(ADD, RSP, 8, true);
    if (fi == index_ && !ms_.heat) {
        ms_.self_calls.push_back(as_.jmp());
    } else {
        if (ms_.callees) ms_.callees->push_back(fi);
        load_entry(fi);
        as_.jmp(mem(RCX, 0));
    }
    reachable_ = false;
}

// Calls through a function reference (an import, a table element): the callee may be a host function, a
// function of another instance, or one of this instance, which is called directly.
void FuncGen::call_generic(const Micro& x, bool tail) {
    bool indirect = x.op == OP_CALL_INDIRECT || x.op == OP_RETURN_CALL_INDIRECT;
    const FuncType& type = indirect ? m_.types[x.a] : m_.types[m_.func_types[x.a]];
    uint32_t np = static_cast<uint32_t>(type.params.size());
    uint32_t nr = static_cast<uint32_t>(type.results.size());
    Val idx;
    if (indirect) idx = pop();
    flush();
    if (!tail) save_locals(true);
    size_t h = stack_.size();
    int32_t args = slot_disp(h - np);
    size_t done_jumps[2] = {SIZE_MAX, SIZE_MAX};
    size_t generic_at = SIZE_MAX;
    if (indirect) {
        // A function of this instance of the expected type is called as a direct call is; the helper traps
        // for the other elements or gives the function for `call_function` to call.
        load_val(RAX, idx, false);
        as_.mov(RAX, RAX, false);
        if (idx.kind == Kind::Reg) release(idx.reg);
        size_t type_imm, entries_imm;
        std::vector<size_t> slow =
            emit_indirect_check(as_, off_, x.b, m_.type_ids[x.a], ms_.table, type_imm, entries_imm);
        relocate(type_imm, reloc_type_id | x.a);
        relocate(entries_imm, reloc_entry);
        if (tail) {
            for (uint32_t i = 0; i < np; ++i) {
                as_.load(R11, slot(h - np + i));
                as_.store(local_mem(i), R11);
            }
            give_frame_back();
            as_.alu_imm(ADD, RSP, 8, true);
            as_.jmp(Mem{RCX, RAX, 8, 0});
        } else {
            as_.alu_imm(ADD, FP, args, true);
            as_.call(Mem{RCX, RAX, 8, 0});
            as_.alu_imm(SUB, FP, args, true);
            if (nr == 1) as_.store(mem(FP, args), RAX);
            done_jumps[0] = as_.jmp();
        }
        for (size_t at : slow) as_.patch_rel(at, as_.size());
        as_.mov(ARG3, RAX, false);
        as_.mov(ARG0, CTX);
        as_.mov_imm(ARG1, x.b);
        relocate(as_.mov_imm_full(ARG2, m_.type_ids[x.a], false), reloc_type_id | x.a);
        call_helper(NativeHelpers::helper_resolve_indirect);
        as_.test(RAX, RAX, false);
        unwind_if(CC_NE);
        generic_at = as_.size();
        as_.load(ARG1, mem(CTX, off_.callee));
    } else {
        as_.load(ARG1, mem(CTX, off_.funcs));
        as_.load(ARG1, mem(ARG1, static_cast<int32_t>(8 * x.a)));
    }
    (void)generic_at;
    // The runtime makes the call (host function, other instance); results land at the arguments, or at the
    // frame's start for a tail call.
    sync_out();
    as_.mov(ARG0, CTX);
    as_.lea(ARG2, mem(FP, args));
    if (tail) {
        // The frame's native bytes go back before the callee runs (its depth, for a guest callee, in the
        // runtime), as the interpreter's tail calls give them back; taken again for the epilogue.
        as_.mov(ARG3, FP);
        as_.alu_imm(ADD, mem(CTX, off_.stack_left), charge(), true);
    } else {
        as_.alu(XOR, ARG3, ARG3, false);
    }
    call_helper(NativeHelpers::helper_call_function);
    sync_in();
    as_.test(RAX, RAX, false);
    unwind_if(CC_NE);
    if (tail) {
        as_.alu_imm(SUB, mem(CTX, off_.stack_left), charge(), true);
        if (nr == 1) as_.load(RAX, local_mem(0));
        epilogue();
        reachable_ = false;
        return;
    }
    for (size_t j : done_jumps)
        if (j != SIZE_MAX) as_.patch_rel(j, as_.size());
    load_locals(true);
    for (uint32_t i = 0; i < np; ++i) stack_.pop_back();
    mem_prefix_ = stack_.size();
    for (uint32_t i = 0; i < nr; ++i) push_mem();
}

}  // namespace

bool native_available() { return native_os::supported(); }

size_t expand_operator(const uint32_t* code, size_t pc, size_t end, std::vector<Micro>& out) {
    return expand(code, pc, end, out);
}
bool operator_observable(uint32_t op) { return observable(op); }
bool operator_is_numeric(uint32_t op) { return is_numeric(op); }
bool operator_is_memory(uint32_t op) { return is_memory(op); }
bool trap_tests_fuel_first(TrapCode code) { return fuel_first(code); }
uint32_t operator_of_word(uint32_t word) { return word_table().op(word); }

bool compile_function(const CompiledModule& m, uint32_t index, const std::atomic<const void*>* table,
                      std::vector<uint8_t>& out, std::vector<uint32_t>* callees,
                      std::vector<std::pair<uint32_t, uint32_t>>* loops,
                      std::vector<std::pair<uint32_t, uint32_t>>* sites, std::vector<Reloc>* relocs,
                      bool optimize, std::atomic<int32_t>* heat, std::vector<uint32_t>* words) {
    if (index >= m.funcs.size()) return false;
    if (relocs) relocs->clear();  // optimised code is never relocated: it is not kept
    if (words) words->clear();
    if (optimize && words && compile_optimized(m, index, table, out, callees, loops, sites, *words))
        return true;
    if (loops) loops->clear();
    if (sites) sites->clear();
    ModuleState ms{m, table, {}, {}, {}, callees, loops, sites, relocs, heat};
    ms.as.code.reserve(size_t{m.funcs[index].code_size} * 16 + 256);
    FuncGen g(ms, index);
    if (!g.compile()) return false;
    for (size_t at : ms.self_calls) ms.as.patch_rel(at, 0);
    out = std::move(ms.as.code);
    return true;
}

Result<void> compile_native(CompiledModule& m) {
    if (!native_available()) return fail("machine code is not supported on this system");
    try {
        m.native = std::make_shared<NativeModule>(m.funcs.size(), m.config, false);
        // Instances whose memory has guard regions run code made for them (see Store::new_memory).
        if (m.config.guard_regions && native_os::guard_regions_supported() && take_guard_faults())
            m.native_guarded = std::make_shared<NativeModule>(m.funcs.size(), m.config, true);
    } catch (const std::bad_alloc&) {
        return fail("out of memory for machine code");
    }
    return {};
}

}  // namespace wasm::detail
