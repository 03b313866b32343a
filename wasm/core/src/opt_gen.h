// The optimising compiler's shared parts: the register form (`Ins`, `Arg`, `Label`) and the one class that
// makes a function, `OptGen`, whose members live in the files of their step (see opt_compile.cpp):
// opt_translate.cpp, opt_loops.cpp, opt_allocate.cpp and opt_emit.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal.h"
#include "native.h"
#include "x64_asm.h"
#include "x64_emit.h"
#include "x64_expand.h"

namespace wasm::detail::opt {

using namespace x64;

constexpr Reg FP = RBX, FUEL = R12, CTX = R13, MBASE = R14, MSIZE = R15;
constexpr Reg ARG0 = host.args[0], ARG1 = host.args[1], ARG2 = host.args[2], ARG3 = host.args[3];
// Scratch registers, never allocated: SA takes results on their way to a slot, SB operands on their way in.
constexpr Reg SA = RAX, SB = R11;
// Allocated registers, in the order they are handed out. Division clobbers rdx, a shift by a variable count
// rcx: ranges across those get other registers. Code for a memory with guard regions never compares with the
// memory's size, so r15 is one more (no code for such a memory reads the size from r15: other code finds it
// in the context, so r15 need not be set again before calls and returns).
constexpr Reg pool[] = {RSI, RDI, R8, R9, R10, RBP, RCX, RDX, R15};

// Operators of the register form beyond the WebAssembly numbers kept for numeric and memory operators.
enum : uint32_t {
    I_NOP = 0x800,
    I_MOV,          // dst = a
    I_GLOBAL_GET,   // dst = global x
    I_GLOBAL_SET,   // global x = a
    I_MEMORY_SIZE,  // dst = memory 0's size in pages
    I_REF_IS_NULL,  // dst = a == 0
    I_SELECT,       // dst = c ? a : b
    I_SELECT_CMP,   // dst = (a <y> b) ? c : list[0]
    I_LEA,          // dst = (a + (b << x) + y) mod 2^32
    I_FUEL,         // charge x; y: 1 the region runs nothing observable, 2 an epoch check follows
    I_EPOCH,    // the epoch check, the interpreter's stack top at slot y (w: in an inlined callee's entry,
                // whose native stack charge is z)
    I_LABEL,    // label x
    I_JMP,      // to label x
    I_BRIF,     // to label x when a is nonzero (y = 1) or zero (y = 0)
    I_BRCMP,    // to label x when a <y> b (y & negated: when it does not hold)
    I_BRTEST,   // to label x when the i32 a & b is nonzero (y = 1) or zero (y = 0)
    I_BRTABLE,  // to label list[min(a - w, nlist - 1)] (mod 2^32); z: the largest value a can hold
    I_RET,      // return list
    I_CALL,     // call defined function x, its z arguments from operand slot y: list = arguments, results
    I_CALL_GENERIC,  // call import x (w = ~0u) or through table w with type x and index a; as I_CALL
                     // otherwise
    I_TAIL_CALL,     // return_call defined function x with list (z arguments)
    I_HELPER,        // the runtime's helper for operator x on list (from operand slot y), immediates z and w
    I_TRAP,          // trap with status x (0: fell off the end)
    I_FRAME_CHECK,   // an inlined call's checks: the call depth, the native stack charge z, and the value stack
                     // up to y bytes from the frame
};
constexpr uint32_t negated = 0x10000;

struct Arg {
    int32_t v = -1;  // a virtual register, or -1 for the constant k
    uint64_t k = 0;
    bool is_const() const { return v < 0; }
};
inline Arg konst(uint64_t k) {
    return Arg{-1, k};
}
inline Arg vr(int32_t v) {
    return Arg{v, 0};
}

struct Ins {
    Ins() = default;
    Ins(uint32_t o, int32_t d = -1, Arg x = {}, Arg y = {}, Arg z = {}) : op(o), dst(d), a(x), b(y), c(z) {}
    uint32_t op = I_NOP;
    int32_t dst = -1;
    Arg a, b, c;
    uint32_t x = 0, y = 0, z = 0, w = 0;
    uint32_t list = 0, nlist = 0;
    bool settle = false;  // test the fuel first: a charge that ran out must trap before this runs
};

struct Label {
    explicit Label(int64_t pc = -1) : wasm_pc(pc) {}
    int64_t wasm_pc = -1;  // -1: made by the translation (the far side of a branch's edge)
    int32_t height = -1;   // operands at the label (all in `S` registers)
    int32_t ir = -1;       // where it stands in the register form
    int32_t at = -1;       // its machine code offset
    // Where branches from before a loop at the same position arrive (see `hoist_globals`).
    bool preheader = false;
};

inline bool is_int_compare(uint32_t op) {
    return (op >= OP_I32_EQ && op <= OP_I32_GE_U) || (op >= OP_I64_EQ && op <= OP_I64_GE_U);
}
inline bool is_unary(uint32_t op) {
    return op == OP_I32_EQZ || op == OP_I64_EQZ || (op >= OP_I32_CLZ && op <= OP_I32_POPCNT) ||
           (op >= OP_I64_CLZ && op <= OP_I64_POPCNT) || (op >= OP_F32_ABS && op <= OP_F32_SQRT) ||
           (op >= OP_F64_ABS && op <= OP_F64_SQRT) || op >= OP_I32_WRAP_I64;
}
inline bool is_64bit_result(uint32_t op) {
    switch (op) {
        case OP_I64_CLZ:
        case OP_I64_CTZ:
        case OP_I64_ADD:
        case OP_I64_SUB:
        case OP_I64_MUL:
        case OP_I64_AND:
        case OP_I64_OR:
        case OP_I64_XOR:
        case OP_I64_SHL:
        case OP_I64_SHR_S:
        case OP_I64_SHR_U:
        case OP_I64_ROTL:
        case OP_I64_ROTR:
            return true;
        default:
            return false;
    }
}
inline bool fits32(uint64_t v) {
    return static_cast<int64_t>(v) == static_cast<int32_t>(v);
}

// The low bits of `v` as a `From`, sign-extended to a `To` and kept as its unsigned bits.
template <class To, class From>
uint64_t sign_extend(uint64_t v) {
    return static_cast<std::make_unsigned_t<To>>(static_cast<To>(static_cast<From>(v)));
}

// Integer arithmetic on constants, exactly as the interpreter computes it; false when it must run (a trap).
inline bool fold(uint32_t op, uint64_t av, uint64_t bv, uint64_t& r) {
    switch (op) {
#define FOLD32(name, expr)                                                     \
    case OP_##name: {                                                          \
        uint32_t a = static_cast<uint32_t>(av), b = static_cast<uint32_t>(bv); \
        r = static_cast<uint32_t>(expr);                                       \
        return true;                                                           \
    }
#define FOLD64(name, expr)               \
    case OP_##name: {                    \
        uint64_t a = av, b = bv;         \
        r = static_cast<uint64_t>(expr); \
        return true;                     \
    }
        WASM_FUSABLE_I32(FOLD32)
        WASM_FUSABLE_I64(FOLD64)
#undef FOLD32
#undef FOLD64
        case OP_I32_EQZ:
            r = static_cast<uint32_t>(av) == 0;
            return true;
        case OP_I64_EQZ:
            r = av == 0;
            return true;
        case OP_I32_WRAP_I64:
            r = static_cast<uint32_t>(av);
            return true;
#define FOLD_EXTEND(name, to, from)    \
    case OP_##name:                    \
        r = sign_extend<to, from>(av); \
        return true;
        FOLD_EXTEND(I64_EXTEND_I32_S, int64_t, int32_t)
        FOLD_EXTEND(I64_EXTEND32_S, int64_t, int32_t)
        FOLD_EXTEND(I32_EXTEND8_S, int32_t, int8_t)
        FOLD_EXTEND(I32_EXTEND16_S, int32_t, int16_t)
        FOLD_EXTEND(I64_EXTEND8_S, int64_t, int8_t)
        FOLD_EXTEND(I64_EXTEND16_S, int64_t, int16_t)
#undef FOLD_EXTEND
        default:
            return false;
    }
}

using Offsets = ContextOffsets;

// The most entries a jump table is given ahead of its targets to take a subtraction from its selector.
constexpr uint32_t max_table_bias = 255;

// Bits of the liveness sets (one per local or `S` register) above which a function is left to the baseline.
constexpr uint64_t max_liveness_bits = uint64_t{1} << 26;

class OptGen {
  public:
    OptGen(const CompiledModule& m, uint32_t index, const std::atomic<const void*>* table,
           std::vector<uint32_t>* callees, std::vector<std::pair<uint32_t, uint32_t>>* loops,
           std::vector<std::pair<uint32_t, uint32_t>>* sites, std::vector<uint32_t>* words)
        : m_(m),
          f_(m.funcs[index]),
          index_(index),
          table_(table),
          callees_(callees),
          loops_(loops),
          sites_(sites),
          words_(words) {}

    bool run(std::vector<uint8_t>& out);

  private:
    const CompiledModule& m_;
    const CompiledFunc& f_;
    uint32_t index_;
    const std::atomic<const void*>* table_;
    std::vector<uint32_t>* callees_;
    std::vector<std::pair<uint32_t, uint32_t>>* loops_;
    std::vector<std::pair<uint32_t, uint32_t>>* sites_;
    std::vector<uint32_t>* words_;  // jump tables' entries, which placing makes absolute
    Offsets off_;

    const uint32_t* code_ = nullptr;
    size_t size_ = 0;
    uint32_t nlocals_ = 0;

    // --- the register form ---
    std::vector<Ins> ir_;
    std::vector<Arg> lists_;
    std::vector<Label> labels_;
    std::vector<int32_t> label_of_pc_;
    std::vector<uint8_t> quiet_;  // per FUEL operator's position: its region runs nothing observable
    bool has_fuel_ = false;
    int32_t nvregs_ = 0;
    std::vector<int32_t> var_of_;  // per virtual register: its index among locals and `S` registers, or -1
    std::vector<int32_t> s_regs_;  // the `S` register of each operand position, or -1
    int32_t nvars_ = 0;

    // --- translation state ---
    std::vector<Arg> stack_;
    std::vector<uint32_t> refs_;  // stack entries that read each local
    std::vector<uint8_t> known_;  // a local known to hold a constant here
    std::vector<uint64_t> known_value_;
    std::vector<uint32_t> noted_;  // the locals with a known constant or bound here, forgotten at the next label
    std::vector<uint32_t> bound_;  // per local: the largest value its i32 is known to hold here
    std::vector<int32_t> def_at_;  // per temporary: the instruction that computes it
    int64_t last_var_write_ = -1;  // the last instruction that wrote a local or `S` register
    bool reachable_ = true;
    bool settle_next_ = false;

    int32_t new_temp() {
        var_of_.push_back(-1);
        def_at_.push_back(-1);
        callee_local_.push_back(0);
        return nvregs_++;
    }
    int32_t s_reg(size_t i) {
        if (s_regs_.size() <= i) s_regs_.resize(i + 1, -1);
        if (s_regs_[i] < 0) {
            s_regs_[i] = nvregs_++;
            var_of_.push_back(nvars_++);
            def_at_.push_back(-1);
            callee_local_.push_back(0);
        }
        return s_regs_[i];
    }
    bool is_temp(int32_t v) const {
        return v >= 0 && var_of_[static_cast<size_t>(v)] < 0 && !callee_local_[static_cast<size_t>(v)];
    }
    bool is_local(int32_t v) const { return v >= 0 && static_cast<uint32_t>(v) < nlocals_; }

    size_t add(Ins i) {
        if (settle_next_) {
            i.settle = true;
            settle_next_ = false;
        }
        if (i.dst >= 0) {
            if (is_temp(i.dst))
                def_at_[static_cast<size_t>(i.dst)] = static_cast<int32_t>(ir_.size());
            else
                last_var_write_ = static_cast<int64_t>(ir_.size());
        }
        ir_.push_back(i);
        return ir_.size() - 1;
    }
    // Drops instruction i, which the translation has just made part of another; its fuel test moves on.
    void kill(size_t i) {
        if (ir_[i].settle) settle_next_ = true;
        ir_[i] = Ins{};
    }
    // The temporary `v` was computed by the last instruction, whose operands still hold the same values.
    bool just_made(const Arg& a) const {
        if (!is_temp(a.v)) return false;
        int32_t d = def_at_[static_cast<size_t>(a.v)];
        return d >= 0 && static_cast<size_t>(d) + 1 == ir_.size() && d > last_var_write_;
    }

    void compare_upper_half(uint32_t cmp, Arg& a, Arg& b);

    void index_address(Ins& l);

    bool below_2_32(const Arg& a) const;

    uint32_t largest(const Arg& a) const;

    void push(Arg a) {
        if (is_local(a.v)) ++refs_[static_cast<size_t>(a.v)];
        stack_.push_back(a);
    }
    Arg pop() {
        Arg a = stack_.back();
        stack_.pop_back();
        if (is_local(a.v)) --refs_[static_cast<size_t>(a.v)];
        return a;
    }
    void push_local(uint32_t x);
    void forget_known();
    void detach(uint32_t x);
    void set_local(uint32_t x, Arg v);

    int32_t label_at(int64_t pc);
    int32_t new_label() {
        labels_.push_back(Label());
        return static_cast<int32_t>(labels_.size() - 1);
    }
    void place(int32_t l) {
        labels_[static_cast<size_t>(l)].ir = static_cast<int32_t>(ir_.size());
        Ins i{I_LABEL};
        i.x = static_cast<uint32_t>(l);
        add(i);
    }
    bool edge(int32_t l, uint32_t keep, uint32_t drop, std::vector<std::pair<int32_t, Arg>>& moves);
    void emit_moves(const std::vector<std::pair<int32_t, Arg>>& moves);
    bool jump(int64_t target, uint32_t keep, uint32_t drop);
    bool branch(Ins br, int64_t target, uint32_t keep, uint32_t drop);
    bool branch_on(Arg c, bool when_nonzero, int64_t target, uint32_t keep, uint32_t drop);

    void at_label(size_t pc);

    bool failed_ = false;
    size_t pc_of_micro_ = 0;

    // Inlining: a call of a small function whose code runs straight through (no branch, call or loop) is
    // replaced by that code, its locals renamed. The call's own checks stay (call depth, value stack, and the
    // callee's fuel charge and epoch check), so that it traps and charges exactly as the call would.
    std::vector<int8_t> inlinable_;  // per defined function: -1 not looked at, 0 no, 1 yes
    std::vector<uint8_t>
        callee_local_;  // per virtual register: an inlined callee's local (written more than once)
    bool inlining_ = false;
    const CompiledFunc* inline_ = nullptr;
    std::vector<Arg> callee_locals_;  // each local of the inlined callee: a constant or its register
    size_t inline_base_ = 0;          // the operand stack's height below the callee's operands
    uint32_t inline_frame_ = 0;       // the callee's frame's first slot, from the caller's frame
    bool inline_quiet_ = false;       // the callee's only region runs nothing observable
    uint32_t inlined_words_ = 0;      // code inlined so far (bounded)
    bool can_inline(uint32_t fi);
    bool inline_call(uint32_t fi);
    void set_callee_local(uint32_t x, Arg v);
    std::vector<uint8_t> is_loop_;  // per word position: a backward branch's target
    bool translate();
    // Loop-invariant globals: per virtual register, the global it holds for a loop (loaded before the loop
    // and again after the epoch callback and at the loop entries), or -1.
    std::vector<int64_t> hoisted_global_;
    std::vector<int32_t> hoisted_;
    void hoist_globals();
    bool operate(const Micro& x);
    bool numeric(uint32_t op);
    bool helper(uint32_t op, uint32_t pops, uint32_t pushes, uint32_t a, uint32_t b);

    // --- analysis and allocation ---
    std::vector<int32_t> start_, end_;  // live range per virtual register (positions: 2i use, 2i + 1 def)
    std::vector<Reg> reg_;              // its machine register, or NOREG: a frame slot
    std::vector<int32_t> slot_;         // its slot in the native frame, or -1
    // Per virtual register: a parameter the function never writes, whose home is its place in the
    // interpreter's frame (where the caller put it) instead of a slot of the native frame.
    std::vector<uint8_t> in_frame_;
    int32_t nslots_ = 0;
    std::vector<std::vector<int32_t>>
        live_in_loop_;  // per label: live locals and `S` registers (loop entries)
    std::vector<int32_t> live_in_entry_;
    std::vector<std::vector<int32_t>> saved_at_;  // per instruction that calls out: registers to keep
    // Copies of values kept in memory, held in a register that is free over a stretch of straight-line code
    // that reads them more than once: from the instruction at `from` to the one at `to`.
    struct Copy {
        int32_t v;
        Reg r;
        bool load;  // read before it is written: loaded from its slot first
    };
    std::vector<std::vector<Copy>> copies_from_;   // per instruction: the copies that start there
    std::vector<std::vector<int32_t>> copies_to_;  // per instruction: the copies that end after it
    std::vector<uint8_t> copied_;                  // per virtual register: held in a copy now (writes go
                                                   // to its slot too)
    void copy_spilled();
    std::vector<int32_t> saved_index_;  // instruction → index in saved_at_, or -1
    bool analyse();
    // Ways of their own to a table's target that write constants (see `constants_at_reads`).
    struct Way {
        int32_t label, target;
    };
    std::vector<Way> ways_;
    // What `constants_at_reads` found: no register to follow (nothing changed), reads made constants, or
    // writes added too (the blocks given to it then describe the new instructions).
    enum class Constants : uint8_t { none, read, written };
    Constants constants_at_reads(std::vector<size_t>& block_start, std::vector<int32_t>& block_of,
                                 std::vector<std::vector<int32_t>>& succ);
    void drop_unread_constants(const std::vector<size_t>& block_start, const std::vector<uint64_t>& out,
                               size_t words);
    void propagate_constants(std::vector<uint64_t>& in, std::vector<uint64_t>& out, size_t words);
    // Declared locals split into the values they hold one after another (see `split_locals`): per local, its
    // index among those split or -1; per block and split local, the register it is live in at the block's
    // start and end (-1 where it is not); per virtual register from `split_base_` on, the local it stands
    // for.
    std::vector<int32_t> split_of_;
    // Per block, the split locals live at one of its ends, in order, each with a value.
    struct BlockLists {
        std::vector<uint32_t> at;  // each block's first entry, and one past the last block's last
        std::vector<int32_t> local, value;
        void begin_block() { at.push_back(static_cast<uint32_t>(local.size())); }
        int32_t find(size_t b, int32_t l) const {
            auto first = local.begin() + at[b], last = local.begin() + at[b + 1];
            auto it = std::lower_bound(first, last, l);
            return it != last && *it == l ? value[static_cast<size_t>(it - local.begin())] : -1;
        }
    };
    BlockLists split_in_, split_out_;
    std::vector<int32_t> split_home_;
    int32_t split_base_ = 0;
    void split_locals(const std::vector<size_t>& block_start, const std::vector<std::vector<int32_t>>& succ,
                      const std::vector<uint64_t>& in, const std::vector<uint64_t>& out, size_t words);
    // The local whose place in the interpreter's frame holds v's value at a loop entry, or -1.
    int32_t home_local(int32_t v) const {
        if (is_local(v)) return v;
        if (v >= split_base_ && static_cast<size_t>(v - split_base_) < split_home_.size())
            return split_home_[static_cast<size_t>(v - split_base_)];
        return -1;
    }
    void allocate();
    void sort_by_start(std::vector<int32_t>& vs) const;
    void share_slots();
    // Each operand an instruction reads, to change it.
    template <class F>
    void use_args(Ins& i, F&& fn) {
        auto use = [&](Arg& a) {
            if (!a.is_const()) fn(a);
        };
        switch (i.op) {
            case I_NOP:
            case I_LABEL:
            case I_JMP:
            case I_FUEL:
            case I_EPOCH:
            case I_TRAP:
            case I_GLOBAL_GET:
            case I_MEMORY_SIZE:
            case I_FRAME_CHECK:
                return;
            case I_SELECT_CMP:
                use(i.a);
                use(i.b);
                use(i.c);
                use(lists_[i.list]);
                return;
            case I_RET:
            case I_TAIL_CALL:
            case I_HELPER:
                for (uint32_t k = 0; k < i.nlist; ++k) use(lists_[i.list + k]);
                return;
            case I_CALL:
            case I_CALL_GENERIC:
                for (uint32_t k = 0; k < i.z; ++k) use(lists_[i.list + k]);
                use(i.a);
                return;
            case I_BRTABLE:
                use(i.a);
                return;
            default:
                use(i.a);
                use(i.b);
                use(i.c);
                return;
        }
    }
    int32_t slot_of(int32_t v);
    template <class F>
    void uses(const Ins& i, F&& fn) const {
        auto use = [&](const Arg& a) {
            if (!a.is_const()) fn(a.v);
        };
        switch (i.op) {
            case I_NOP:
            case I_LABEL:
            case I_JMP:
            case I_FUEL:
            case I_EPOCH:
            case I_TRAP:
            case I_GLOBAL_GET:
            case I_MEMORY_SIZE:
                return;
            case I_SELECT_CMP:
                use(i.a);
                use(i.b);
                use(i.c);
                use(lists_[i.list]);
                return;
            case I_RET:
                for (uint32_t k = 0; k < i.nlist; ++k) use(lists_[i.list + k]);
                return;
            case I_CALL:
            case I_CALL_GENERIC:
                for (uint32_t k = 0; k < i.z; ++k) use(lists_[i.list + k]);
                use(i.a);
                return;
            case I_TAIL_CALL:
            case I_HELPER:
                for (uint32_t k = 0; k < i.nlist; ++k) use(lists_[i.list + k]);
                return;
            case I_BRTABLE:
                use(i.a);
                return;
            default:
                use(i.a);
                use(i.b);
                use(i.c);
                return;
        }
    }
    // Each label instruction i may branch to (changeable).
    template <class F>
    void each_target(Ins& i, F&& fn) {
        if (i.op == I_JMP || i.op == I_BRIF || i.op == I_BRCMP || i.op == I_BRTEST) fn(i.x);
        if (i.op == I_BRTABLE)
            for (uint32_t e = 0; e < i.nlist; ++e) {
                auto l = static_cast<uint32_t>(lists_[i.list + e].k);
                fn(l);
                lists_[i.list + e].k = l;
            }
    }
    // A loop's header as the WebAssembly code has it (where other code may enter, see `loop_entries`).
    bool loop_header(const Label& lab) const {
        return lab.wasm_pc >= 0 && !lab.preheader && is_loop_[static_cast<size_t>(lab.wasm_pc)];
    }
    template <class F>
    void defs(const Ins& i, F&& fn) const {
        if (i.dst >= 0) fn(i.dst);
        if (i.op == I_CALL || i.op == I_CALL_GENERIC)
            for (uint32_t k = i.z; k < i.nlist; ++k) fn(lists_[i.list + k].v);
    }

    // --- emission ---
    Assembler as_;
    std::vector<size_t> self_calls_;
    struct Fixup {
        size_t at;
        int32_t label;
        bool word;  // an 8-byte entry of a jump table (the label's offset) rather than a rel32
    };
    std::vector<Fixup> fixups_;
    std::vector<std::pair<size_t, uint32_t>> traps_;
    std::vector<size_t> access_sites_;
    // Charges carried forward: a region that runs nothing observable leaves its charge to the next region that
    // charges, so the fuel register holds the interpreter's fuel plus `debt_`. Nothing that sees the fuel runs
    // meanwhile but trap stubs, which pay the debt first (`Owed`). At a label every way in carries the same
    // debt (`label_debt_`, fixed by the first branch there): 0 where a table, a loop or a way from outside a
    // short stretch of forward code arrives (`may_carry_`), and other ways pay or take back the difference.
    uint32_t debt_ = 0;
    std::vector<int64_t> label_debt_;  // per label: -1 until a way to it is emitted
    std::vector<uint8_t> may_carry_;
    struct Owed {
        size_t at;  // a trap's jump (its rel32 field) or, with `site`, an access site
        uint32_t status;
        uint32_t debt;
        bool site;
    };
    std::vector<Owed> owed_;
    // A loop header whose charge also pays what its ways back carry: the way in adds that debt beforehand
    // (the fuel register holds the interpreter's fuel plus the label's debt there, as on every way back), so
    // that going round costs one subtraction and one compare. What the ways back carry is known only at the
    // first of them: it then sets the label's debt and rewrites both immediates (the way in's and the
    // charge's); until then the label's debt is 0.
    struct Round {
        size_t in_at = SIZE_MAX;      // the way in's immediate (what it adds)
        int64_t in_debt = 0;          // the debt the way in brought
        size_t charge_at = SIZE_MAX;  // the header's charge's immediate
        uint32_t charge = 0;          // the header's own charge
        bool open = false;            // waiting for the first way back
        bool can = false;             // a loop header whose one way back is a plain jump that carries a charge
    };
    std::vector<Round> rounds_;
    int32_t round_next_ = -1;  // the header whose charge is emitted next
    struct Slow {
        size_t at;
        size_t resume;
        int32_t stack_top;
        int32_t saved;  // index in saved_at_
        size_t ins;     // the check's instruction
        bool inlined;   // at an inlined callee's entry: its frame counts in the call depth meanwhile
        uint32_t charge;  // (the inlined callee's native stack bytes, which count meanwhile too)
    };
    std::vector<Slow> epochs_;
    std::vector<int32_t> slow_of_;  // per instruction: its epoch check's slow path (in `epochs_`), or -1
    std::vector<std::pair<size_t, size_t>> slow_joins_;  // a copy's check: its jump, the original's slow path
    FuelCharges fuel_;
    int32_t frame_bytes_ = 8;
    // Explicit bounds checks already made since the last label: per virtual register, how far past it.
    std::vector<uint64_t> checked_end_;
    std::vector<int32_t> checked_;
    uint64_t checked_const_end_ = 0;

    bool emit_function();
    void prologue();
    void emit(size_t idx);
    void finish();
    void settle_fuel();
    void trap_if(Cond c, TrapCode code);
    void trap_always(TrapCode code);
    void access_site();
    void pay_debt();
    void debt_for(int32_t l);
    bool round_pays_debt(int32_t l) const;
    void enter_round(int32_t l);
    void close_round(int32_t l);
    void unwind_if(Cond c) { traps_.push_back({as_.jcc(c), 0}); }
    void jump_to(int32_t l, int cond);
    // Explicit checks carried along forward branches: a label that no later branch targets (so that every way
    // to it comes before it) starts with the checks every way to it has made, each as far as the shortest.
    // The memory never shrinks, so a check stays good until its address register is written.
    struct Checks {
        bool set = false;
        std::vector<std::pair<int32_t, uint64_t>> ends;
        uint64_t const_end = 0;
    };
    std::vector<Checks> checks_at_;     // per label
    std::vector<uint8_t> back_target_;  // per label: a later branch targets it
    std::vector<uint64_t> scratch_end_;
    bool falls_ = true;  // the code emitted last may fall into what follows
    void checks_on_edge(int32_t l);
    void checks_at_label(int32_t l);
    void forget_checks();

    Mem slot_mem(int32_t v) const;
    Mem operand_slot(size_t i) const { return mem(FP, static_cast<int32_t>(8 * (nlocals_ + 1 + i))); }
    Mem local_mem(uint32_t x) const { return mem(FP, static_cast<int32_t>(8 * x)); }
    bool in_reg(const Arg& a) const { return !a.is_const() && reg_[static_cast<size_t>(a.v)] != NOREG; }
    Reg reg_of(const Arg& a) const { return reg_[static_cast<size_t>(a.v)]; }
    Reg reg_of(int32_t v) const { return reg_[static_cast<size_t>(v)]; }
    void load(Reg r, const Arg& a, bool keep_flags = false);
    Reg reg_for(const Arg& a, Reg scratch);
    void store_arg(const Mem& m, const Arg& a);
    // Where an instruction computes its result: the result's register, or SA on its way to a slot.
    Reg dst_reg(int32_t v) const {
        return reg_[static_cast<size_t>(v)] != NOREG ? reg_[static_cast<size_t>(v)] : SA;
    }
    void put(int32_t v, Reg r);
    void move(int32_t dst, const Arg& a);
    Opnd operand(const Arg& a, bool w, bool allow_imm = true);
    bool same_reg(const Arg& a, Reg r) const { return in_reg(a) && reg_of(a) == r; }
    void alu(Alu op, Reg dst, const Opnd& o, bool w) { alu_operand(as_, op, dst, o, w); }
    void compare_flags(const Arg& a, const Arg& b, bool w);
    void load_global(int32_t v, uint32_t x);
    bool load_hoisted(int32_t v);
    void save_regs(int32_t saved);
    void restore_regs(int32_t saved);
    // Calls runtime helper `id` (see `NativeHelpers::address`) by the system's convention, its arguments in
    // ARG0..ARG3, as the baseline does.
    void call_helper(uint32_t id) { as_.call_host(NativeHelpers::address(id)); }
    void sync_out() { as_.store(mem(CTX, off_.fuel), FUEL); }
    void sync_in();
    size_t pool_size() const { return std::size(pool) - (sites_ ? 0 : 1); }
    void index_for_stub(uint32_t fi);
    void give_frame_back();
    void epilogue();

    void emit_binary(const Ins& i);
    void emit_unary(const Ins& i);
    void emit_divide(const Ins& i);
    void emit_shift(const Ins& i, Shift op, bool w);
    void emit_compare(const Ins& i);
    void emit_float(const Ins& i);
    Reg address(const Arg& addr, uint32_t offset, uint32_t size, int32_t& disp);
    void emit_load(const Ins& i);
    void emit_store(const Ins& i);
    void emit_call(size_t idx);
    void emit_call_generic(size_t idx);
    void emit_tail_call(const Ins& i);
    void emit_helper(size_t idx);
    void results_from_slots(const Ins& i, uint32_t np, uint32_t nr);
    void emit_br_table(size_t idx, size_t shared);
    // A loop whose header holds only the loading of a selector and a `br_table` (an interpreter's dispatch):
    // each backward jump to it gets a copy of that block, with its own indirect jump (see `copy_dispatch`).
    std::vector<int32_t> dispatch_end_;  // per label: the `br_table` that ends its dispatch block, or -1
    std::vector<size_t> table_at_;       // per instruction: where the jump table of a `br_table` lies
    size_t dispatch_copied_ = 0;         // instructions copied so far
    void find_dispatch_blocks();
    void find_carrying_labels();
    bool copy_dispatch(int32_t l);
    void before(size_t i);
    void after(size_t i);
    void emit_ret(const Ins& i);
    void emit_fuel(const Ins& i);
    void emit_epoch(size_t idx);
    void loop_entries();
};

// A jump or branch of the register form, and whatever else ends a block: a return, a trap, a tail call.
inline constexpr bool branches_away(uint32_t op) {
    return op == I_JMP || op == I_BRIF || op == I_BRCMP || op == I_BRTEST || op == I_BRTABLE;
}
inline constexpr bool ends_block(uint32_t op) {
    return branches_away(op) || op == I_RET || op == I_TRAP || op == I_TAIL_CALL;
}

}  // namespace wasm::detail::opt
