// The optimising compiler (see opt_compile.h). Three steps per function:
//
// 1. Translation. The internal form, expanded into plain operators as the baseline reads it, runs against an
//    abstract operand stack of constants and virtual registers. Locals are virtual registers of their own
//    (mutable); each operand position that is live at a branch target is one too (`S` registers: a branch
//    writes them on its edge, a target reads them), and every computed value gets a fresh one, used once.
//    Constants fold on the way (integer arithmetic, identities, locals known to hold a constant in
//    straight-line code), a comparison feeding a branch or a `select` fuses with it, and `a + (b << k)`
//    becomes one `lea`.
// 2. Allocation. Liveness of locals and `S` registers over the function's blocks, then one live range per
//    virtual register and linear scan over eight machine registers; a range that does not get one lives in a
//    slot of the native stack frame. Nothing lives in the interpreter's frame except what crosses into other
//    code: arguments, results, and the locals and operands a loop entry takes over from the interpreter.
// 3. Emission, with the baseline's conventions (native.h): the same frame, entry checks, calls through the
//    module's table, fuel charges tested only where a shortfall could be seen, epoch checks against the
//    context's floor, trap stubs that test the fuel first, and access sites for memories with guard regions.
#include "opt_compile.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <tuple>

#include "native.h"
#include "x64_asm.h"
#include "x64_emit.h"
#include "x64_expand.h"

namespace wasm::detail {

namespace {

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
    I_EPOCH,    // the epoch check, the interpreter's stack top at slot y (w: in an inlined callee's entry)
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
    I_FRAME_CHECK,   // an inlined call's checks: the call depth, and the value stack up to y bytes from the
                     // frame
};
constexpr uint32_t negated = 0x10000;

struct Arg {
    int32_t v = -1;  // a virtual register, or -1 for the constant k
    uint64_t k = 0;
    bool is_const() const { return v < 0; }
};
Arg konst(uint64_t k) {
    return Arg{-1, k};
}
Arg vr(int32_t v) {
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

bool is_int_compare(uint32_t op) {
    return (op >= OP_I32_EQ && op <= OP_I32_GE_U) || (op >= OP_I64_EQ && op <= OP_I64_GE_U);
}
bool is_unary(uint32_t op) {
    return op == OP_I32_EQZ || op == OP_I64_EQZ || (op >= OP_I32_CLZ && op <= OP_I32_POPCNT) ||
           (op >= OP_I64_CLZ && op <= OP_I64_POPCNT) || (op >= OP_F32_ABS && op <= OP_F32_SQRT) ||
           (op >= OP_F64_ABS && op <= OP_F64_SQRT) || op >= OP_I32_WRAP_I64;
}
bool is_64bit_result(uint32_t op) {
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
bool fits32(uint64_t v) {
    return static_cast<int64_t>(v) == static_cast<int32_t>(v);
}

// Integer arithmetic on constants, exactly as the interpreter computes it; false when it must run (a trap).
bool fold(uint32_t op, uint64_t av, uint64_t bv, uint64_t& r) {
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
        case OP_I64_EXTEND_I32_S:
            r = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(av)));
            return true;
        case OP_I32_EXTEND8_S:
            r = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(av)));
            return true;
        case OP_I32_EXTEND16_S:
            r = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(av)));
            return true;
        case OP_I64_EXTEND8_S:
            r = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(av)));
            return true;
        case OP_I64_EXTEND16_S:
            r = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(av)));
            return true;
        case OP_I64_EXTEND32_S:
            r = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(av)));
            return true;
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

    bool run(std::vector<uint8_t>& out) {
        if (!translate()) return false;
        hoist_globals();
        if (!analyse()) return false;
        allocate();
        copy_spilled();
        if (!emit_function()) return false;
        for (size_t at : self_calls_) as_.patch_rel(at, 0);
        out = std::move(as_.code);
        return true;
    }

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

    // (x & 0xFFFFFFFF00000000) == k (or !=), k's lower half zero, the masked word made just now for this
    // comparison: (x >> 32) == (k >> 32), without two 64-bit constants (how NaN-boxed values' tags are
    // tested). Rewrites the mask into the shift and leaves the operands to compare in `a` and `b`.
    void compare_upper_half(uint32_t cmp, Arg& a, Arg& b) {
        if ((cmp != OP_I64_EQ && cmp != OP_I64_NE) || a.is_const() == b.is_const()) return;
        if (a.is_const()) std::swap(a, b);
        if ((b.k & 0xFFFFFFFFu) != 0 || !just_made(a)) return;
        Ins& d = ir_.back();
        Arg x = d.a, m = d.b;
        if (x.is_const()) std::swap(x, m);
        if (d.op != OP_I64_AND || d.dst != a.v || !m.is_const() || m.k != 0xFFFFFFFF00000000u || x.is_const())
            return;
        d.op = OP_I64_SHR_U;
        d.a = x;
        d.b = konst(32);
        b = konst(b.k >> 32);
    }

    // A load from k + (i << s) that cannot wrap around 2^32 (i's largest value shifted, plus k, stays below
    // it), with guard regions, addresses memory as base + i * 2^s + k + offset itself, without the `lea`:
    // the load keeps k in `a`, i in `c` and s + 1 in `z`.
    void index_address(Ins& l) {
        if (!sites_ || !just_made(l.a)) return;
        const Ins& d = ir_.back();
        if (d.op != I_LEA || d.dst != l.a.v || !d.a.is_const() || d.b.is_const()) return;
        uint64_t k = uint64_t{static_cast<uint32_t>(d.a.k)} + d.y;
        uint64_t top = (uint64_t{largest(d.b)} << d.x) + k;
        if (top > UINT32_MAX || k + l.x + load_size(l.op) > INT32_MAX) return;
        l.a = konst(k);
        l.c = d.b;
        l.z = d.x + 1;
        kill(ir_.size() - 1);
    }

    // Whether the i64 `a` is below 2^32, as far as the instruction that computed it shows.
    bool below_2_32(const Arg& a) const {
        if (a.is_const() || !is_temp(a.v) || def_at_[static_cast<size_t>(a.v)] < 0) return false;
        const Ins& d = ir_[static_cast<size_t>(def_at_[static_cast<size_t>(a.v)])];
        if (d.dst != a.v) return false;
        switch (d.op) {
            case OP_I64_LOAD8_U:
            case OP_I64_LOAD16_U:
            case OP_I64_LOAD32_U:
                return true;
            case OP_I64_SHR_U:
                return d.b.is_const() && (d.b.k & 63) >= 32;
            default:
                return false;
        }
    }

    // The largest value the i32 `a` can hold, as far as the instruction that computed it shows.
    uint32_t largest(const Arg& a) const {
        if (a.is_const()) return static_cast<uint32_t>(a.k);
        if (is_local(a.v)) return bound_[static_cast<size_t>(a.v)];
        if (!is_temp(a.v) || def_at_[static_cast<size_t>(a.v)] < 0) return UINT32_MAX;
        const Ins& d = ir_[static_cast<size_t>(def_at_[static_cast<size_t>(a.v)])];
        if (d.dst != a.v) return UINT32_MAX;
        switch (d.op) {
            case OP_I32_LOAD8_U:
                return 0xFF;
            case OP_I32_LOAD16_U:
                return 0xFFFF;
            case OP_I32_AND:
                return std::min(d.a.is_const() ? static_cast<uint32_t>(d.a.k) : UINT32_MAX,
                                d.b.is_const() ? static_cast<uint32_t>(d.b.k) : UINT32_MAX);
            case OP_I32_SHR_U:
                return d.b.is_const() ? UINT32_MAX >> (d.b.k & 31) : UINT32_MAX;
            default:
                return UINT32_MAX;
        }
    }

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
    void push_local(uint32_t x) {
        if (inlining_) {
            push(callee_locals_[x]);
            return;
        }
        if (known_[x])
            push(konst(known_value_[x]));
        else
            push(vr(static_cast<int32_t>(x)));
    }
    void forget_known() {
        for (uint32_t x : noted_) {
            known_[x] = 0;
            bound_[x] = UINT32_MAX;
        }
        noted_.clear();
    }
    // Stack entries that read local x get its value before x changes.
    void detach(uint32_t x) {
        for (size_t i = stack_.size(); refs_[x] && i-- > 0;) {
            if (stack_[i].v != static_cast<int32_t>(x)) continue;
            int32_t t = new_temp();
            Ins mv{I_MOV, t, stack_[i]};
            add(mv);
            stack_[i] = vr(t);
            --refs_[x];
        }
    }
    void set_local(uint32_t x, Arg v) {
        if (inlining_) {
            set_callee_local(x, v);
            return;
        }
        detach(x);
        if (known_[x]) known_[x] = 0;
        bound_[x] = UINT32_MAX;
        if (v.is_const()) {
            known_[x] = 1;
            known_value_[x] = v.k;
            noted_.push_back(x);
        } else if (uint32_t b = largest(v); b != UINT32_MAX) {
            // Only an i32's bound is ever known (a local holds one type), and only until the next label.
            bound_[x] = b;
            noted_.push_back(x);
        }
        if (just_made(v) && ir_.back().dst == v.v && ir_.back().op != I_CALL &&
            ir_.back().op != I_CALL_GENERIC && ir_.back().op != I_HELPER) {
            ir_.back().dst = static_cast<int32_t>(x);
            last_var_write_ = static_cast<int64_t>(ir_.size() - 1);
            return;
        }
        add(Ins{I_MOV, static_cast<int32_t>(x), v});
    }

    int32_t label_at(int64_t pc) {
        if (pc < 0 || static_cast<size_t>(pc) >= size_) return -1;
        int32_t& l = label_of_pc_[static_cast<size_t>(pc)];
        if (l < 0) {
            l = static_cast<int32_t>(labels_.size());
            labels_.push_back(Label{pc});
        }
        return l;
    }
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
    // The writes of the `S` registers a branch to `l` makes (keeping the top `keep` operands, dropping the
    // `drop` below them); false for a branch that does not agree with the label.
    bool edge(int32_t l, uint32_t keep, uint32_t drop, std::vector<std::pair<int32_t, Arg>>& moves) {
        moves.clear();
        size_t h = stack_.size();
        if (drop > h || keep > h - drop) return false;
        size_t hl = h - drop;
        Label& lab = labels_[static_cast<size_t>(l)];
        if (lab.height >= 0 && static_cast<size_t>(lab.height) != hl) return false;
        lab.height = static_cast<int32_t>(hl);
        for (size_t i = 0; i < hl; ++i) {
            Arg src = i < hl - keep ? stack_[i] : stack_[i + drop];
            int32_t s = s_reg(i);
            if (src.v == s) continue;
            // Written in increasing order: a source that is an `S` register below would be read too late.
            if (!src.is_const() && !is_temp(src.v) && !is_local(src.v)) {
                for (size_t j = 0; j < i; ++j)
                    if (s_regs_.size() > j && s_regs_[j] == src.v) return false;
            }
            moves.push_back({s, src});
        }
        return true;
    }
    void emit_moves(const std::vector<std::pair<int32_t, Arg>>& moves) {
        for (auto& [s, src] : moves) add(Ins{I_MOV, s, src});
    }
    bool jump(int64_t target, uint32_t keep, uint32_t drop) {
        int32_t l = label_at(target);
        std::vector<std::pair<int32_t, Arg>> moves;
        if (l < 0 || !edge(l, keep, drop, moves)) return false;
        emit_moves(moves);
        Ins j{I_JMP};
        j.x = static_cast<uint32_t>(l);
        add(j);
        reachable_ = false;
        return true;
    }
    // A conditional branch: `br` is the I_BRIF or I_BRCMP without its label.
    bool branch(Ins br, int64_t target, uint32_t keep, uint32_t drop) {
        int32_t l = label_at(target);
        std::vector<std::pair<int32_t, Arg>> moves;
        if (l < 0 || !edge(l, keep, drop, moves)) return false;
        if (moves.empty()) {
            br.x = static_cast<uint32_t>(l);
            add(br);
            return true;
        }
        // The writes happen on the taken edge only: branch around them when the condition fails.
        int32_t skip = new_label();
        if (br.op == I_BRIF || br.op == I_BRTEST)
            br.y ^= 1;
        else
            br.y ^= negated;
        br.x = static_cast<uint32_t>(skip);
        add(br);
        emit_moves(moves);
        Ins j{I_JMP};
        j.x = static_cast<uint32_t>(l);
        add(j);
        place(skip);
        return true;
    }
    // Branch on the value `c` (nonzero: when_nonzero), fusing a comparison that was just computed.
    bool branch_on(Arg c, bool when_nonzero, int64_t target, uint32_t keep, uint32_t drop) {
        if (c.is_const()) {
            if ((static_cast<uint32_t>(c.k) != 0) != when_nonzero) return true;
            return jump(target, keep, drop);  // taken always: what follows up to the next label never runs
        }
        Ins br{I_BRIF};
        br.a = c;
        br.y = when_nonzero ? 1 : 0;
        if (just_made(c)) {
            Ins& d = ir_.back();
            if (is_int_compare(d.op)) {
                br = Ins{I_BRCMP};
                br.a = d.a;
                br.b = d.b;
                br.y = d.op | (when_nonzero ? 0 : negated);
                kill(ir_.size() - 1);
            } else if (d.op == OP_I32_EQZ || d.op == OP_I64_EQZ) {
                br = Ins{I_BRCMP};
                br.a = d.a;
                br.b = konst(0);
                br.y = (d.op == OP_I32_EQZ ? OP_I32_EQ : OP_I64_EQ) | (when_nonzero ? 0 : negated);
                kill(ir_.size() - 1);
            } else if (d.op == OP_I32_AND) {
                // A flag test: `test` and the branch, without the value.
                br = Ins{I_BRTEST};
                br.a = d.a;
                br.b = d.b;
                br.y = when_nonzero ? 1 : 0;
                kill(ir_.size() - 1);
            }
        }
        return branch(br, target, keep, drop);
    }

    void at_label(size_t pc) {
        int32_t l = label_at(static_cast<int64_t>(pc));
        Label& lab = labels_[static_cast<size_t>(l)];
        if (reachable_) {
            size_t h = stack_.size();
            for (size_t i = 0; i < h; ++i) {
                int32_t s = s_reg(i);
                if (stack_[i].v != s) add(Ins{I_MOV, s, stack_[i]});
            }
            if (lab.height >= 0 && static_cast<size_t>(lab.height) != h) {
                failed_ = true;
                return;
            }
            lab.height = static_cast<int32_t>(h);
        } else if (lab.height >= 0) {
            reachable_ = true;
        }
        if (!reachable_) return;
        stack_.clear();
        std::fill(refs_.begin(), refs_.end(), 0);
        for (size_t i = 0; i < static_cast<size_t>(lab.height); ++i) stack_.push_back(vr(s_reg(i)));
        forget_known();
        place(l);
    }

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
    void set_callee_local(uint32_t x, Arg v) {
        Arg& cur = callee_locals_[x];
        // A register of the callee's own is written again (stack entries that read it keep the old value); a
        // parameter still bound to the caller's value gets a register of its own.
        bool reuse = !cur.is_const() && callee_local_[static_cast<size_t>(cur.v)];
        if (reuse) {
            for (Arg& e : stack_) {
                if (e.v != cur.v) continue;
                int32_t t = new_temp();
                add(Ins{I_MOV, t, e});
                e = vr(t);
            }
        }
        if (v.is_const()) {
            cur = v;
            return;
        }
        int32_t r = reuse ? cur.v : -1;
        if (r < 0) {
            r = new_temp();
            callee_local_[static_cast<size_t>(r)] = 1;
        }
        if (just_made(v) && ir_.back().dst == v.v && ir_.back().op != I_HELPER)
            ir_.back().dst = r;
        else
            add(Ins{I_MOV, r, v});
        last_var_write_ = static_cast<int64_t>(ir_.size() - 1);
        cur = vr(r);
    }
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
    void allocate();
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
    int32_t slot_of(int32_t v) {
        if (slot_[static_cast<size_t>(v)] < 0 && !in_frame_[static_cast<size_t>(v)])
            slot_[static_cast<size_t>(v)] = nslots_++;
        return slot_[static_cast<size_t>(v)];
    }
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
    struct Slow {
        size_t at;
        size_t resume;
        int32_t stack_top;
        int32_t saved;  // index in saved_at_
        size_t ins;     // the check's instruction
        bool inlined;   // at an inlined callee's entry: its frame counts in the call depth meanwhile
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
    void settle_fuel() {
        pay_debt();
        if (!fuel_.pending) return;
        if (as_.size() != fuel_.flags_at) as_.test(FUEL, FUEL, true);
        trap_if(CC_S, TrapCode::OutOfFuel);
        fuel_.pending = false;
    }
    void trap_if(Cond c, TrapCode code) {
        if (debt_)
            owed_.push_back({as_.jcc(c), status_of(code), debt_, false});
        else
            traps_.push_back({as_.jcc(c), status_of(code)});
    }
    void trap_always(TrapCode code) {
        if (debt_)
            owed_.push_back({as_.jmp(), status_of(code), debt_, false});
        else
            traps_.push_back({as_.jmp(), status_of(code)});
    }
    void access_site() {
        if (!sites_) return;
        if (debt_)
            owed_.push_back({as_.size(), status_of(TrapCode::MemoryOutOfBounds), debt_, true});
        else
            access_sites_.push_back(as_.size());
    }
    void pay_debt() {
        if (!debt_) return;
        uint32_t n = debt_;
        debt_ = 0;
        charge_fuel(as_, fuel_, FUEL, n, [&](uint32_t) {});
    }
    // Makes the debt the one label `l` takes (fixed now if no way to it came before).
    void debt_for(int32_t l) {
        int64_t& d = label_debt_[static_cast<size_t>(l)];
        if (d < 0) d = may_carry_[static_cast<size_t>(l)] ? debt_ : 0;
        if (d == debt_) return;
        // Without touching the flags: a conditional branch follows. What it pays is tested later.
        as_.lea(FUEL, mem(FUEL, static_cast<int32_t>(d - int64_t{debt_})));
        if (d < debt_) fuel_.pending = true;
        debt_ = static_cast<uint32_t>(d);
    }
    void unwind_if(Cond c) { traps_.push_back({as_.jcc(c), 0}); }
    void jump_to(int32_t l, int cond) {
        debt_for(l);
        const Label& lab = labels_[static_cast<size_t>(l)];
        if (lab.at >= 0) {
            if (cond < 0)
                as_.jmp_to(static_cast<size_t>(lab.at));
            else
                as_.jcc_to(static_cast<Cond>(cond), static_cast<size_t>(lab.at));
        } else {
            size_t at = cond < 0 ? as_.jmp() : as_.jcc(static_cast<Cond>(cond));
            fixups_.push_back({at, l, false});
            checks_on_edge(l);
        }
    }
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
    void checks_on_edge(int32_t l) {
        if (sites_) return;
        Checks& c = checks_at_[static_cast<size_t>(l)];
        if (!c.set) {
            c.set = true;
            for (int32_t v : checked_) {
                uint64_t& e = checked_end_[static_cast<size_t>(v)];
                if (e && !scratch_end_[static_cast<size_t>(v)]) {
                    scratch_end_[static_cast<size_t>(v)] = 1;
                    c.ends.push_back({v, e});
                }
            }
            for (auto& [v, e] : c.ends) scratch_end_[static_cast<size_t>(v)] = 0;
            c.const_end = checked_const_end_;
            return;
        }
        size_t k = 0;
        for (auto [v, e] : c.ends)
            if (uint64_t now = checked_end_[static_cast<size_t>(v)]) c.ends[k++] = {v, std::min(e, now)};
        c.ends.resize(k);
        c.const_end = std::min(c.const_end, checked_const_end_);
    }
    // At label l: what holds on every way to it.
    void checks_at_label(int32_t l) {
        const Checks& c = checks_at_[static_cast<size_t>(l)];
        if (back_target_[static_cast<size_t>(l)] || (!c.set && !falls_)) {
            forget_checks();
            return;
        }
        if (!c.set) return;  // only the code before falls into it
        if (falls_) {
            for (auto [v, e] : c.ends) scratch_end_[static_cast<size_t>(v)] = e;
            for (int32_t v : checked_) {
                uint64_t& e = checked_end_[static_cast<size_t>(v)];
                e = std::min(e, scratch_end_[static_cast<size_t>(v)]);
            }
            for (auto [v, e] : c.ends) scratch_end_[static_cast<size_t>(v)] = 0;
            checked_const_end_ = std::min(checked_const_end_, c.const_end);
            return;
        }
        forget_checks();
        for (auto [v, e] : c.ends) {
            checked_end_[static_cast<size_t>(v)] = e;
            checked_.push_back(v);
        }
        checked_const_end_ = c.const_end;
    }
    void forget_checks() {
        for (int32_t v : checked_) checked_end_[static_cast<size_t>(v)] = 0;
        checked_.clear();
        checked_const_end_ = 0;
    }

    // Where values are.
    Mem slot_mem(int32_t v) const {
        if (in_frame_[static_cast<size_t>(v)]) return local_mem(static_cast<uint32_t>(v));
        return mem(RSP, 8 * slot_[static_cast<size_t>(v)]);
    }
    Mem operand_slot(size_t i) const { return mem(FP, static_cast<int32_t>(8 * (nlocals_ + 1 + i))); }
    Mem local_mem(uint32_t x) const { return mem(FP, static_cast<int32_t>(8 * x)); }
    bool in_reg(const Arg& a) const { return !a.is_const() && reg_[static_cast<size_t>(a.v)] != NOREG; }
    Reg reg_of(const Arg& a) const { return reg_[static_cast<size_t>(a.v)]; }
    Reg reg_of(int32_t v) const { return reg_[static_cast<size_t>(v)]; }
    // r = a (64 bits; constants in full).
    void load(Reg r, const Arg& a, bool keep_flags = false) {
        if (a.is_const())
            as_.mov_imm(r, a.k, keep_flags);
        else if (in_reg(a)) {
            if (reg_of(a) != r) as_.mov(r, reg_of(a));
        } else
            as_.load(r, slot_mem(a.v));
    }
    // The register holding `a`, loaded into `scratch` when it is not in one.
    Reg reg_for(const Arg& a, Reg scratch) {
        if (in_reg(a)) return reg_of(a);
        load(scratch, a);
        return scratch;
    }
    // Stores `a` to memory `m` (8 bytes).
    void store_arg(const Mem& m, const Arg& a) {
        if (a.is_const()) {
            if (fits32(a.k)) {
                as_.store_imm(m, static_cast<int32_t>(a.k));
            } else {
                as_.mov_imm(SB, a.k);
                as_.store(m, SB);
            }
        } else {
            as_.store(m, reg_for(a, SB));
        }
    }
    // Where an instruction computes its result: the result's register, or SA on its way to a slot.
    Reg dst_reg(int32_t v) const {
        return reg_[static_cast<size_t>(v)] != NOREG ? reg_[static_cast<size_t>(v)] : SA;
    }
    void put(int32_t v, Reg r) {
        Reg d = reg_[static_cast<size_t>(v)];
        if (d == NOREG) {
            as_.store(slot_mem(v), r);
            return;
        }
        if (d != r) as_.mov(d, r);
        if (copied_[static_cast<size_t>(v)]) as_.store(slot_mem(v), d);
    }
    void move(int32_t dst, const Arg& a) {
        if (!a.is_const() && a.v == dst) return;
        Reg d = reg_[static_cast<size_t>(dst)];
        if (d != NOREG) {
            load(d, a);
            if (copied_[static_cast<size_t>(dst)]) as_.store(slot_mem(dst), d);
        } else if (a.is_const() || in_reg(a)) {
            store_arg(slot_mem(dst), a);
        } else {
            as_.load(SB, slot_mem(a.v));
            as_.store(slot_mem(dst), SB);
        }
    }
    // `a` as an instruction's source: an immediate (when it fits and is allowed), a register or a slot.
    Opnd operand(const Arg& a, bool w, bool allow_imm = true) {
        Opnd o;
        if (a.is_const()) {
            if (allow_imm && (!w || fits32(a.k))) {
                o.kind = Opnd::I;
                o.imm = static_cast<int32_t>(static_cast<uint32_t>(a.k));
            } else {
                as_.mov_imm(SB, w ? a.k : static_cast<uint32_t>(a.k));
                o.reg = SB;
            }
        } else if (in_reg(a)) {
            o.reg = reg_of(a);
        } else {
            o.kind = Opnd::M;
            o.m = slot_mem(a.v);
        }
        return o;
    }
    bool same_reg(const Arg& a, Reg r) const { return in_reg(a) && reg_of(a) == r; }
    void alu(Alu op, Reg dst, const Opnd& o, bool w) { alu_operand(as_, op, dst, o, w); }
    // Sets the flags for `a` compared with `b`.
    void compare_flags(const Arg& a, const Arg& b, bool w) {
        Opnd ob = operand(b, w);
        if (in_reg(a)) {
            alu(CMP, reg_of(a), ob, w);
        } else if (!a.is_const() && ob.kind != Opnd::M) {
            if (ob.kind == Opnd::I)
                as_.alu_imm(CMP, slot_mem(a.v), ob.imm, w);
            else
                as_.alu(CMP, slot_mem(a.v), ob.reg, w);
        } else {
            // SB may hold b: a goes to SA.
            load(SA, a);
            alu(CMP, SA, ob, w);
        }
    }
    // v = global x.
    void load_global(int32_t v, uint32_t x) {
        Reg d = dst_reg(v);
        load_global_object(as_, off_, SB, x);
        as_.load(d, mem(SB, off_.global_bits));
        put(v, d);
    }
    // Loads a global's loop register again when it is read from the frame: at the entry, at a loop entry.
    bool load_hoisted(int32_t v) {
        if (hoisted_global_[static_cast<size_t>(v)] < 0) return false;
        load_global(v, static_cast<uint32_t>(hoisted_global_[static_cast<size_t>(v)]));
        return true;
    }
    void save_regs(int32_t saved) {
        if (saved < 0) return;
        // A parameter the function never writes is still in its place in the frame.
        for (int32_t v : saved_at_[static_cast<size_t>(saved)])
            if (!in_frame_[static_cast<size_t>(v)]) as_.store(slot_mem(v), reg_of(v));
    }
    void restore_regs(int32_t saved) {
        if (saved < 0) return;
        for (int32_t v : saved_at_[static_cast<size_t>(saved)]) as_.load(reg_of(v), slot_mem(v));
    }
    // Calls runtime helper `id` (see `NativeHelpers::address`) by the system's convention, its arguments in
    // ARG0..ARG3, as the baseline does.
    void call_helper(uint32_t id) { as_.call_host(NativeHelpers::address(id)); }
    void sync_out() { as_.store(mem(CTX, off_.fuel), FUEL); }
    void sync_in() {
        as_.load(FUEL, mem(CTX, off_.fuel));
        as_.load(MBASE, mem(CTX, off_.mem_base));
        if (!sites_) as_.load(MSIZE, mem(CTX, off_.mem_size));
    }
    size_t pool_size() const { return std::size(pool) - (sites_ ? 0 : 1); }
    // eax = `fi` for the stub of a function without machine code yet (see `cold_entry`); a call of one that
    // has some needs none.
    void index_for_stub(uint32_t fi) {
        if (table_[fi].load(std::memory_order_acquire) == cold_entry()) as_.mov_imm(RAX, fi, true);
    }
    void epilogue() {
        as_.alu_imm(ADD, mem(CTX, off_.depth_left), 1, false);
        as_.alu_imm(ADD, RSP, frame_bytes_, true);
        as_.ret();
    }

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
    // Around the emission of instruction i: the register copies that start and end there; after it, a local
    // or operand register written there no longer holds the address an earlier check covered.
    void before(size_t i) {
        for (const Copy& c : copies_from_[i]) {
            reg_[static_cast<size_t>(c.v)] = c.r;
            copied_[static_cast<size_t>(c.v)] = 1;
            if (c.load) as_.load(c.r, slot_mem(c.v));
        }
    }
    void after(size_t i) {
        for (int32_t v : copies_to_[i]) {
            reg_[static_cast<size_t>(v)] = NOREG;
            copied_[static_cast<size_t>(v)] = 0;
        }
        defs(ir_[i], [&](int32_t v) {
            if (checked_end_[static_cast<size_t>(v)]) checked_end_[static_cast<size_t>(v)] = 0;
        });
    }
    void emit_ret(const Ins& i);
    void emit_fuel(const Ins& i);
    void emit_epoch(size_t idx);
    void loop_entries();
};

// --- translation ---

bool OptGen::translate() {
    code_ = f_.code;
    size_ = f_.code_size;
    nlocals_ = f_.num_params + f_.num_locals;
    nvregs_ = static_cast<int32_t>(nlocals_);
    nvars_ = static_cast<int32_t>(nlocals_);
    var_of_.resize(nlocals_);
    for (uint32_t x = 0; x < nlocals_; ++x) var_of_[x] = static_cast<int32_t>(x);
    callee_local_.assign(nlocals_, 0);
    def_at_.assign(nlocals_, -1);
    refs_.assign(nlocals_, 0);
    known_.assign(nlocals_, 0);
    known_value_.assign(nlocals_, 0);
    bound_.assign(nlocals_, UINT32_MAX);
    label_of_pc_.assign(size_ + 1, -1);
    quiet_.assign(size_ + 1, 0);

    // Branch targets, and the regions whose charge needs no test at their start (as the baseline finds them).
    std::vector<uint8_t> is_label(size_ + 1, 0);
    is_loop_.assign(size_ + 1, 0);
    std::vector<Micro> ms;
    QuietRegions regions{quiet_};
    for (size_t pc = 0; pc < size_;) {
        ms.clear();
        size_t n = expand_operator(code_, pc, size_, ms);
        if (n == 0) return false;
        if (is_label[pc]) regions.label();
        for (const Micro& x : ms) {
            regions.op(x, pc);
            if (x.op == OP_FUEL || x.op == OP_FUEL_EPOCH) continue;
            if (x.target >= 0) {
                if (static_cast<size_t>(x.target) >= size_) return false;
                is_label[static_cast<size_t>(x.target)] = 1;
                if (static_cast<size_t>(x.target) <= pc) is_loop_[static_cast<size_t>(x.target)] = 1;
            }
            if (x.op == OP_BR_TABLE) {
                for (uint32_t e = 0; e <= x.a; ++e) {
                    size_t at = x.b + e * 3;
                    int64_t t = static_cast<int64_t>(at) + static_cast<int32_t>(code_[at]);
                    if (t < 0 || static_cast<size_t>(t) >= size_) return false;
                    is_label[static_cast<size_t>(t)] = 1;
                    if (static_cast<size_t>(t) <= pc) is_loop_[static_cast<size_t>(t)] = 1;
                }
            }
            if ((x.op == OP_LOCAL_GET || x.op == OP_LOCAL_SET || x.op == OP_LOCAL_TEE ||
                 (x.op == M_SELECT_K && x.a != ~0u)) &&
                x.a >= nlocals_)
                return false;
        }
        pc += n;
    }
    has_fuel_ = regions.has_fuel;

    for (size_t pc = 0; pc < size_ && !failed_;) {
        if (is_label[pc]) at_label(pc);
        ms.clear();
        size_t n = expand_operator(code_, pc, size_, ms);
        pc_of_micro_ = pc;
        for (const Micro& x : ms) {
            if (!reachable_) break;
            // As the baseline: a charge that may have run out is tested before anything that can be seen from
            // outside, and before a backward branch.
            if (x.op != OP_FUEL && x.op != OP_FUEL_EPOCH && x.op != OP_EPOCH &&
                (operator_observable(x.op) ||
                 (x.target >= 0 && label_of_pc_[static_cast<size_t>(x.target)] >= 0 &&
                  labels_[static_cast<size_t>(label_of_pc_[static_cast<size_t>(x.target)])].ir >= 0)))
                settle_next_ = true;
            if (x.op == OP_BR_TABLE) settle_next_ = true;
            if (!operate(x)) return false;
            if (failed_) return false;
        }
        pc += n;
    }
    if (failed_) return false;
    if (reachable_) {
        Ins t{I_TRAP};
        add(t);
    }
    return true;
}

bool OptGen::helper(uint32_t op, uint32_t pops, uint32_t pushes, uint32_t a, uint32_t b) {
    if (!NativeHelpers::slot_helper(op) || pops > stack_.size()) return false;
    Ins h{I_HELPER};
    h.x = op;
    h.y = static_cast<uint32_t>(stack_.size() - pops);
    h.z = a;
    h.w = b;
    h.list = static_cast<uint32_t>(lists_.size());
    h.nlist = pops;
    for (size_t i = stack_.size() - pops; i < stack_.size(); ++i) lists_.push_back(stack_[i]);
    for (uint32_t i = 0; i < pops; ++i) pop();
    if (pushes) h.dst = new_temp();
    add(h);
    if (pushes) push(vr(h.dst));
    return true;
}

bool OptGen::numeric(uint32_t op) {
    if (NativeHelpers::slot_helper(op)) {
        // Operators without inline code: the runtime's helpers, as the baseline calls them.
        bool two = op == OP_F32_MIN || op == OP_F32_MAX || op == OP_F64_MIN || op == OP_F64_MAX;
        return helper(op, two ? 2 : 1, 1, 0, 0);
    }
    if (is_unary(op)) {
        Arg a = pop();
        uint64_t r;
        if (a.is_const() && fold(op, a.k, 0, r)) {
            push(konst(r));
            return true;
        }
        // Wrapping an i64 whose upper half is already zero leaves it as it is.
        if (op == OP_I32_WRAP_I64 && below_2_32(a)) {
            push(a);
            return true;
        }
        int32_t t = new_temp();
        add(Ins{op, t, a});
        push(vr(t));
        return true;
    }
    Arg b = pop(), a = pop();
    uint64_t r;
    if (a.is_const() && b.is_const() && fold(op, a.k, b.k, r)) {
        push(konst(r));
        return true;
    }
    bool w = is_64bit_result(op);
    uint64_t ones = w ? UINT64_MAX : 0xFFFFFFFFu;
    compare_upper_half(op, a, b);
    // Unsigned division and remainder by a power of two: a shift, a mask.
    if (b.is_const() &&
        (op == OP_I32_DIV_U || op == OP_I32_REM_U || op == OP_I64_DIV_U || op == OP_I64_REM_U)) {
        bool wide = op == OP_I64_DIV_U || op == OP_I64_REM_U;
        uint64_t k = wide ? b.k : static_cast<uint32_t>(b.k);
        if (k && (k & (k - 1)) == 0) {
            bool div = op == OP_I32_DIV_U || op == OP_I64_DIV_U;
            uint32_t nop = div ? (wide ? OP_I64_SHR_U : OP_I32_SHR_U) : (wide ? OP_I64_AND : OP_I32_AND);
            push(a);
            push(konst(div ? static_cast<uint64_t>(std::countr_zero(k)) : k - 1));
            return numeric(nop);
        }
    }
    // Identities: the value itself.
    if (b.is_const()) {
        uint64_t k = w ? b.k : static_cast<uint32_t>(b.k);
        bool same = false;
        switch (op) {
            case OP_I32_ADD:
            case OP_I64_ADD:
            case OP_I32_SUB:
            case OP_I64_SUB:
            case OP_I32_OR:
            case OP_I64_OR:
            case OP_I32_XOR:
            case OP_I64_XOR:
                same = k == 0;
                break;
            case OP_I32_SHL:
            case OP_I32_SHR_S:
            case OP_I32_SHR_U:
            case OP_I32_ROTL:
            case OP_I32_ROTR:
                same = (k & 31) == 0;
                break;
            case OP_I64_SHL:
            case OP_I64_SHR_S:
            case OP_I64_SHR_U:
            case OP_I64_ROTL:
            case OP_I64_ROTR:
                same = (k & 63) == 0;
                break;
            case OP_I32_MUL:
            case OP_I64_MUL:
                same = k == 1;
                break;
            case OP_I32_AND:
            case OP_I64_AND:
                same = k == ones;
                break;
            default:
                break;
        }
        if (same) {
            push(a);
            return true;
        }
    }
    // a + (b << k), a a register or a constant: one lea (the sum wraps at 32 bits as the add does).
    if (op == OP_I32_ADD) {
        Arg base = a, shifted = b;
        if (!just_made(shifted) && just_made(base)) std::swap(base, shifted);
        if (just_made(shifted)) {
            const Ins& d = ir_.back();
            if (d.op == OP_I32_SHL && d.b.is_const() && (d.b.k & 31) >= 1 && (d.b.k & 31) <= 3 &&
                !d.a.is_const()) {
                Ins l{I_LEA, -1, base, d.a};
                l.x = static_cast<uint32_t>(d.b.k & 31);
                kill(ir_.size() - 1);
                int32_t t = new_temp();
                l.dst = t;
                add(l);
                push(vr(t));
                return true;
            }
        }
    }
    int32_t t = new_temp();
    add(Ins{op, t, a, b});
    push(vr(t));
    return true;
}

// A function whose code is short and runs straight through to its return: no branch, loop, call or helper.
bool OptGen::can_inline(uint32_t fi) {
    constexpr uint32_t max_words = 64, max_inlined_words = 4096;
    if (inlinable_.empty()) inlinable_.assign(m_.funcs.size(), -1);
    if (inlinable_[fi] < 0) {
        const CompiledFunc& f = m_.funcs[fi];
        bool ok = fi != index_ && f.code_size <= max_words && f.code_size > 0;
        std::vector<Micro> ms;
        for (size_t pc = 0; ok && pc < f.code_size;) {
            ms.clear();
            size_t n = expand_operator(f.code, pc, f.code_size, ms);
            if (n == 0) break;
            for (size_t k = 0; ok && k < ms.size(); ++k) {
                uint32_t op = ms[k].op;
                bool last = pc + n == f.code_size && k + 1 == ms.size();
                if (op == OP_RETURN) {
                    ok = last;
                } else if (operator_is_numeric(op)) {
                    ok = !NativeHelpers::slot_helper(op);
                } else if (!operator_is_memory(op)) {
                    switch (op) {
                        case OP_I64_CONST:
                        case OP_LOCAL_GET:
                        case OP_LOCAL_SET:
                        case OP_LOCAL_TEE:
                        case OP_DROP:
                        case OP_SELECT:
                        case M_SELECT_K:
                        case OP_GLOBAL_GET:
                        case OP_GLOBAL_SET:
                        case OP_MEMORY_SIZE:
                        case OP_REF_IS_NULL:
                        case OP_FUEL:
                        case OP_FUEL_EPOCH:
                        case OP_EPOCH:
                            break;
                        default:
                            ok = false;
                    }
                }
                if (ms[k].target >= 0) ok = false;
                if ((op == OP_LOCAL_GET || op == OP_LOCAL_SET || op == OP_LOCAL_TEE ||
                     (op == M_SELECT_K && ms[k].a != ~0u)) &&
                    ms[k].a >= f.num_params + f.num_locals)
                    ok = false;
                if (last && op != OP_RETURN) ok = false;
            }
            pc += n;
        }
        inlinable_[fi] = ok ? 1 : 0;
    }
    return inlinable_[fi] == 1 && inlined_words_ + m_.funcs[fi].code_size <= max_inlined_words;
}

bool OptGen::inline_call(uint32_t fi) {
    const CompiledFunc& f = m_.funcs[fi];
    size_t h = stack_.size();
    if (f.num_params > h) return false;
    inlined_words_ += f.code_size;
    size_t base = h - f.num_params;
    // The call's checks, as the callee's entry makes them: the call depth and the value stack.
    Ins check{I_FRAME_CHECK};
    check.y = static_cast<uint32_t>(8 * (uint64_t{nlocals_} + 1 + base + f.num_params + f.frame_slots));
    if (8 * (uint64_t{nlocals_} + 1 + base + f.num_params + f.frame_slots) > INT32_MAX) return false;
    add(check);
    // Parameters: the arguments themselves, unless one is a value used once (it gets a register).
    callee_locals_.assign(f.num_params + f.num_locals, konst(0));
    for (uint32_t k = 0; k < f.num_params; ++k) {
        Arg a = stack_[base + k];
        if (is_temp(a.v)) {
            int32_t r = new_temp();
            callee_local_[static_cast<size_t>(r)] = 1;
            add(Ins{I_MOV, r, a});
            a = vr(r);
        }
        callee_locals_[k] = a;
    }
    for (uint32_t k = 0; k < f.num_params; ++k) pop();
    // Its one region runs nothing observable when no operator in it is.
    std::vector<Micro> ms;
    inline_quiet_ = true;
    for (size_t pc = 0; pc < f.code_size;) {
        ms.clear();
        size_t n = expand_operator(f.code, pc, f.code_size, ms);
        for (const Micro& x : ms)
            if (x.op != OP_FUEL && x.op != OP_FUEL_EPOCH && x.op != OP_EPOCH && operator_observable(x.op))
                inline_quiet_ = false;
        pc += n;
    }
    inlining_ = true;
    inline_ = &f;
    inline_base_ = stack_.size();
    inline_frame_ = nlocals_ + 1 + static_cast<uint32_t>(base);
    bool ok = true;
    uint32_t results = 0;
    for (size_t pc = 0; ok && pc < f.code_size;) {
        ms.clear();
        size_t n = expand_operator(f.code, pc, f.code_size, ms);
        for (const Micro& x : ms) {
            if (x.op == OP_RETURN) {
                results = x.a;
                break;
            }
            if (x.op != OP_FUEL && x.op != OP_FUEL_EPOCH && x.op != OP_EPOCH && operator_observable(x.op))
                settle_next_ = true;
            if (!operate(x) || failed_) {
                ok = false;
                break;
            }
        }
        pc += n;
    }
    inlining_ = false;
    inline_ = nullptr;
    if (!ok || stack_.size() < inline_base_ + results) return false;
    // The results, in place of the callee's operands.
    std::vector<Arg> out(stack_.end() - results, stack_.end());
    while (stack_.size() > inline_base_) pop();
    for (const Arg& a : out) push(a);
    // Leaving the callee: its return is observable, as the call's end is.
    settle_next_ = true;
    return true;
}

bool OptGen::operate(const Micro& x) {
    uint32_t op = x.op;
    if (operator_is_numeric(op)) return numeric(op);
    if (operator_is_memory(op)) {
        if (op >= OP_I32_STORE) {
            Arg v = pop(), addr = pop();
            Ins s{op, -1, addr, v};
            s.x = x.a;
            add(s);
        } else {
            Arg addr = pop();
            Ins l{op, -1, addr};
            l.x = x.a;
            index_address(l);
            l.dst = new_temp();
            add(l);
            push(vr(l.dst));
        }
        return true;
    }
    switch (op) {
        case OP_I64_CONST:
            push(konst(x.imm));
            return true;
        case OP_LOCAL_GET:
            push_local(x.a);
            return true;
        case OP_LOCAL_SET:
            set_local(x.a, pop());
            return true;
        case OP_LOCAL_TEE: {
            Arg v = pop();
            set_local(x.a, v);
            push_local(x.a);
            return true;
        }
        case OP_DROP:
            pop();
            return true;
        case OP_SELECT:
        case M_SELECT_K: {
            Arg c = pop();
            Arg b, a;
            if (op == M_SELECT_K) {
                b = konst(x.imm);
                if (x.a == ~0u) {
                    a = pop();
                } else {
                    // The local is read here, as the fused operator reads it.
                    push_local(x.a);
                    a = pop();
                }
            } else {
                b = pop();
                a = pop();
            }
            if (c.is_const()) {
                push(static_cast<uint32_t>(c.k) ? a : b);
                return true;
            }
            int32_t t = new_temp();
            // A constant second value goes to a scratch register, which the comparison must then leave alone
            // (it takes one only for a 64-bit constant that is no 32-bit immediate).
            auto scratch_free = [&](const Ins& d) {
                return !b.is_const() || !is_compare64(d.op) || !d.b.is_const() || fits32(d.b.k);
            };
            if (just_made(c) && is_int_compare(ir_.back().op) && scratch_free(ir_.back())) {
                Ins d = ir_.back();
                kill(ir_.size() - 1);
                Ins s{I_SELECT_CMP, t, d.a, d.b, a};
                s.y = d.op;
                s.list = static_cast<uint32_t>(lists_.size());
                s.nlist = 1;
                lists_.push_back(b);
                add(s);
            } else {
                add(Ins{I_SELECT, t, a, b, c});
            }
            push(vr(t));
            return true;
        }
        case OP_GLOBAL_GET: {
            int32_t t = new_temp();
            Ins g{I_GLOBAL_GET, t};
            g.x = x.a;
            add(g);
            push(vr(t));
            return true;
        }
        case OP_GLOBAL_SET: {
            Ins g{I_GLOBAL_SET, -1, pop()};
            g.x = x.a;
            add(g);
            return true;
        }
        case OP_MEMORY_SIZE: {
            int32_t t = new_temp();
            add(Ins{I_MEMORY_SIZE, t});
            push(vr(t));
            return true;
        }
        case OP_REF_IS_NULL: {
            Arg a = pop();
            if (a.is_const()) {
                push(konst(a.k == 0));
                return true;
            }
            int32_t t = new_temp();
            add(Ins{I_REF_IS_NULL, t, a});
            push(vr(t));
            return true;
        }
        case OP_UNREACHABLE: {
            Ins t{I_TRAP};
            t.x = status_of(TrapCode::Unreachable);
            add(t);
            reachable_ = false;
            return true;
        }
        case OP_FUEL:
        case OP_FUEL_EPOCH: {
            Ins f{I_FUEL};
            f.x = x.a;
            bool quiet = inlining_ ? inline_quiet_ : quiet_[pc_of_micro_];
            f.y = (quiet ? 1u : 0u) | (op == OP_FUEL_EPOCH ? 2u : 0u);
            add(f);
            if (op == OP_FUEL) return true;
            [[fallthrough]];
        }
        case OP_EPOCH: {
            Ins e{I_EPOCH};
            if (inlining_) {
                e.y = inline_frame_ + inline_->num_params + inline_->num_locals +
                      static_cast<uint32_t>(stack_.size() - inline_base_);
                e.w = 1;
            } else {
                e.y = nlocals_ + static_cast<uint32_t>(stack_.size());
            }
            add(e);
            return true;
        }
        case OP_BR:
            return jump(x.target, 0, 0);
        case OP_BR_UNWIND:
            return jump(x.target, x.b, x.c);
        case OP_BR_IF:
            return branch_on(pop(), true, x.target, 0, 0);
        case OP_BR_UNLESS:
            return branch_on(pop(), false, x.target, 0, 0);
        case OP_BR_IF_UNWIND:
            return branch_on(pop(), true, x.target, x.b, x.c);
        case M_BR_CMP: {
            Arg b = pop(), a = pop();
            uint64_t r;
            if (a.is_const() && b.is_const() && fold(x.a, a.k, b.k, r))
                return branch_on(konst(r), true, x.target, 0, 0);
            compare_upper_half(x.a & ~negated, a, b);
            Ins br{I_BRCMP};
            br.a = a;
            br.b = b;
            br.y = x.a;
            return branch(br, x.target, 0, 0);
        }
        case OP_BR_TABLE: {
            Arg idx = pop();
            uint32_t n = x.a;
            if (idx.is_const()) {
                uint32_t e = std::min(static_cast<uint32_t>(idx.k), n);
                size_t at = x.b + e * 3;
                return jump(static_cast<int64_t>(at) + static_cast<int32_t>(code_[at]), code_[at + 1],
                            code_[at + 2]);
            }
            Ins t{I_BRTABLE};
            // A selector made by subtracting a small constant k: the table is indexed by the value itself,
            // its first k entries the default (where the difference would wrap around).
            if (just_made(idx)) {
                const Ins& d = ir_.back();
                Arg v = d.a, c = d.b;
                if (v.is_const()) std::swap(v, c);
                uint32_t k = 0u - static_cast<uint32_t>(c.k);
                if (d.op == OP_I32_ADD && d.dst == idx.v && c.is_const() && !v.is_const() && k != 0 &&
                    k <= max_table_bias) {
                    idx = v;
                    t.w = k;
                    kill(ir_.size() - 1);
                }
            }
            t.a = idx;
            // A local's bound serves addresses only: tables keep to what the selector's own instruction shows
            // (a table of up to 1,024 entries for each `switch` on a byte kept in a local made the code 3% larger
            // for the same instructions run).
            t.z = is_local(idx.v) ? UINT32_MAX : largest(idx);
            t.list = static_cast<uint32_t>(lists_.size());
            t.nlist = n + 1;
            lists_.resize(lists_.size() + n + 1);
            std::vector<std::pair<int32_t, std::vector<std::pair<int32_t, Arg>>>> edges;
            for (uint32_t e = 0; e <= n; ++e) {
                size_t at = x.b + e * 3;
                int32_t l = label_at(static_cast<int64_t>(at) + static_cast<int32_t>(code_[at]));
                std::vector<std::pair<int32_t, Arg>> moves;
                if (l < 0 || !edge(l, code_[at + 1], code_[at + 2], moves)) return false;
                if (moves.empty()) {
                    lists_[t.list + e] = konst(static_cast<uint32_t>(l));
                } else {
                    int32_t via = new_label();
                    lists_[t.list + e] = konst(static_cast<uint32_t>(via));
                    edges.push_back({via, std::move(moves)});
                    edges.back().second.push_back({l, konst(0)});  // the target, last
                }
            }
            add(t);
            for (auto& [via, moves] : edges) {
                int32_t target = moves.back().first;
                moves.pop_back();
                place(via);
                emit_moves(moves);
                Ins j{I_JMP};
                j.x = static_cast<uint32_t>(target);
                add(j);
            }
            reachable_ = false;
            return true;
        }
        case OP_RETURN: {
            uint32_t n = x.a;
            if (n > stack_.size()) return false;
            Ins r{I_RET};
            r.list = static_cast<uint32_t>(lists_.size());
            r.nlist = n;
            for (size_t i = stack_.size() - n; i < stack_.size(); ++i) lists_.push_back(stack_[i]);
            for (uint32_t i = 0; i < n; ++i) pop();
            add(r);
            reachable_ = false;
            return true;
        }
        case OP_CALL:
        case OP_CALL_LOCAL:
        case OP_CALL_INDIRECT: {
            Ins c{I_CALL};
            const FuncType* type = nullptr;
            if (op == OP_CALL_INDIRECT) {
                if (x.a >= m_.types.size()) return false;
                c.op = I_CALL_GENERIC;
                c.x = x.a;
                c.w = x.b;
                type = &m_.types[x.a];
                c.a = pop();
            } else if (op == OP_CALL && x.a < m_.num_imported_funcs) {
                c.op = I_CALL_GENERIC;
                c.x = x.a;
                c.w = ~0u;
                type = &m_.types[m_.func_types[x.a]];
            } else {
                uint32_t fi = op == OP_CALL ? x.a - m_.num_imported_funcs : x.a;
                if (fi >= m_.funcs.size()) return false;
                if (!inlining_ && can_inline(fi)) return inline_call(fi);
                c.x = fi;
                type = &m_.types[m_.funcs[fi].type_index];
            }
            auto np = static_cast<uint32_t>(type->params.size());
            auto nr = static_cast<uint32_t>(type->results.size());
            size_t h = stack_.size();
            if (np > h) return false;
            c.y = static_cast<uint32_t>(h - np);
            c.z = np;
            c.list = static_cast<uint32_t>(lists_.size());
            for (size_t i = h - np; i < h; ++i) lists_.push_back(stack_[i]);
            for (uint32_t i = 0; i < np; ++i) pop();
            std::vector<int32_t> results;
            if (nr == 1) {
                c.dst = new_temp();
                results.push_back(c.dst);
            } else {
                for (uint32_t i = 0; i < nr; ++i) {
                    results.push_back(new_temp());
                    lists_.push_back(vr(results.back()));
                }
            }
            c.nlist = static_cast<uint32_t>(lists_.size()) - c.list;
            size_t at = add(c);
            for (int32_t r : results) {
                def_at_[static_cast<size_t>(r)] = static_cast<int32_t>(at);
                push(vr(r));
            }
            return true;
        }
        case OP_RETURN_CALL: {
            if (x.a < m_.num_imported_funcs) return false;  // into the host or another instance: the baseline
            uint32_t fi = x.a - m_.num_imported_funcs;
            if (fi >= m_.funcs.size()) return false;
            uint32_t np = m_.funcs[fi].num_params;
            size_t h = stack_.size();
            if (np > h) return false;
            Ins c{I_TAIL_CALL};
            c.x = fi;
            c.z = np;
            c.list = static_cast<uint32_t>(lists_.size());
            c.nlist = np;
            for (size_t i = h - np; i < h; ++i) lists_.push_back(stack_[i]);
            for (uint32_t i = 0; i < np; ++i) pop();
            add(c);
            reachable_ = false;
            return true;
        }
        case OP_TABLE_GET:
            return helper(op, 1, 1, x.a, 0);
        case OP_TABLE_SET:
            return helper(op, 2, 0, x.a, 0);
        case OP_MEMORY_GROW:
            return helper(op, 1, 1, 0, 0);
        case OP_MEMORY_INIT:
            return helper(op, 3, 0, x.a, 0);
        case OP_DATA_DROP:
            return helper(op, 0, 0, x.a, 0);
        case OP_MEMORY_COPY:
            return helper(op, 3, 0, 0, 0);
        case OP_MEMORY_FILL:
            return helper(op, 3, 0, 0, 0);
        case OP_TABLE_INIT:
            return helper(op, 3, 0, x.a, x.b);
        case OP_ELEM_DROP:
            return helper(op, 0, 0, x.a, 0);
        case OP_TABLE_COPY:
            return helper(op, 3, 0, x.a, x.b);
        case OP_TABLE_GROW:
            return helper(op, 2, 1, x.a, 0);
        case OP_TABLE_SIZE:
            return helper(op, 0, 1, x.a, 0);
        case OP_TABLE_FILL:
            return helper(op, 3, 0, x.a, 0);
        case OP_REF_FUNC:
            return helper(op, 0, 1, x.a, 0);
        default:
            return false;  // the baseline compiles the function
    }
}

// --- loop-invariant globals ---

// A global read inside a loop that calls nothing (no call, helper or tail call) and does not set it is loaded
// once before the loop into a register of its own, and each read in the loop becomes a copy of that register.
// Within such a loop only the epoch callback can change a global: the register is loaded again after each
// callback (`finish`), and at each loop entry from other code (`loop_entries`). Branches from before the loop
// that arrive at its header (a block ending where the loop starts) are moved to a label of their own in front
// of the loads, so that every way into the loop passes them.
void OptGen::hoist_globals() {
    size_t n = ir_.size();
    hoisted_global_.assign(static_cast<size_t>(nvregs_), -1);
    // Each loop: its header and its last backward branch, outer loops first.
    std::vector<int64_t> last_back(labels_.size(), -1);
    for (size_t i = 0; i < n; ++i)
        each_target(ir_[i], [&](uint32_t& l) {
            int32_t at = labels_[l].ir;
            if (at >= 0 && static_cast<size_t>(at) <= i) last_back[l] = static_cast<int64_t>(i);
        });
    std::vector<uint32_t> loops;
    for (uint32_t l = 0; l < labels_.size(); ++l)
        if (last_back[l] >= 0) loops.push_back(l);
    std::sort(loops.begin(), loops.end(),
              [&](uint32_t a, uint32_t b) { return labels_[a].ir < labels_[b].ir; });
    struct Hoist {
        uint32_t label;
        int32_t preheader;
        std::vector<std::pair<int32_t, uint32_t>> loads;  // register, global
    };
    std::vector<Hoist> hoists;
    for (uint32_t l : loops) {
        auto from = static_cast<size_t>(labels_[l].ir), to = static_cast<size_t>(last_back[l]);
        std::vector<uint32_t> set;
        bool calls = false;
        for (size_t i = from; i <= to && !calls; ++i) {
            uint32_t op = ir_[i].op;
            calls = op == I_CALL || op == I_CALL_GENERIC || op == I_HELPER || op == I_TAIL_CALL;
            if (op == I_GLOBAL_SET) set.push_back(ir_[i].x);
        }
        if (calls) continue;
        Hoist h{l, -1, {}};
        for (size_t i = from; i <= to; ++i) {
            Ins& ins = ir_[i];
            if (ins.op != I_GLOBAL_GET || std::find(set.begin(), set.end(), ins.x) != set.end()) continue;
            auto it =
                std::find_if(h.loads.begin(), h.loads.end(), [&](auto& p) { return p.second == ins.x; });
            int32_t g;
            if (it != h.loads.end()) {
                g = it->first;
            } else {
                g = nvregs_++;
                var_of_.push_back(nvars_++);
                def_at_.push_back(-1);
                callee_local_.push_back(0);
                hoisted_global_.push_back(ins.x);
                hoisted_.push_back(g);
                h.loads.push_back({g, ins.x});
            }
            Ins copy{I_MOV, ins.dst, vr(g)};
            copy.settle = ins.settle;
            ins = copy;
        }
        if (h.loads.empty()) continue;
        for (size_t i = 0; i < from; ++i)
            each_target(ir_[i], [&](uint32_t& t) {
                if (t != l) return;
                if (h.preheader < 0) {
                    h.preheader = static_cast<int32_t>(labels_.size());
                    labels_.push_back(Label(labels_[l].wasm_pc));
                    labels_.back().preheader = true;
                }
                t = static_cast<uint32_t>(h.preheader);
            });
        hoists.push_back(std::move(h));
    }
    if (hoists.empty()) return;
    std::vector<Ins> out;
    out.reserve(n + 4 * hoists.size());
    size_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        if (next < hoists.size() && static_cast<size_t>(labels_[hoists[next].label].ir) == i) {
            const Hoist& h = hoists[next++];
            if (h.preheader >= 0) {
                Ins p{I_LABEL};
                p.x = static_cast<uint32_t>(h.preheader);
                out.push_back(p);
            }
            for (auto [g, x] : h.loads) {
                Ins load{I_GLOBAL_GET, g};
                load.x = x;
                out.push_back(load);
            }
        }
        out.push_back(ir_[i]);
    }
    ir_ = std::move(out);
    for (size_t i = 0; i < ir_.size(); ++i)
        if (ir_[i].op == I_LABEL) labels_[ir_[i].x].ir = static_cast<int32_t>(i);
}

// --- liveness and allocation ---

// A jump or branch of the register form, and whatever else ends a block: a return, a trap, a tail call.
constexpr bool branches_away(uint32_t op) {
    return op == I_JMP || op == I_BRIF || op == I_BRCMP || op == I_BRTEST || op == I_BRTABLE;
}
constexpr bool ends_block(uint32_t op) {
    return branches_away(op) || op == I_RET || op == I_TRAP || op == I_TAIL_CALL;
}

bool OptGen::analyse() {
    size_t n = ir_.size();
    if (n == 0) return false;
    // Blocks: a label starts one, a branch, jump, return or trap ends one.
    std::vector<size_t> block_start;
    std::vector<int32_t> block_of_ins(n, 0);
    for (size_t i = 0; i < n; ++i) {
        uint32_t op = ir_[i].op;
        if (i == 0 || op == I_LABEL) {
            if (block_start.empty() || block_start.back() != i) block_start.push_back(i);
        }
        block_of_ins[i] = static_cast<int32_t>(block_start.size() - 1);
        if (ends_block(op) && i + 1 < n && ir_[i + 1].op != I_LABEL) block_start.push_back(i + 1);
    }
    size_t nb = block_start.size();
    size_t words = (static_cast<size_t>(nvars_) + 63) / 64;
    if (uint64_t{nb} * words * 64 > max_liveness_bits) return false;
    std::vector<std::vector<int32_t>> succ(nb);
    auto label_block = [&](uint32_t l) -> int32_t {
        int32_t at = labels_[l].ir;
        return at < 0 ? -1 : block_of_ins[static_cast<size_t>(at)];
    };
    for (size_t b = 0; b < nb; ++b) {
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        const Ins& last = ir_[end - 1];
        switch (last.op) {
            case I_JMP:
                succ[b].push_back(label_block(last.x));
                break;
            case I_BRIF:
            case I_BRCMP:
            case I_BRTEST:
                succ[b].push_back(label_block(last.x));
                if (b + 1 < nb) succ[b].push_back(static_cast<int32_t>(b + 1));
                break;
            case I_BRTABLE:
                for (uint32_t e = 0; e < last.nlist; ++e)
                    succ[b].push_back(label_block(static_cast<uint32_t>(lists_[last.list + e].k)));
                break;
            case I_RET:
            case I_TRAP:
            case I_TAIL_CALL:
                break;
            default:
                if (b + 1 < nb) succ[b].push_back(static_cast<int32_t>(b + 1));
                break;
        }
        for (int32_t s : succ[b])
            if (s < 0) return false;
    }
    Constants constants = constants_at_reads(block_start, block_of_ins, succ);
    n = ir_.size();
    nb = block_start.size();
    if (uint64_t{nb} * words * 64 > max_liveness_bits) return false;
    std::vector<uint64_t> use(nb * words, 0), def(nb * words, 0), in(nb * words, 0), out(nb * words, 0);
    auto bit = [&](std::vector<uint64_t>& set, size_t b, int32_t var) -> uint64_t& {
        return set[b * words + static_cast<size_t>(var) / 64];
    };
    auto mask = [](int32_t var) { return uint64_t{1} << (var % 64); };
    for (size_t b = 0; b < nb; ++b) {
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        for (size_t i = block_start[b]; i < end; ++i) {
            const Ins& ins = ir_[i];
            uses(ins, [&](int32_t v) {
                int32_t var = var_of_[static_cast<size_t>(v)];
                if (var >= 0 && !(bit(def, b, var) & mask(var))) bit(use, b, var) |= mask(var);
            });
            defs(ins, [&](int32_t v) {
                int32_t var = var_of_[static_cast<size_t>(v)];
                if (var >= 0) bit(def, b, var) |= mask(var);
            });
        }
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t b = nb; b-- > 0;) {
            for (size_t w = 0; w < words; ++w) {
                uint64_t o = 0;
                for (int32_t s : succ[b]) o |= in[static_cast<size_t>(s) * words + w];
                out[b * words + w] = o;
                uint64_t ni = use[b * words + w] | (o & ~def[b * words + w]);
                if (ni != in[b * words + w]) {
                    in[b * words + w] = ni;
                    changed = true;
                }
            }
        }
    }

    if (constants != Constants::none) drop_unread_constants(block_start, out, words);
    // A table's way whose writes all went: the table goes to the target itself again (the way is unreachable).
    for (const Way& w : ways_) {
        auto at = static_cast<size_t>(labels_[static_cast<size_t>(w.label)].ir);
        bool empty = true;
        for (size_t k = at + 1; empty && ir_[k].op != I_JMP; ++k) empty = ir_[k].op == I_NOP;
        if (!empty) continue;
        for (size_t k = at; k-- > 0;) {
            Ins& t = ir_[k];
            if (t.op != I_BRTABLE) continue;
            for (uint32_t e = 0; e < t.nlist; ++e)
                if (lists_[t.list + e].k == static_cast<uint64_t>(w.label)) lists_[t.list + e].k = static_cast<uint64_t>(w.target);
            break;
        }
    }
    propagate_constants(in, out, words);

    // One range per virtual register.
    std::vector<int32_t> reg_of_var(static_cast<size_t>(nvars_), -1);
    for (int32_t v = 0; v < nvregs_; ++v)
        if (var_of_[static_cast<size_t>(v)] >= 0)
            reg_of_var[static_cast<size_t>(var_of_[static_cast<size_t>(v)])] = v;
    start_.assign(static_cast<size_t>(nvregs_), INT32_MAX);
    end_.assign(static_cast<size_t>(nvregs_), -1);
    auto extend = [&](int32_t v, int32_t p) {
        start_[static_cast<size_t>(v)] = std::min(start_[static_cast<size_t>(v)], p);
        end_[static_cast<size_t>(v)] = std::max(end_[static_cast<size_t>(v)], p);
    };
    for (size_t b = 0; b < nb; ++b) {
        size_t last = (b + 1 < nb ? block_start[b + 1] : n) - 1;
        for (size_t w = 0; w < words; ++w) {
            for (uint64_t bits = in [b * words + w]; bits; bits &= bits - 1) {
                int32_t var = static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
                extend(reg_of_var[static_cast<size_t>(var)], static_cast<int32_t>(2 * block_start[b]));
            }
            for (uint64_t bits = out[b * words + w]; bits; bits &= bits - 1) {
                int32_t var = static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
                extend(reg_of_var[static_cast<size_t>(var)], static_cast<int32_t>(2 * last + 1));
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        uses(ir_[i], [&](int32_t v) { extend(v, static_cast<int32_t>(2 * i)); });
        defs(ir_[i], [&](int32_t v) { extend(v, static_cast<int32_t>(2 * i + 1)); });
    }
    // What the entry and each loop header take from the frame.
    auto live_list = [&](size_t b) {
        std::vector<int32_t> l;
        for (size_t w = 0; w < words; ++w)
            for (uint64_t bits = in [b * words + w]; bits; bits &= bits - 1)
                l.push_back(reg_of_var[w * 64 + static_cast<size_t>(std::countr_zero(bits))]);
        return l;
    };
    if (nb) live_in_entry_ = live_list(0);
    live_in_loop_.assign(labels_.size(), {});
    for (size_t l = 0; l < labels_.size(); ++l) {
        const Label& lab = labels_[l];
        if (lab.ir < 0 || !loop_header(lab)) continue;
        live_in_loop_[l] = live_list(static_cast<size_t>(block_of_ins[static_cast<size_t>(lab.ir)]));
    }
    return true;
}

// Constants a dispatch loop's header writes, where they are read. A local or operand register that the
// straight-line code of a loop's header writes with a constant, where that code ends in a table jump
// (QuickJS's dispatch writes a value tag's 64-bit constant into a local there, which its handlers read before
// writing it; other loops gain next to nothing and would only cost compile time) is, at each read that every
// way to it reaches with the same constant since its last write, that constant; an operation of constants
// alone becomes its result (as the translation folds it). So the constant is built where it is read (an immediate, a compare of an upper
// half, a register loaded there) instead of at the header for every round. Where ways that bring the constant
// join ways that do not, the constant is written on those ways: before their jump or conditional branch, or on
// a way of its own from a table to each of its targets that needs it (a dispatch's other handlers pay nothing):
// a write of the value the register holds there already. The header's write then goes where nothing reads it
// (see `drop_unread_constants`). Found by one pass over the blocks in order, which sees every way into a block
// before the block, since the translation lays blocks out so that only loops' back edges go back (a function
// where another way goes back is left as it is); the entry and loop headers (where other code enters with the
// frame as it stands) know nothing.
OptGen::Constants OptGen::constants_at_reads(std::vector<size_t>& block_start, std::vector<int32_t>& block_of,
                                             std::vector<std::vector<int32_t>>& succ) {
    size_t nb = block_start.size(), n = ir_.size();
    // The candidates, found from the loops' labels: most functions have none and pay only for this.
    std::vector<int32_t> cand;  // per local or operand register: its index among the candidates, or -1
    std::vector<int32_t> vreg_of_cand;
    for (size_t l = 0; l < labels_.size(); ++l) {
        const Label& lab = labels_[l];
        if (lab.ir < 0 || !loop_header(lab)) continue;
        auto i = static_cast<size_t>(lab.ir);
        if (i >= n || ir_[i].op != I_LABEL || ir_[i].x != l) continue;
        size_t end = i + 1;
        while (end < n && !ends_block(ir_[end].op) && ir_[end].op != I_LABEL) ++end;
        if (end == n || ir_[end].op != I_BRTABLE) continue;
        for (size_t k = i + 1; k < end; ++k) {
            const Ins& w = ir_[k];
            if (w.op != I_MOV || !w.a.is_const()) continue;
            int32_t var = var_of_[static_cast<size_t>(w.dst)];
            if (var < 0) continue;
            if (cand.empty()) cand.assign(static_cast<size_t>(nvars_), -1);
            if (cand[static_cast<size_t>(var)] >= 0) continue;
            cand[static_cast<size_t>(var)] = static_cast<int32_t>(vreg_of_cand.size());
            vreg_of_cand.push_back(w.dst);
        }
    }
    size_t nc = vreg_of_cand.size();
    if (nc == 0 || uint64_t{nb} * nc > max_liveness_bits / 16) return Constants::none;
    auto foldable = [](uint32_t op) {
        uint64_t r;
        return op < I_NOP && fold(op, 1, 1, r);
    };
    enum : uint8_t { unknown, known, varies };  // unknown: no way here yet
    // Per block and candidate: what it holds where the block starts, and where it ends.
    std::vector<uint8_t> kind(nb * nc, unknown), kind_out(nb * nc, unknown);
    std::vector<uint64_t> value(nb * nc, 0), value_out(nb * nc, 0);
    std::vector<uint8_t> reached(nb, 0), fixed(nb, 0);
    for (size_t b = 0; b < nb; ++b) {
        const Ins& first = ir_[block_start[b]];
        if (b == 0 || (first.op == I_LABEL && loop_header(labels_[first.x]))) {
            std::fill_n(kind.begin() + static_cast<ptrdiff_t>(b * nc), nc, varies);
            reached[b] = fixed[b] = 1;
        }
    }
    for (size_t b = 0; b < nb; ++b)
        for (int32_t s : succ[b])
            if (static_cast<size_t>(s) <= b && !fixed[static_cast<size_t>(s)]) return Constants::none;
    // What each register followed holds while a block is walked: known when its stamp is the walk's (so a new
    // walk forgets the temporaries and inlined callees' locals of the last one). Candidates start each block
    // with what the ways into it bring.
    std::vector<uint8_t> followed(static_cast<size_t>(nvregs_), 0);
    for (int32_t v = 0; v < nvregs_; ++v) followed[static_cast<size_t>(v)] = var_of_[static_cast<size_t>(v)] < 0;
    for (int32_t v : vreg_of_cand) followed[static_cast<size_t>(v)] = 1;
    std::vector<uint32_t> stamp(static_cast<size_t>(nvregs_), 0);
    std::vector<uint64_t> held(static_cast<size_t>(nvregs_), 0);
    uint32_t now = 0;
    std::vector<uint8_t> cur_kind(nc);
    std::vector<uint64_t> cur_value(nc);
    auto walk = [&](size_t b) {
        ++now;
        for (size_t c = 0; c < nc; ++c) {
            auto v = static_cast<size_t>(vreg_of_cand[c]);
            stamp[v] = kind[b * nc + c] == known ? now : 0;
            held[v] = value[b * nc + c];
        }
        auto known_value = [&](const Arg& a, uint64_t& k) {
            if (a.is_const()) {
                k = a.k;
                return true;
            }
            k = held[static_cast<size_t>(a.v)];
            return stamp[static_cast<size_t>(a.v)] == now;
        };
        auto write = [&](int32_t v, bool is_known, uint64_t k) {
            if (!followed[static_cast<size_t>(v)]) return;
            stamp[static_cast<size_t>(v)] = is_known ? now : 0;
            held[static_cast<size_t>(v)] = k;
        };
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        for (size_t at = block_start[b]; at < end; ++at) {
            Ins& i = ir_[at];
            uint64_t ka = 0, kb = 0, r = 0;
            bool is_known = false;
            if (i.dst >= 0) {
                if (i.op == I_MOV)
                    is_known = known_value(i.a, r);
                else if (known_value(i.a, ka) && (is_unary(i.op) || known_value(i.b, kb)) && foldable(i.op))
                    is_known = fold(i.op, ka, kb, r);
            }
            use_args(i, [&](Arg& a) {
                if (uint64_t k; known_value(a, k)) a = konst(k);
            });
            if (is_known && i.op != I_MOV) {
                Ins m{I_MOV, i.dst, konst(r)};
                m.settle = i.settle;
                i = m;
            }
            if (i.dst >= 0) write(i.dst, is_known, r);
            if (i.op == I_CALL || i.op == I_CALL_GENERIC)
                for (uint32_t k = i.z; k < i.nlist; ++k) write(lists_[i.list + k].v, false, 0);
        }
        for (size_t c = 0; c < nc; ++c) {
            auto v = static_cast<size_t>(vreg_of_cand[c]);
            cur_kind[c] = kind_out[b * nc + c] = stamp[v] == now ? known : varies;
            cur_value[c] = value_out[b * nc + c] = held[v];
        }
    };
    for (size_t b = 0; b < nb; ++b) {
        if (!reached[b]) continue;
        walk(b);
        for (int32_t s : succ[b]) {
            auto sb = static_cast<size_t>(s);
            if (fixed[sb]) continue;
            bool first = !reached[sb];
            reached[sb] = 1;
            // Every way here with the same constant, or it varies.
            for (size_t c = 0; c < nc; ++c) {
                uint8_t& k = kind[sb * nc + c];
                uint64_t& v = value[sb * nc + c];
                if (first) {
                    k = cur_kind[c];
                    v = cur_value[c];
                } else if (k == known && (cur_kind[c] != known || cur_value[c] != v)) {
                    k = varies;
                }
            }
        }
    }
    // Instructions to add, in order: before instruction `at` (inside block `block`), or after its end.
    struct Added {
        size_t at;
        size_t block;
        Ins ins;
    };
    std::vector<Added> writes;
    std::vector<uint8_t> written(nc);
    std::vector<std::pair<int32_t, std::vector<size_t>>> split;  // per target of a table: its constants
    std::vector<size_t> seen(nb, SIZE_MAX);
    std::vector<size_t> tables;  // blocks whose table now goes to ways of its own
    size_t ways_from = ways_.size();
    for (size_t b = 0; b < nb; ++b) {
        if (!reached[b]) continue;
        const uint8_t* out_kind = &kind_out[b * nc];
        const uint64_t* out_value = &value_out[b * nc];
        auto write_at = [&](size_t at, size_t c) {
            if (written[c]) return;
            written[c] = 1;
            writes.push_back({at, b, Ins{I_MOV, vreg_of_cand[c], konst(out_value[c])}});
        };
        std::fill(written.begin(), written.end(), 0);
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        Ins& last = ir_[end - 1];
        bool branches = branches_away(last.op);
        split.clear();
        size_t targets = 0;
        for (int32_t s : succ[b]) {
            auto sb = static_cast<size_t>(s);
            if (seen[sb] == b) continue;  // a table's targets repeat
            seen[sb] = b;
            ++targets;
            // Every way into a loop's header that needs the value keeps the write that made it.
            if (fixed[sb]) continue;
            const Ins& first = ir_[block_start[sb]];
            std::vector<size_t> needs;
            for (size_t c = 0; c < nc; ++c)
                if (out_kind[c] == known && kind[sb * nc + c] == varies) needs.push_back(c);
            if (needs.empty()) continue;
            if (last.op == I_BRTABLE && first.op == I_LABEL && block_start[sb] >= end)
                split.push_back({static_cast<int32_t>(first.x), std::move(needs)});
            else
                for (size_t c : needs) write_at(branches ? end - 1 : end, c);
        }
        // When every target needs a way of its own, one write before the table does.
        if (split.size() == targets) {
            for (auto& [l, needs] : split)
                for (size_t c : needs) write_at(end - 1, c);
            continue;
        }
        if (!split.empty()) tables.push_back(b);
        for (auto& [l, needs] : split) {
            int32_t way = new_label();
            labels_[static_cast<size_t>(way)].height = labels_[static_cast<size_t>(l)].height;
            ways_.push_back({way, l});
            for (uint32_t e = 0; e < last.nlist; ++e)
                if (lists_[last.list + e].k == static_cast<uint64_t>(l))
                    lists_[last.list + e].k = static_cast<uint64_t>(way);
            Ins lab{I_LABEL};
            lab.x = static_cast<uint32_t>(way);
            writes.push_back({end, b, lab});
            for (size_t c : needs) writes.push_back({end, b, Ins{I_MOV, vreg_of_cand[c], konst(out_value[c])}});
            Ins j{I_JMP};
            j.x = static_cast<uint32_t>(l);
            writes.push_back({end, b, j});
        }
    }
    if (writes.empty()) return Constants::read;
    // The writes go in, and the blocks move along: a write belongs to the block that added it (a write at its
    // end too, where it falls through), and a way is a block of its own after its table's.
    std::vector<Ins> out;
    out.reserve(n + writes.size());
    std::vector<size_t> starts;
    starts.reserve(nb + ways_.size() - ways_from);
    std::vector<int32_t> moved(nb);  // each block's new index
    size_t next = 0;
    for (size_t b = 0; b < nb; ++b) {
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        moved[b] = static_cast<int32_t>(starts.size());
        starts.push_back(out.size());
        for (size_t from = block_start[b];;) {
            size_t to = next < writes.size() && writes[next].block == b ? writes[next].at : end;
            out.insert(out.end(), ir_.begin() + static_cast<ptrdiff_t>(from), ir_.begin() + static_cast<ptrdiff_t>(to));
            from = to;
            if (next == writes.size() || writes[next].block != b) break;
            if (writes[next].ins.op == I_LABEL) starts.push_back(out.size());
            out.push_back(writes[next++].ins);
        }
    }
    ir_ = std::move(out);
    n = ir_.size();
    for (size_t at : starts)
        if (ir_[at].op == I_LABEL) labels_[ir_[at].x].ir = static_cast<int32_t>(at);
    block_of.assign(n, 0);
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
        std::fill(block_of.begin() + static_cast<ptrdiff_t>(starts[k]), block_of.begin() + static_cast<ptrdiff_t>(end),
                  static_cast<int32_t>(k));
    }
    auto label_block = [&](uint64_t l) { return block_of[static_cast<size_t>(labels_[static_cast<size_t>(l)].ir)]; };
    std::vector<std::vector<int32_t>> next_of(starts.size());
    for (size_t k = 0; k < nb; ++k) {
        std::vector<int32_t>& s = next_of[static_cast<size_t>(moved[k])];
        s = std::move(succ[k]);
        for (int32_t& t : s) t = moved[static_cast<size_t>(t)];
    }
    for (size_t k : tables) {
        auto m = static_cast<size_t>(moved[k]);
        const Ins& t = ir_[(m + 1 < starts.size() ? starts[m + 1] : n) - 1];
        std::vector<int32_t>& s = next_of[m];
        s.clear();
        for (uint32_t e = 0; e < t.nlist; ++e) s.push_back(label_block(lists_[t.list + e].k));
    }
    for (size_t w = ways_from; w < ways_.size(); ++w)
        next_of[static_cast<size_t>(label_block(static_cast<uint64_t>(ways_[w].label)))] = {
            label_block(static_cast<uint64_t>(ways_[w].target))};
    block_start = std::move(starts);
    succ = std::move(next_of);
    return Constants::written;
}

// Writes of a constant into a local or operand register that nothing reads after them, and into a temporary
// that nothing reads at all, emit nothing (their reads became the constant).
void OptGen::drop_unread_constants(const std::vector<size_t>& block_start, const std::vector<uint64_t>& out,
                                   size_t words) {
    size_t nb = block_start.size(), n = ir_.size();
    std::vector<uint32_t> reads(static_cast<size_t>(nvregs_), 0);
    for (const Ins& i : ir_) uses(i, [&](int32_t v) { ++reads[static_cast<size_t>(v)]; });
    auto drop = [&](Ins& i) {
        bool settle = i.settle;
        i = Ins{};
        i.settle = settle;
    };
    std::vector<uint64_t> live(words);
    for (size_t b = 0; b < nb; ++b) {
        std::copy_n(out.begin() + static_cast<ptrdiff_t>(b * words), words, live.begin());
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        for (size_t at = end; at-- > block_start[b];) {
            Ins& i = ir_[at];
            if (i.op == I_MOV && i.a.is_const()) {
                int32_t var = var_of_[static_cast<size_t>(i.dst)];
                bool unread = var >= 0 ? !(live[static_cast<size_t>(var) / 64] >> (var % 64) & 1)
                                       : reads[static_cast<size_t>(i.dst)] == 0;
                if (unread) {
                    drop(i);
                    continue;
                }
            }
            defs(i, [&](int32_t v) {
                if (int32_t var = var_of_[static_cast<size_t>(v)]; var >= 0)
                    live[static_cast<size_t>(var) / 64] &= ~(uint64_t{1} << (var % 64));
            });
            uses(i, [&](int32_t v) {
                if (int32_t var = var_of_[static_cast<size_t>(v)]; var >= 0)
                    live[static_cast<size_t>(var) / 64] |= uint64_t{1} << (var % 64);
            });
        }
    }
}

// A local or operand register written once, with a constant, and not live where the function starts (so that
// every read sees that write): each read is the constant, and the write goes.
void OptGen::propagate_constants(std::vector<uint64_t>& in, std::vector<uint64_t>& out, size_t words) {
    std::vector<uint32_t> writes(static_cast<size_t>(nvregs_), 0);
    std::vector<int32_t> written_at(static_cast<size_t>(nvregs_), -1);
    for (size_t i = 0; i < ir_.size(); ++i)
        defs(ir_[i], [&](int32_t v) {
            ++writes[static_cast<size_t>(v)];
            written_at[static_cast<size_t>(v)] = static_cast<int32_t>(i);
        });
    std::vector<uint8_t> constant(static_cast<size_t>(nvregs_), 0);
    std::vector<uint64_t> value(static_cast<size_t>(nvregs_), 0);
    bool any = false;
    for (int32_t v = 0; v < nvregs_; ++v) {
        int32_t var = var_of_[static_cast<size_t>(v)];
        if ((var < 0 && !callee_local_[static_cast<size_t>(v)]) || writes[static_cast<size_t>(v)] != 1)
            continue;
        const Ins& w = ir_[static_cast<size_t>(written_at[static_cast<size_t>(v)])];
        if (w.op != I_MOV || !w.a.is_const()) continue;
        if (var >= 0 && (in[static_cast<size_t>(var) / 64] >> (var % 64) & 1)) continue;  // live at the entry
        constant[static_cast<size_t>(v)] = 1;
        value[static_cast<size_t>(v)] = w.a.k;
        any = true;
    }
    if (!any) return;
    for (Ins& i : ir_)
        use_args(i, [&](Arg& a) {
            if (constant[static_cast<size_t>(a.v)]) a = konst(value[static_cast<size_t>(a.v)]);
        });
    for (int32_t v = 0; v < nvregs_; ++v) {
        if (!constant[static_cast<size_t>(v)]) continue;
        Ins& w = ir_[static_cast<size_t>(written_at[static_cast<size_t>(v)])];
        bool settle = w.settle;
        w = Ins{};
        w.settle = settle;
        // Read nowhere now: live nowhere.
        if (int32_t var = var_of_[static_cast<size_t>(v)]; var >= 0) {
            uint64_t bit = ~(uint64_t{1} << (var % 64));
            for (size_t k = static_cast<size_t>(var) / 64; k < in.size(); k += words) {
                in[k] &= bit;
                out[k] &= bit;
            }
        }
    }
}

void OptGen::allocate() {
    size_t n = ir_.size();
    reg_.assign(static_cast<size_t>(nvregs_), NOREG);
    slot_.assign(static_cast<size_t>(nvregs_), -1);
    // Parameters the function never writes keep their place in the interpreter's frame as their home: nothing
    // else writes there while the function runs (callees' frames begin above its locals), except a tail
    // call's arguments and several results, which are written there one after the other; so a parameter read
    // by those other than at its own place is left out.
    in_frame_.assign(static_cast<size_t>(nvregs_), 0);
    for (uint32_t p = 0; p < f_.num_params && p < nlocals_; ++p) in_frame_[p] = 1;
    for (const Ins& i : ir_) {
        defs(i, [&](int32_t v) { in_frame_[static_cast<size_t>(v)] = 0; });
        if (i.op == I_TAIL_CALL || (i.op == I_RET && i.nlist > 1))
            for (uint32_t k = 0; k < i.nlist; ++k)
                if (const Arg& a = lists_[i.list + k]; !a.is_const() && a.v != static_cast<int32_t>(k))
                    in_frame_[static_cast<size_t>(a.v)] = 0;
    }
    // Positions where rdx (division) and rcx (a shift by a variable count) are clobbered.
    std::vector<int32_t> clobber_rdx, clobber_rcx;
    for (size_t i = 0; i < n; ++i) {
        uint32_t op = ir_[i].op;
        if ((op >= OP_I32_DIV_S && op <= OP_I32_REM_U) || (op >= OP_I64_DIV_S && op <= OP_I64_REM_U))
            clobber_rdx.push_back(static_cast<int32_t>(i));
        bool shift = (op >= OP_I32_SHL && op <= OP_I32_ROTR) || (op >= OP_I64_SHL && op <= OP_I64_ROTR);
        if (shift && !ir_[i].b.is_const()) clobber_rcx.push_back(static_cast<int32_t>(i));
    }
    auto crosses = [](const std::vector<int32_t>& at, int32_t s, int32_t e) {
        // A range crosses instruction p when it is live before it (s < 2p) and after it (e > 2p + 1).
        auto it = std::upper_bound(at.begin(), at.end(), s / 2);
        return it != at.end() && 2 * *it + 1 < e;
    };
    auto allowed = [&](Reg r, int32_t v) {
        int32_t s = start_[static_cast<size_t>(v)], e = end_[static_cast<size_t>(v)];
        if (r == RDX) return !crosses(clobber_rdx, s, e);
        if (r == RCX) return !crosses(clobber_rcx, s, e);
        return true;
    };
    // What keeping a range in memory would cost: its uses and writes, each weighted by 8 per loop around it.
    std::vector<int32_t> nest(n + 1, 0);
    for (size_t i = 0; i < n; ++i)
        each_target(ir_[i], [&](uint32_t l) {
            int32_t at = labels_[l].ir;
            if (at >= 0 && static_cast<size_t>(at) <= i) {
                ++nest[static_cast<size_t>(at)];
                --nest[i + 1];
            }
        });
    std::vector<uint64_t> weight(static_cast<size_t>(nvregs_), 0);
    for (size_t i = 0, depth = 0; i < n; ++i) {
        depth = static_cast<size_t>(static_cast<int64_t>(depth) + nest[i]);
        uint64_t w = uint64_t{1} << (3 * std::min<size_t>(depth, 6));
        uses(ir_[i], [&](int32_t v) { weight[static_cast<size_t>(v)] += w; });
        defs(ir_[i], [&](int32_t v) { weight[static_cast<size_t>(v)] += w; });
    }
    std::vector<int32_t> order;
    for (int32_t v = 0; v < nvregs_; ++v)
        if (end_[static_cast<size_t>(v)] >= 0) order.push_back(v);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return start_[static_cast<size_t>(a)] < start_[static_cast<size_t>(b)] ||
               (start_[static_cast<size_t>(a)] == start_[static_cast<size_t>(b)] && a < b);
    });
    std::vector<int32_t> active;  // holding a register
    uint32_t free = 0;
    for (size_t k = 0; k < pool_size(); ++k) free |= 1u << pool[k];
    for (int32_t v : order) {
        int32_t s = start_[static_cast<size_t>(v)];
        for (size_t k = 0; k < active.size();) {
            int32_t a = active[k];
            if (end_[static_cast<size_t>(a)] < s) {
                free |= 1u << reg_[static_cast<size_t>(a)];
                active[k] = active.back();
                active.pop_back();
            } else {
                ++k;
            }
        }
        Reg got = NOREG;
        for (size_t k = 0; k < pool_size(); ++k)
            if (Reg r = pool[k]; (free & (1u << r)) && allowed(r, v)) {
                got = r;
                break;
            }
        if (got != NOREG) {
            reg_[static_cast<size_t>(v)] = got;
            free &= ~(1u << got);
            active.push_back(v);
            continue;
        }
        // Spill whichever costs least in memory: an active range (if its register suits this one) or this
        // one; of equal costs, the one that lives longest.
        auto cheaper = [&](int32_t a, int32_t b) {
            // Cost per instruction held: a long range used little gives way to short busy ones.
            double la = end_[static_cast<size_t>(a)] - start_[static_cast<size_t>(a)] + 2.0;
            double lb = end_[static_cast<size_t>(b)] - start_[static_cast<size_t>(b)] + 2.0;
            double wa = static_cast<double>(weight[static_cast<size_t>(a)]) / la;
            double wb = static_cast<double>(weight[static_cast<size_t>(b)]) / lb;
            return wa < wb || (wa == wb && end_[static_cast<size_t>(a)] > end_[static_cast<size_t>(b)]);
        };
        size_t victim = SIZE_MAX;
        for (size_t k = 0; k < active.size(); ++k) {
            int32_t a = active[k];
            if (!allowed(reg_[static_cast<size_t>(a)], v)) continue;
            if (victim == SIZE_MAX || cheaper(a, active[victim])) victim = k;
        }
        if (victim != SIZE_MAX && cheaper(active[victim], v)) {
            int32_t a = active[victim];
            reg_[static_cast<size_t>(v)] = reg_[static_cast<size_t>(a)];
            reg_[static_cast<size_t>(a)] = NOREG;
            slot_of(a);
            active[victim] = v;
        } else {
            slot_of(v);
        }
    }
    // Registers live across each call, helper or epoch check are kept in their slots around it.
    saved_index_.assign(n, -1);
    std::vector<int32_t> by_start;
    for (int32_t v : order)
        if (reg_[static_cast<size_t>(v)] != NOREG) by_start.push_back(v);
    size_t next = 0;
    std::vector<int32_t> live;
    for (size_t i = 0; i < n; ++i) {
        uint32_t op = ir_[i].op;
        if (op != I_CALL && op != I_CALL_GENERIC && op != I_HELPER && op != I_EPOCH) continue;
        int32_t p = static_cast<int32_t>(2 * i);
        while (next < by_start.size() && start_[static_cast<size_t>(by_start[next])] <= p)
            live.push_back(by_start[next++]);
        std::vector<int32_t> keep;
        for (size_t k = 0; k < live.size();) {
            int32_t v = live[k];
            if (end_[static_cast<size_t>(v)] <= p + 1) {
                live[k] = live.back();
                live.pop_back();
                continue;
            }
            keep.push_back(v);
            ++k;
        }
        for (int32_t v : keep) slot_of(v);
        std::sort(keep.begin(), keep.end());
        saved_index_[i] = static_cast<int32_t>(saved_at_.size());
        saved_at_.push_back(std::move(keep));
    }
    // The frame: 8 bytes of alignment (as the baseline's) plus the slots, keeping rsp 16-byte aligned at
    // calls.
    frame_bytes_ = 8 + 16 * ((nslots_ + 1) / 2);
}

// Values that live in memory (their ranges lost the registers) are read from their slots at each use. Within
// a stretch of straight-line code that calls nothing, a value read more than once (or written and then read)
// gets a copy in a register that no range holds over that stretch: loaded at its first read, written through
// to its slot at each write (so that whatever runs after the stretch finds it there), dropped after its last
// read. A stretch ends at a label, a call, a helper or an epoch check (whose callback may run).
void OptGen::copy_spilled() {
    size_t n = ir_.size();
    copies_from_.assign(n, {});
    copies_to_.assign(n, {});
    copied_.assign(static_cast<size_t>(nvregs_), 0);
    // Per register, the positions ranges hold it over (disjoint, in order).
    std::vector<std::vector<std::pair<int32_t, int32_t>>> held(16);
    for (int32_t v = 0; v < nvregs_; ++v)
        if (reg_[static_cast<size_t>(v)] != NOREG && end_[static_cast<size_t>(v)] >= 0)
            held[reg_[static_cast<size_t>(v)]].push_back(
                {start_[static_cast<size_t>(v)], end_[static_cast<size_t>(v)]});
    for (auto& h : held) std::sort(h.begin(), h.end());
    auto is_free = [&](Reg r, int32_t s, int32_t e) {
        const auto& h = held[r];
        auto it =
            std::lower_bound(h.begin(), h.end(), s, [](const auto& p, int32_t x) { return p.second < x; });
        return it == h.end() || it->first > e;
    };
    auto take = [&](Reg r, int32_t s, int32_t e) {
        auto& h = held[r];
        h.insert(std::upper_bound(h.begin(), h.end(), std::pair{s, e}), {s, e});
    };
    struct Access {
        int32_t first = -1, last_use = -1;
        uint32_t uses = 0;
        bool load = false;
    };
    std::vector<Access> acc(static_cast<size_t>(nvregs_));
    std::vector<int32_t> seen;
    auto spilled = [&](int32_t v) { return reg_[static_cast<size_t>(v)] == NOREG; };
    for (size_t from = 0; from < n;) {
        size_t to = from;
        auto breaks = [&](uint32_t op) {
            return op == I_LABEL || op == I_CALL || op == I_CALL_GENERIC || op == I_HELPER || op == I_EPOCH ||
                   op == I_TAIL_CALL || op == I_RET || op == I_TRAP || op == I_JMP || op == I_BRTABLE;
        };
        while (to < n && !breaks(ir_[to].op)) ++to;
        // [from, to) calls nothing and has no label inside.
        seen.clear();
        for (size_t i = from; i < to; ++i) {
            auto at = static_cast<int32_t>(i);
            int32_t last_counted = -1;
            uses(ir_[i], [&](int32_t v) {
                if (!spilled(v)) return;
                Access& a = acc[static_cast<size_t>(v)];
                if (a.first < 0) {
                    a.first = at;
                    a.load = true;
                    seen.push_back(v);
                }
                a.last_use = at;
                if (last_counted != v) ++a.uses;
                last_counted = v;
            });
            defs(ir_[i], [&](int32_t v) {
                if (!spilled(v)) return;
                Access& a = acc[static_cast<size_t>(v)];
                if (a.first < 0) {
                    a.first = at;
                    seen.push_back(v);
                }
            });
        }
        // The most used first.
        std::sort(seen.begin(), seen.end(), [&](int32_t a, int32_t b) {
            return acc[static_cast<size_t>(a)].uses > acc[static_cast<size_t>(b)].uses ||
                   (acc[static_cast<size_t>(a)].uses == acc[static_cast<size_t>(b)].uses && a < b);
        });
        for (int32_t v : seen) {
            Access a = acc[static_cast<size_t>(v)];
            acc[static_cast<size_t>(v)] = Access{};
            if (a.last_use <= a.first || a.uses < (a.load ? 2u : 1u)) continue;
            int32_t s = 2 * a.first, e = 2 * a.last_use + 1;
            bool divides = false, shifts = false;
            for (int32_t i = a.first; i <= a.last_use; ++i) {
                const Ins& ins = ir_[static_cast<size_t>(i)];
                uint32_t op = ins.op;
                divides |=
                    (op >= OP_I32_DIV_S && op <= OP_I32_REM_U) || (op >= OP_I64_DIV_S && op <= OP_I64_REM_U);
                shifts |=
                    ((op >= OP_I32_SHL && op <= OP_I32_ROTR) || (op >= OP_I64_SHL && op <= OP_I64_ROTR)) &&
                    !ins.b.is_const();
            }
            for (size_t k = 0; k < pool_size(); ++k) {
                Reg r = pool[k];
                if ((r == RDX && divides) || (r == RCX && shifts) || !is_free(r, s, e)) continue;
                take(r, s, e);
                copies_from_[static_cast<size_t>(a.first)].push_back({v, r, a.load});
                copies_to_[static_cast<size_t>(a.last_use)].push_back(v);
                break;
            }
        }
        from = to + 1;
    }
}

// --- emission ---

// Whether an instruction sees the fuel or does something the function's caller or host may see: a charge
// carried forward is paid before it.
bool sees_fuel(const Ins& i) {
    uint32_t op = i.op;
    // The engine's own operators: what the other tiers find before running them.
    if (operator_is_memory(op) || operator_is_numeric(op)) return operator_observable(op);
    switch (op) {
        case I_NOP:
        case I_MOV:
        case I_GLOBAL_GET:
        case I_MEMORY_SIZE:
        case I_REF_IS_NULL:
        case I_SELECT:
        case I_SELECT_CMP:
        case I_LEA:
        case I_FUEL:
        case I_LABEL:
        case I_JMP:
        case I_BRIF:
        case I_BRCMP:
        case I_BRTEST:
            return false;
        default:
            return true;
    }
}

// Operators a copied dispatch block may hold: straight-line code that calls nothing, branches nowhere and
// writes no memory or global.
bool copyable(const Ins& i) {
    uint32_t op = i.op;
    if (operator_is_numeric(op))
        return !((op >= OP_I32_DIV_S && op <= OP_I32_REM_U) || (op >= OP_I64_DIV_S && op <= OP_I64_REM_U));
    if (operator_is_memory(op)) return op < OP_I32_STORE;
    return op == I_NOP || op == I_MOV || op == I_GLOBAL_GET || op == I_SELECT || op == I_SELECT_CMP ||
           op == I_LEA || op == I_FUEL || op == I_EPOCH;
}

// Labels that ways in may reach with a charge carried forward: reached by forward branches only (no table,
// no loop), from a short stretch of code that begins at a branch and that nothing else enters (a branch
// into the stretch from before it widens it), so that every way there passed that branch. The first way in
// fixes the debt; another pays (or takes back) the difference.
void OptGen::find_carrying_labels() {
    constexpr size_t longest = 256;  // instructions from the first branch to the label
    size_t n = labels_.size();
    label_debt_.assign(n, -1);
    may_carry_.assign(n, 0);
    debt_ = 0;
    if (!has_fuel_) return;
    std::vector<int64_t> first(n, INT64_MAX), last(n, -1);
    std::vector<uint8_t> table(n, 0);
    for (size_t i = 0; i < ir_.size(); ++i)
        each_target(ir_[i], [&](uint32_t l) {
            first[l] = std::min(first[l], static_cast<int64_t>(i));
            last[l] = std::max(last[l], static_cast<int64_t>(i));
            if (ir_[i].op == I_BRTABLE) table[l] = 1;
        });
    for (size_t l = 0; l < n; ++l) {
        const Label& lab = labels_[l];
        if (lab.ir < 0 || back_target_[l] || table[l] || lab.preheader || loop_header(lab)) continue;
        if (first[l] == INT64_MAX) {
            may_carry_[l] = 1;  // only falling in
            continue;
        }
        int64_t from = first[l];
        bool closed = from < lab.ir;
        for (int64_t k = lab.ir - 1; closed && k > from; --k) {
            if (ir_[static_cast<size_t>(k)].op != I_LABEL) continue;
            uint32_t m = ir_[static_cast<size_t>(k)].x;
            if (first[m] == INT64_MAX) continue;
            closed = last[m] < lab.ir;
            from = std::min(from, first[m]);
            if (lab.ir - from > static_cast<int64_t>(longest)) closed = false;
        }
        may_carry_[l] = closed;
    }
}

void OptGen::find_dispatch_blocks() {
    constexpr size_t longest = 32;  // instructions of a block worth copying
    dispatch_end_.assign(labels_.size(), -1);
    table_at_.assign(ir_.size(), SIZE_MAX);
    slow_of_.assign(ir_.size(), -1);
    for (size_t l = 0; l < labels_.size(); ++l) {
        const Label& lab = labels_[l];
        if (!loop_header(lab) || lab.ir < 0) continue;
        for (auto k = static_cast<size_t>(lab.ir) + 1;
             k < ir_.size() && k <= static_cast<size_t>(lab.ir) + longest; ++k) {
            if (ir_[k].op == I_BRTABLE) {
                dispatch_end_[l] = static_cast<int32_t>(k);
                break;
            }
            if (!copyable(ir_[k])) break;
        }
    }
}

// A jump back to a dispatch block emits the block again in the jump's place, ending in an indirect jump of
// its own through the block's table, so that each handler of an interpreter loop dispatches the next one
// itself (its own branch history) instead of going through one shared jump. Every value keeps its place, so
// the copy does exactly what the jump and the block did: the header's charge, its epoch check (with a slow
// path of its own that resumes in the copy), the same loads and the same traps. Values that only the jump's
// side held are dead past the jump, so the registers the block's own values take are free there too.
bool OptGen::copy_dispatch(int32_t l) {
    constexpr size_t most = 8192;  // instructions copied per function
    const Label& lab = labels_[static_cast<size_t>(l)];
    int32_t end = dispatch_end_[static_cast<size_t>(l)];
    // Only backward jumps: the block and its table are in place.
    if (end < 0 || table_at_[static_cast<size_t>(end)] == SIZE_MAX) return false;
    auto len = static_cast<size_t>(end - lab.ir);
    if (dispatch_copied_ + len > most) return false;
    dispatch_copied_ += len;
    // What the code after the jump expects, as the jump leaves it.
    FuelCharges fuel = fuel_;
    std::vector<std::pair<int32_t, uint64_t>> checks;
    for (int32_t v : checked_) checks.push_back({v, checked_end_[static_cast<size_t>(v)]});
    uint64_t const_end = checked_const_end_;
    // As at the label: branches may bring an untested charge; a loop header starts with no checks.
    fuel_.pending = has_fuel_;
    fuel_.flags_at = SIZE_MAX;
    forget_checks();
    for (auto k = static_cast<size_t>(lab.ir) + 1; k <= static_cast<size_t>(end); ++k) {
        before(k);
        if (k == static_cast<size_t>(end)) {
            if (ir_[k].settle) settle_fuel();
            emit_br_table(k, table_at_[k]);
        } else {
            emit(k);
        }
        after(k);
    }
    fuel_ = fuel;
    forget_checks();
    for (auto [v, e] : checks) {
        checked_end_[static_cast<size_t>(v)] = e;
        checked_.push_back(v);
    }
    checked_const_end_ = const_end;
    return true;
}

void OptGen::prologue() {
    uint64_t room = 8 * (uint64_t{f_.num_params} + f_.frame_slots);
    if (room > INT32_MAX) {
        as_.alu_imm(SUB, RSP, frame_bytes_, true);
        trap_always(TrapCode::CallStackExhausted);
        return;
    }
    emit_entry_checks(as_, off_, frame_bytes_, static_cast<int32_t>(room),
                      [&](Cond c, TrapCode code) { trap_if(c, code); });
    // Parameters come in the frame; declared locals start at zero (only those read before written matter).
    for (int32_t v : live_in_entry_) {
        if (v < 0 || load_hoisted(v)) continue;
        if (static_cast<uint32_t>(v) < f_.num_params) {
            Reg r = reg_of(v);
            if (r != NOREG) {
                as_.load(r, local_mem(static_cast<uint32_t>(v)));
            } else if (!in_frame_[static_cast<size_t>(v)]) {
                as_.load(SB, local_mem(static_cast<uint32_t>(v)));
                as_.store(slot_mem(v), SB);
            }
        } else {
            move(v, konst(0));
        }
    }
}

bool OptGen::emit_function() {
    checked_end_.assign(static_cast<size_t>(nvregs_), 0);
    scratch_end_.assign(static_cast<size_t>(nvregs_), 0);
    checks_at_.assign(labels_.size(), {});
    back_target_.assign(labels_.size(), 0);
    for (size_t i = 0; i < ir_.size(); ++i)
        each_target(ir_[i], [&](uint32_t l) {
            if (labels_[l].ir >= 0 && static_cast<size_t>(labels_[l].ir) <= i) back_target_[l] = 1;
        });
    for (size_t l = 0; l < labels_.size(); ++l)
        if (loop_header(labels_[l])) back_target_[l] = 1;
    find_carrying_labels();
    find_dispatch_blocks();
    as_.code.reserve(ir_.size() * 8 + 256);
    prologue();
    for (size_t i = 0; i < ir_.size() && !failed_; ++i) {
        before(i);
        emit(i);
        uint32_t op = ir_[i].op;
        if (op != I_NOP && op != I_LABEL)
            falls_ = op != I_JMP && op != I_RET && op != I_TRAP && op != I_TAIL_CALL && op != I_BRTABLE;
        after(i);
    }
    as_.ud2();
    finish();
    return !failed_;
}

void OptGen::emit(size_t idx) {
    const Ins& i = ir_[idx];
    if (i.op == I_LABEL) {
        // Reached by falling in or by a branch emitted before: what follows falls from it.
        bool reached = falls_ || label_debt_[i.x] >= 0;
        if (falls_) {
            debt_for(static_cast<int32_t>(i.x));
        } else if (label_debt_[i.x] < 0) {
            label_debt_[i.x] = 0;
        }
        debt_ = static_cast<uint32_t>(label_debt_[i.x]);
        Label& lab = labels_[i.x];
        lab.at = static_cast<int32_t>(as_.size());
        if (lab.wasm_pc >= 0) {
            checks_at_label(static_cast<int32_t>(i.x));
            // Branches may bring an untested charge.
            fuel_.pending = has_fuel_;
        }
        fuel_.flags_at = SIZE_MAX;
        falls_ = reached;
        return;
    }
    if (i.settle && i.op != I_FUEL && i.op != I_EPOCH) settle_fuel();
    uint32_t op = i.op;
    if (debt_ && sees_fuel(i)) pay_debt();
    if (operator_is_numeric(op)) {
        if ((op >= OP_I32_DIV_S && op <= OP_I32_REM_U) || (op >= OP_I64_DIV_S && op <= OP_I64_REM_U))
            emit_divide(i);
        else if ((op >= OP_F32_EQ && op <= OP_F64_GE) || (op >= OP_F32_ADD && op <= OP_F32_COPYSIGN) ||
                 (op >= OP_F64_ADD && op <= OP_F64_COPYSIGN))
            emit_float(i);
        else if (is_int_compare(op))
            emit_compare(i);
        else if (is_unary(op))
            emit_unary(i);
        else
            emit_binary(i);
        return;
    }
    if (operator_is_memory(op)) {
        if (op >= OP_I32_STORE)
            emit_store(i);
        else
            emit_load(i);
        return;
    }
    switch (op) {
        case I_NOP:
            return;
        case I_MOV:
            move(i.dst, i.a);
            return;
        case I_GLOBAL_GET:
            load_global(i.dst, i.x);
            return;
        case I_GLOBAL_SET: {
            Reg v = reg_for(i.a, SA);
            load_global_object(as_, off_, SB, i.x);
            as_.store(mem(SB, off_.global_bits), v);
            return;
        }
        case I_MEMORY_SIZE: {
            Reg d = dst_reg(i.dst);
            if (sites_)
                as_.load(d, mem(CTX, off_.mem_size));
            else
                as_.mov(d, MSIZE);
            as_.shift_imm(SHR, d, 16, true);
            put(i.dst, d);
            return;
        }
        case I_REF_IS_NULL: {
            Reg d = dst_reg(i.dst);
            Reg a = reg_for(i.a, SB);
            as_.test(a, a, true);
            as_.setcc(CC_E, d);
            as_.movzx8(d, d);
            put(i.dst, d);
            return;
        }
        case I_SELECT: {
            // dst = c ? a : b; c is an i32 (its upper half zero).
            Reg d = dst_reg(i.dst);
            if (d != SA && ((same_reg(i.b, d) || same_reg(i.c, d)) && !same_reg(i.a, d))) d = SA;
            Opnd ob = operand(i.b, true, false);  // may use SB
            load(d, i.a);
            if (i.c.is_const()) {
                if (!static_cast<uint32_t>(i.c.k)) {
                    if (ob.kind == Opnd::M)
                        as_.load(d, ob.m);
                    else
                        as_.mov(d, ob.reg);
                }
            } else {
                if (in_reg(i.c))
                    as_.test(reg_of(i.c), reg_of(i.c), false);
                else
                    as_.alu_imm(CMP, slot_mem(i.c.v), 0, false);
                if (ob.kind == Opnd::M)
                    as_.cmov(CC_E, d, ob.m, true);
                else
                    as_.cmov(CC_E, d, ob.reg, true);
            }
            put(i.dst, d);
            return;
        }
        case I_SELECT_CMP: {
            // dst = (a cmp b) ? c : f; a constant f waits in SB, which the comparison leaves alone.
            const Arg& f = lists_[i.list];
            if (f.is_const()) as_.mov_imm(SB, f.k);
            Reg d = dst_reg(i.dst);
            if (d != SA && (same_reg(i.a, d) || same_reg(i.b, d) || same_reg(f, d)) && !same_reg(i.c, d))
                d = SA;
            bool w = is_compare64(i.y);
            if (d == SA) {
                // The comparison may need SA itself: compare first, then move without touching the flags.
                compare_flags(i.a, i.b, w);
                load(SA, i.c, true);
            } else {
                load(d, i.c);
                compare_flags(i.a, i.b, w);
            }
            Cond cc = negate(compare_cond(i.y));
            if (f.is_const())
                as_.cmov(cc, d, SB, true);
            else if (in_reg(f))
                as_.cmov(cc, d, reg_of(f), true);
            else
                as_.cmov(cc, d, slot_mem(f.v), true);
            put(i.dst, d);
            return;
        }
        case I_LEA: {
            Reg d = dst_reg(i.dst);
            if (i.a.is_const()) {
                // No base: the constant is the displacement (mod 2^32 as the sum is).
                Reg index = reg_for(i.b, SB);
                as_.lea32(d, Mem{NOREG, index, static_cast<uint8_t>(1u << i.x),
                                 static_cast<int32_t>(static_cast<uint32_t>(i.a.k) + i.y)});
                put(i.dst, d);
                return;
            }
            Reg base = reg_for(i.a, SA);
            Reg index = reg_for(i.b, SB);
            as_.lea32(d, Mem{base, index, static_cast<uint8_t>(1u << i.x), static_cast<int32_t>(i.y)});
            put(i.dst, d);
            return;
        }
        case I_FUEL:
            emit_fuel(i);
            return;
        case I_EPOCH:
            emit_epoch(idx);
            return;
        case I_JMP:
            if (!copy_dispatch(static_cast<int32_t>(i.x))) jump_to(static_cast<int32_t>(i.x), -1);
            return;
        case I_BRIF: {
            if (i.a.is_const()) {
                if ((static_cast<uint32_t>(i.a.k) != 0) == (i.y != 0)) jump_to(static_cast<int32_t>(i.x), -1);
                return;
            }
            if (in_reg(i.a))
                as_.test(reg_of(i.a), reg_of(i.a), false);
            else
                as_.alu_imm(CMP, slot_mem(i.a.v), 0, false);
            jump_to(static_cast<int32_t>(i.x), i.y ? CC_NE : CC_E);
            return;
        }
        case I_BRCMP: {
            uint32_t cmp = i.y & ~negated;
            bool w = is_compare64(cmp);
            Cond cc = compare_cond(cmp);
            if (i.y & negated) cc = negate(cc);
            if (i.b.is_const() && i.b.k == 0 && in_reg(i.a) && (cc == CC_E || cc == CC_NE)) {
                as_.test(reg_of(i.a), reg_of(i.a), w);
            } else {
                compare_flags(i.a, i.b, w);
            }
            jump_to(static_cast<int32_t>(i.x), cc);
            return;
        }
        case I_BRTEST: {
            Arg a = i.a, b = i.b;
            if (a.is_const()) std::swap(a, b);
            if (a.is_const()) {
                if (((static_cast<uint32_t>(a.k) & static_cast<uint32_t>(b.k)) != 0) == (i.y != 0))
                    jump_to(static_cast<int32_t>(i.x), -1);
                return;
            }
            Reg ra = reg_for(a, SA);
            if (b.is_const())
                as_.test_imm(ra, static_cast<int32_t>(static_cast<uint32_t>(b.k)), false);
            else
                as_.test(ra, reg_for(b, SB), false);
            jump_to(static_cast<int32_t>(i.x), i.y ? CC_NE : CC_E);
            return;
        }
        case I_BRTABLE:
            emit_br_table(idx, SIZE_MAX);
            return;
        case I_RET:
            emit_ret(i);
            return;
        case I_CALL:
            emit_call(idx);
            return;
        case I_CALL_GENERIC:
            emit_call_generic(idx);
            return;
        case I_TAIL_CALL:
            emit_tail_call(i);
            return;
        case I_HELPER:
            emit_helper(idx);
            return;
        case I_FRAME_CHECK:
            as_.alu_imm(CMP, mem(CTX, off_.depth_left), 0, false);
            trap_if(CC_E, TrapCode::CallStackExhausted);
            as_.lea(SA, mem(FP, static_cast<int32_t>(i.y)));
            as_.alu(CMP, SA, mem(CTX, off_.stack_end), true);
            trap_if(CC_A, TrapCode::CallStackExhausted);
            return;
        case I_TRAP:
            if (i.x)
                trap_always(static_cast<TrapCode>(i.x - 1));
            else
                as_.ud2();
            return;
        default:
            failed_ = true;
            return;
    }
}

void OptGen::emit_binary(const Ins& i) {
    uint32_t op = i.op;
    bool w = is_64bit_result(op);
    Arg a = i.a, b = i.b;
    // Shifts and rotates, in the order of their operator numbers (i32 ones, then i64 ones).
    static constexpr Shift shifts[] = {SHL, SAR, SHR, ROL, ROR};
    if (op >= OP_I32_SHL && op <= OP_I32_ROTR) {
        emit_shift(i, shifts[op - OP_I32_SHL], false);
        return;
    }
    if (op >= OP_I64_SHL && op <= OP_I64_ROTR) {
        emit_shift(i, shifts[op - OP_I64_SHL], true);
        return;
    }
    bool commutative = op != OP_I32_SUB && op != OP_I64_SUB;
    Reg d = dst_reg(i.dst);
    if (commutative && (a.is_const() || (same_reg(b, d) && !same_reg(a, d)))) std::swap(a, b);
    // x + k or x + y into another register: one lea, no copy.
    if ((op == OP_I32_ADD || op == OP_I64_ADD) && in_reg(a) && reg_of(a) != d) {
        if (b.is_const() && (!w || fits32(b.k))) {
            int32_t k = w ? static_cast<int32_t>(b.k) : static_cast<int32_t>(static_cast<uint32_t>(b.k));
            if (w)
                as_.lea(d, mem(reg_of(a), k));
            else
                as_.lea32(d, mem(reg_of(a), k));
            put(i.dst, d);
            return;
        }
        if (in_reg(b)) {
            if (w)
                as_.lea(d, mem(reg_of(a), reg_of(b), 0));
            else
                as_.lea32(d, mem(reg_of(a), reg_of(b), 0));
            put(i.dst, d);
            return;
        }
    }
    if (same_reg(b, d) && !same_reg(a, d)) d = SA;  // non-commutative with the result in b's register
    if (op == OP_I32_MUL || op == OP_I64_MUL) {
        if (b.is_const() && (!w || fits32(b.k))) {
            Reg src = reg_for(a, d);
            as_.imul_imm(d, src, static_cast<int32_t>(static_cast<uint32_t>(b.k)), w);
            put(i.dst, d);
            return;
        }
        Opnd o = operand(b, w, false);
        load(d, a);
        if (o.kind == Opnd::M)
            as_.imul(d, o.m, w);
        else
            as_.imul(d, o.reg, w);
        put(i.dst, d);
        return;
    }
    Alu alu_op = ADD;
    switch (op) {
        case OP_I32_ADD:
        case OP_I64_ADD:
            alu_op = ADD;
            break;
        case OP_I32_SUB:
        case OP_I64_SUB:
            alu_op = SUB;
            break;
        case OP_I32_AND:
        case OP_I64_AND:
            alu_op = AND;
            break;
        case OP_I32_OR:
        case OP_I64_OR:
            alu_op = OR;
            break;
        case OP_I32_XOR:
        case OP_I64_XOR:
            alu_op = XOR;
            break;
        default:
            failed_ = true;
            return;
    }
    // A 64-bit constant no immediate holds, of one bit (all bits but one for `and`): that bit set, flipped or
    // cleared, without the constant in a register (NaN-boxed values' tags put into a word).
    if (w && b.is_const() && !fits32(b.k) && alu_op != ADD && alu_op != SUB) {
        uint64_t bits = alu_op == AND ? ~b.k : b.k;
        if (std::has_single_bit(bits)) {
            load(d, a);
            as_.bit_imm(alu_op == OR ? 5 : alu_op == AND ? 6 : 7, d, static_cast<uint8_t>(std::countr_zero(bits)),
                        true);
            put(i.dst, d);
            return;
        }
    }
    Opnd o = operand(b, w);
    load(d, a);
    alu(alu_op, d, o, w);
    put(i.dst, d);
}

void OptGen::emit_shift(const Ins& i, Shift op, bool w) {
    Reg d = dst_reg(i.dst);
    if (i.b.is_const()) {
        load(d, i.a);
        as_.shift_imm(op, d, static_cast<uint8_t>(i.b.k & (w ? 63 : 31)), w);
        put(i.dst, d);
        return;
    }
    // The count goes to cl (no range lives across this in rcx); the value is shifted in SB.
    load(SB, i.a);
    load(RCX, i.b);
    as_.shift_cl(op, SB, w);
    put(i.dst, SB);
}

void OptGen::emit_divide(const Ins& i) {
    uint32_t op = i.op;
    bool w = op >= OP_I64_DIV_S;
    uint32_t kind = op - (w ? OP_I64_DIV_S : OP_I32_DIV_S);  // 0 div_s, 1 div_u, 2 rem_s, 3 rem_u
    bool is_signed = kind == 0 || kind == 2;
    bool rem = kind >= 2;
    bool known = i.b.is_const();
    uint64_t bv = known ? (w ? i.b.k : static_cast<uint32_t>(i.b.k)) : 0;
    if (known && !w && !is_signed && bv >= 2) {
        // An unsigned 32-bit division by a constant d is a multiplication: with c = ceil(2^64 / d), the
        // quotient of any 32-bit x is the high half of c * x (exact for every x and d below 2^32).
        load(SB, i.a);
        as_.mov_imm(RAX, UINT64_MAX / bv + 1);
        as_.mul(SB, true);
        if (!rem) {
            put(i.dst, RDX);
            return;
        }
        as_.imul_imm(RDX, RDX, static_cast<int32_t>(static_cast<uint32_t>(bv)), false);
        as_.alu(SUB, SB, RDX, false);
        put(i.dst, SB);
        return;
    }
    load(SB, i.b);
    load(RAX, i.a);
    emit_division(
        as_, op, SB, known, bv, [&](Cond c, TrapCode code) { trap_if(c, code); },
        [&](TrapCode code) { trap_always(code); });
    put(i.dst, rem ? RDX : RAX);
}

void OptGen::emit_compare(const Ins& i) {
    bool w = is_compare64(i.op);
    compare_flags(i.a, i.b, w);
    Reg d = dst_reg(i.dst);
    as_.setcc(compare_cond(i.op), d);
    as_.movzx8(d, d);
    put(i.dst, d);
}

void OptGen::emit_float(const Ins& i) {
    uint32_t op = i.op;
    bool dbl = (op >= OP_F64_EQ && op <= OP_F64_GE) || (op >= OP_F64_ADD && op <= OP_F64_COPYSIGN);
    load(SB, i.a);
    as_.movq_to_xmm(XMM0, SB, dbl);
    load(SB, i.b);
    Reg d = dst_reg(i.dst);
    if (op == OP_F32_COPYSIGN || op == OP_F64_COPYSIGN) {
        load(SA, i.a);
        emit_copysign(as_, dbl, SA, SB);
        put(i.dst, SA);
        return;
    }
    as_.movq_to_xmm(XMM1, SB, dbl);
    if ((op >= OP_F32_EQ && op <= OP_F32_GE) || (op >= OP_F64_EQ && op <= OP_F64_GE)) {
        emit_float_compare(as_, op, dbl, SA, SB);
        put(i.dst, SA);
        return;
    }
    Sse sse = SSE_ADD;
    switch (op - (dbl ? OP_F64_ADD : OP_F32_ADD)) {
        case 0:
            sse = SSE_ADD;
            break;
        case 1:
            sse = SSE_SUB;
            break;
        case 2:
            sse = SSE_MUL;
            break;
        case 3:
            sse = SSE_DIV;
            break;
        default:
            failed_ = true;
            return;
    }
    as_.sse(sse, XMM0, XMM1, dbl);
    as_.movq_from_xmm(d, XMM0, dbl);
    put(i.dst, d);
}

void OptGen::emit_unary(const Ins& i) {
    // In place on the result's register (or SA), with SB as the scratch register some need.
    Reg d = dst_reg(i.dst);
    if (i.op == OP_I32_WRAP_I64 && !i.a.is_const()) {
        // A 32-bit move or load zero-extends by itself.
        if (in_reg(i.a))
            as_.mov(d, reg_of(i.a), false);
        else
            as_.load(d, slot_mem(i.a.v), false);
        put(i.dst, d);
        return;
    }
    load(d, i.a);
    if (!detail::emit_unary(as_, i.op, d, [] { return SB; })) {
        failed_ = true;
        return;
    }
    put(i.dst, d);
}

// --- memory ---

// The register holding the (zero-extended) address, checked against the memory's size unless guard regions
// cover it or an earlier check in the same straight-line code went as far; `disp` is the displacement to use
// from r14 + it. The address is in its own register or SA.
Reg OptGen::address(const Arg& addr, uint32_t offset, uint32_t size, int32_t& disp) {
    Reg r;
    if (addr.is_const()) {
        r = SA;
        as_.mov_imm(SA, static_cast<uint32_t>(addr.k));
    } else {
        r = reg_for(addr, SA);
    }
    uint64_t end = uint64_t{offset} + size;
    if (sites_) {
        if (end <= INT32_MAX) {
            disp = static_cast<int32_t>(offset);
        } else {
            if (r != SA) as_.mov(SA, r);
            as_.mov_imm(SB, offset);
            as_.alu(ADD, SA, SB, true);
            r = SA;
            disp = 0;
        }
        return r;
    }
    if (addr.is_const()) {
        uint64_t last = static_cast<uint32_t>(addr.k) + end;
        if (last <= checked_const_end_) {
            if (end <= INT32_MAX) {
                disp = static_cast<int32_t>(offset);
                return r;
            }
        }
    } else if (end <= checked_end_[static_cast<size_t>(addr.v)]) {
        disp = static_cast<int32_t>(offset);
        return r;
    }
    if (end <= INT32_MAX) {
        if (addr.is_const()) {
            checked_const_end_ = std::max(checked_const_end_, static_cast<uint32_t>(addr.k) + end);
        } else if (!addr.is_const()) {
            uint64_t& c = checked_end_[static_cast<size_t>(addr.v)];
            if (c == 0) checked_.push_back(addr.v);
            c = std::max(c, end);
        }
        as_.lea(SB, mem(r, static_cast<int32_t>(end)));
        disp = static_cast<int32_t>(offset);
    } else {
        if (r != SA) as_.mov(SA, r);
        as_.mov_imm(SB, offset);
        as_.alu(ADD, SA, SB, true);
        r = SA;
        as_.lea(SB, mem(r, static_cast<int32_t>(size)));
        disp = 0;
    }
    as_.alu(CMP, SB, MSIZE, true);
    trap_if(CC_A, TrapCode::MemoryOutOfBounds);
    return r;
}

void OptGen::emit_load(const Ins& i) {
    int32_t disp = 0;
    Mem m;
    if (i.z && !i.c.is_const()) {
        m = Mem{MBASE, reg_for(i.c, SA), static_cast<uint8_t>(1u << (i.z - 1)),
                static_cast<int32_t>(i.a.k + i.x)};
    } else {
        Arg addr = i.a;
        if (i.z) addr = konst(static_cast<uint32_t>(i.a.k + (i.c.k << (i.z - 1))));
        Reg r = address(addr, i.x, load_size(i.op), disp);
        m = Mem{MBASE, r, 1, disp};
    }
    Reg d = dst_reg(i.dst);
    access_site();
    if (!detail::emit_load(as_, i.op, d, m)) failed_ = true;
    put(i.dst, d);
}

void OptGen::emit_store(const Ins& i) {
    uint32_t size = store_size(i.op);
    const Arg& v = i.b;
    bool imm = v.is_const() && size >= 4 && (size == 4 || fits32(v.k));
    int32_t disp = 0;
    Reg r = address(i.a, i.x, size, disp);  // uses SA and SB; the value is loaded after
    Reg rv = NOREG;
    if (!imm) {
        if (in_reg(v)) {
            rv = reg_of(v);
        } else {
            load(SB, v);
            rv = SB;
        }
    }
    Mem m{MBASE, r, 1, disp};
    access_site();
    if (imm)
        as_.store_imm(m, static_cast<int32_t>(static_cast<uint32_t>(v.k)), size == 8);
    else
        detail::emit_store(as_, size, m, rv);
}

// --- control ---

void OptGen::emit_fuel(const Ins& i) {
    constexpr uint32_t most_owed = 1u << 24;
    uint32_t n = i.x;
    bool quiet = i.y & 1, then_epoch = i.y & 2;
    if (quiet && !then_epoch && n < most_owed && debt_ < most_owed) {
        debt_ += n;
        return;
    }
    if (n <= INT32_MAX - debt_) {
        n += debt_;
        debt_ = 0;
    }
    pay_debt();
    charge_fuel(as_, fuel_, FUEL, n, [&](uint32_t large) {
        as_.mov_imm(SB, large);
        as_.alu(SUB, FUEL, SB, true);
    });
    if (!quiet && !then_epoch) settle_fuel();
}

void OptGen::emit_epoch(size_t idx) {
    const Ins& i = ir_[idx];
    as_.alu(CMP, FUEL, mem(CTX, off_.floor), true);
    if (slow_of_[idx] >= 0) {
        // A copy of a dispatch block: the original's slow path resumes in the original block, which goes on
        // exactly as the copy would (the same instructions on the same registers and slots).
        slow_joins_.push_back({as_.jcc(CC_LE), static_cast<size_t>(slow_of_[idx])});
        fuel_.pending = false;
        return;
    }
    slow_of_[idx] = static_cast<int32_t>(epochs_.size());
    Slow s;
    s.at = as_.jcc(CC_LE);
    s.resume = as_.size();
    s.stack_top = static_cast<int32_t>(8 * i.y);
    s.inlined = i.w != 0;
    s.saved = saved_index_[idx];
    s.ins = idx;
    epochs_.push_back(s);
    fuel_.pending = false;  // past the check the fuel is not negative
}

// An indirect jump through a table of the targets' addresses (8 bytes each, made absolute when the code is
// placed), indexed by the selector itself. The selector is compared with the table's length only where it may
// be out of range: a selector that cannot exceed the default's index needs no check, and one that cannot
// exceed 1023 (a byte's load, a mask) gets a table that long, its entries past the targets the default. A
// selector less a constant k (`w`) indexes the table by the value before the subtraction: k entries of the
// default come first, for the values the subtraction takes below zero.
void OptGen::emit_br_table(size_t idx, size_t shared) {
    const Ins& i = ir_[idx];
    uint32_t n = i.nlist - 1, bias = i.w;
    // The target of table entry e, the value before the subtraction.
    auto target = [&](uint32_t e) {
        uint32_t s = e < bias ? n : std::min(e - bias, n);
        return static_cast<int32_t>(lists_[i.list + s].k);
    };
    if (i.a.is_const()) {
        jump_to(target(static_cast<uint32_t>(i.a.k)), -1);
        return;
    }
    constexpr uint32_t longest_filled = 1023;
    uint32_t ahead = bias + n;  // the entries up to the default's
    bool clamp = i.z > ahead && i.z > longest_filled;
    uint32_t entries = clamp ? ahead : std::max(ahead, i.z) + 1;
    if (clamp) {
        if (n == 0) {
            jump_to(target(bias), -1);
            return;
        }
    }
    Reg r = reg_for(i.a, RAX);
    if (clamp) {
        as_.alu_imm(CMP, r, static_cast<int32_t>(ahead), false);
        jump_to(target(ahead), CC_AE);
    }
    size_t lea_at = as_.lea_rip(SB);
    as_.jmp(Mem{SB, r, 8, 0});
    if (shared != SIZE_MAX) {
        // A copy of a dispatch block jumps through the original's table; its targets get one more way in.
        as_.patch_rel(lea_at, shared);
        for (uint32_t e = 0; e <= n; ++e)
            if (labels_[static_cast<size_t>(target(bias + e))].at < 0) checks_on_edge(target(bias + e));
        return;
    }
    as_.align(8);
    size_t table = as_.size();
    table_at_[idx] = table;
    as_.patch_rel(lea_at, table);
    for (uint32_t e = 0; e < entries; ++e) as_.u64(0);
    for (uint32_t e = 0; e < entries; ++e) {
        int32_t l = target(e);
        size_t entry = table + 8 * size_t{e};
        words_->push_back(static_cast<uint32_t>(entry));
        if (labels_[static_cast<size_t>(l)].at >= 0) {
            as_.patch64(entry, static_cast<uint64_t>(labels_[static_cast<size_t>(l)].at));
        } else {
            fixups_.push_back({entry, l, true});
            checks_on_edge(l);
        }
    }
}

void OptGen::emit_ret(const Ins& i) {
    if (i.nlist == 1) {
        load(RAX, lists_[i.list]);
    } else {
        for (uint32_t k = 0; k < i.nlist; ++k) store_arg(local_mem(k), lists_[i.list + k]);
    }
    epilogue();
}

void OptGen::emit_call(size_t idx) {
    const Ins& i = ir_[idx];
    uint32_t fi = i.x;
    uint32_t np = i.z, nr = i.nlist - i.z + (i.dst >= 0 ? 1 : 0);
    for (uint32_t k = 0; k < np; ++k) store_arg(operand_slot(i.y + k), lists_[i.list + k]);
    save_regs(saved_index_[idx]);
    auto base = static_cast<int32_t>(8 * (nlocals_ + 1 + i.y));
    as_.alu_imm(ADD, FP, base, true);
    if (fi == index_) {
        self_calls_.push_back(as_.call_rel());
    } else {
        if (callees_) callees_->push_back(fi);
        index_for_stub(fi);
        as_.mov_imm(RCX, reinterpret_cast<uintptr_t>(table_ + fi));
        as_.call(mem(RCX, 0));
    }
    as_.alu_imm(SUB, FP, base, true);
    if (nr == 1 && i.dst >= 0) {
        if (reg_of(i.dst) != NOREG)
            as_.mov(reg_of(i.dst), RAX);
        else
            as_.store(slot_mem(i.dst), RAX);
    }
    restore_regs(saved_index_[idx]);
    if (nr != 1) results_from_slots(i, np, nr);
}

// Results the callee left in its frame, which starts at the arguments' first slot.
void OptGen::results_from_slots(const Ins& i, uint32_t np, uint32_t nr) {
    for (uint32_t k = 0; k < nr; ++k) {
        int32_t r = lists_[i.list + np + k].v;
        Reg d = dst_reg(r);
        as_.load(d, operand_slot(i.y + k));
        put(r, d);
    }
}

// A call through an import or a table: the callee may be a host function, a function of another instance, or
// one of this instance, which a table's element is checked for inline and then called as a direct call is
// (the runtime's helpers make the other calls, as for the baseline's).
void OptGen::emit_call_generic(size_t idx) {
    const Ins& i = ir_[idx];
    bool indirect = i.w != ~0u;
    uint32_t np = i.z, nr = i.nlist - i.z + (i.dst >= 0 ? 1 : 0);
    for (uint32_t k = 0; k < np; ++k) store_arg(operand_slot(i.y + k), lists_[i.list + k]);
    // Registers kept across the call are saved, then the index (which ends here) is taken into rax.
    save_regs(saved_index_[idx]);
    if (indirect) {
        if (in_reg(i.a))
            as_.mov(RAX, reg_of(i.a), false);
        else if (i.a.is_const())
            as_.mov_imm(RAX, static_cast<uint32_t>(i.a.k));
        else
            as_.load(RAX, slot_mem(i.a.v), false);
    }
    auto base = static_cast<int32_t>(8 * (nlocals_ + 1 + i.y));
    size_t done = SIZE_MAX;
    if (indirect) {
        // A function of this instance of the expected type is called as a direct call is; the helper traps
        // for the other elements or gives the function for `call_function` to call.
        size_t type_imm, entries_imm;
        std::vector<size_t> slow =
            emit_indirect_check(as_, off_, i.w, m_.type_ids[i.x], table_, type_imm, entries_imm);
        as_.alu_imm(ADD, FP, base, true);
        as_.call(Mem{RCX, RAX, 8, 0});
        as_.alu_imm(SUB, FP, base, true);
        done = as_.jmp();
        for (size_t at : slow) as_.patch_rel(at, as_.size());
        as_.mov(ARG3, RAX, false);
        as_.mov(ARG0, CTX);
        as_.mov_imm(ARG1, i.w);
        as_.mov_imm(ARG2, m_.type_ids[i.x]);
        call_helper(NativeHelpers::helper_resolve_indirect);
        as_.test(RAX, RAX, false);
        unwind_if(CC_NE);
        as_.load(ARG1, mem(CTX, off_.callee));
    } else {
        as_.load(ARG1, mem(CTX, off_.funcs));
        as_.load(ARG1, mem(ARG1, static_cast<int32_t>(8 * i.x)));
    }
    sync_out();
    as_.mov(ARG0, CTX);
    as_.lea(ARG2, mem(FP, base));
    as_.alu(XOR, ARG3, ARG3, false);
    call_helper(NativeHelpers::helper_call_function);
    sync_in();
    as_.test(RAX, RAX, false);
    unwind_if(CC_NE);
    if (nr == 1) as_.load(RAX, operand_slot(i.y));
    if (done != SIZE_MAX) as_.patch_rel(done, as_.size());
    restore_regs(saved_index_[idx]);
    if (nr == 1) {
        if (i.dst >= 0) put(i.dst, RAX);
    } else {
        results_from_slots(i, np, nr);
    }
}

void OptGen::emit_tail_call(const Ins& i) {
    for (uint32_t k = 0; k < i.z; ++k) store_arg(local_mem(k), lists_[i.list + k]);
    as_.alu_imm(ADD, mem(CTX, off_.depth_left), 1, false);
    as_.alu_imm(ADD, RSP, frame_bytes_, true);
    if (i.x == index_) {
        self_calls_.push_back(as_.jmp());
    } else {
        if (callees_) callees_->push_back(i.x);
        index_for_stub(i.x);
        as_.mov_imm(RCX, reinterpret_cast<uintptr_t>(table_ + i.x));
        as_.jmp(mem(RCX, 0));
    }
}

// Operators the runtime does for machine code (rare numeric ones, tables, bulk memory, growth): operands in
// their slots, a result written back to the first.
void OptGen::emit_helper(size_t idx) {
    const Ins& i = ir_[idx];
    for (uint32_t k = 0; k < i.nlist; ++k) store_arg(operand_slot(i.y + k), lists_[i.list + k]);
    save_regs(saved_index_[idx]);
    sync_out();
    as_.mov(ARG0, CTX);
    as_.lea(ARG1, operand_slot(i.y));
    as_.mov_imm(ARG2, i.z);
    as_.mov_imm(ARG3, i.w);
    call_helper(NativeHelpers::helper_slot + i.x);
    sync_in();
    as_.test(RAX, RAX, false);
    unwind_if(CC_NE);
    restore_regs(saved_index_[idx]);
    if (i.dst >= 0) {
        Reg d = dst_reg(i.dst);
        as_.load(d, operand_slot(i.y));
        put(i.dst, d);
    }
}

// Entries at loop headers for a call the interpreter or baseline code hands over (see
// `NativeModule::loop_entry`, `NativeModule::optimize`), at every loop header (the interpreter asks only at
// those that check the epoch): entered like the function but with the frame as the interpreter left it, each
// takes the values live at the header from the frame and joins the loop's code, which charges the header's
// fuel and checks the epoch.
void OptGen::loop_entries() {
    if (!loops_) return;
    for (size_t l = 0; l < labels_.size(); ++l) {
        const Label& lab = labels_[l];
        if (lab.at < 0 || !loop_header(lab)) continue;
        loops_->push_back({static_cast<uint32_t>(lab.wasm_pc), static_cast<uint32_t>(as_.size())});
        as_.alu_imm(SUB, RSP, frame_bytes_, true);
        as_.alu(CMP, RSP, mem(CTX, off_.native_limit), true);
        trap_if(CC_B, TrapCode::CallStackExhausted);
        as_.alu_imm(SUB, mem(CTX, off_.depth_left), 1, false);
        for (int32_t v : live_in_loop_[l]) {
            if (load_hoisted(v)) continue;
            Mem from = is_local(v) ? local_mem(static_cast<uint32_t>(v)) : operand_slot(0);
            if (!is_local(v)) {
                // An operand position's register: its slot.
                size_t pos = 0;
                while (pos < s_regs_.size() && s_regs_[pos] != v) ++pos;
                from = operand_slot(pos);
            }
            Reg r = reg_of(v);
            if (r != NOREG) {
                as_.load(r, from);
            } else if (!in_frame_[static_cast<size_t>(v)]) {
                as_.load(SB, from);
                as_.store(slot_mem(v), SB);
            }
        }
        as_.jmp_to(static_cast<size_t>(lab.at));
    }
    std::sort(loops_->begin(), loops_->end());
}

void OptGen::finish() {
    debt_ = 0;
    loop_entries();
    for (const Fixup& f : fixups_) {
        const Label& lab = labels_[static_cast<size_t>(f.label)];
        if (lab.at < 0) {
            failed_ = true;
            return;
        }
        if (f.word)
            as_.patch64(f.at, static_cast<uint64_t>(lab.at));
        else
            as_.patch_rel(f.at, static_cast<size_t>(lab.at));
    }
    std::vector<size_t> slow_at;
    for (const Slow& s : epochs_) {
        slow_at.push_back(as_.size());
        as_.patch_rel(s.at, as_.size());
        // The callback is host code: it must not run on fuel that has run out.
        if (has_fuel_) {
            as_.test(FUEL, FUEL, true);
            trap_if(CC_S, TrapCode::OutOfFuel);
        }
        save_regs(s.saved);
        sync_out();
        if (s.inlined) as_.alu_imm(SUB, mem(CTX, off_.depth_left), 1, false);
        as_.mov(ARG0, CTX);
        as_.lea(ARG1, mem(FP, s.stack_top));
        call_helper(NativeHelpers::helper_epoch_reached);
        if (s.inlined) as_.alu_imm(ADD, mem(CTX, off_.depth_left), 1, false);
        sync_in();
        as_.test(RAX, RAX, false);
        unwind_if(CC_NE);
        restore_regs(s.saved);
        // The callback may have set a global a loop keeps in a register.
        auto p = static_cast<int32_t>(2 * s.ins);
        for (int32_t g : hoisted_)
            if (start_[static_cast<size_t>(g)] < p && end_[static_cast<size_t>(g)] > p + 1) load_hoisted(g);
        as_.jmp_to(s.resume);
    }
    for (auto [at, k] : slow_joins_) as_.patch_rel(at, slow_at[k]);
    // Traps where a charge was carried forward: pay it, and trap for fuel if it ran out (nothing anyone could
    // see has run since the charge was due), else go on to the trap's own stub.
    std::sort(owed_.begin(), owed_.end(),
              [](const Owed& a, const Owed& b) { return std::tie(a.status, a.debt) < std::tie(b.status, b.debt); });
    bool owed_sites = false;
    for (size_t k = 0; k < owed_.size();) {
        size_t stub = as_.size();
        as_.alu_imm(SUB, FUEL, static_cast<int32_t>(owed_[k].debt), true);
        trap_if(CC_S, TrapCode::OutOfFuel);
        traps_.push_back({as_.jmp(), owed_[k].status});
        for (size_t j = k; k < owed_.size() && owed_[k].status == owed_[j].status && owed_[k].debt == owed_[j].debt;
             ++k) {
            if (owed_[k].site) {
                sites_->push_back({static_cast<uint32_t>(owed_[k].at), static_cast<uint32_t>(stub)});
                owed_sites = true;
            } else {
                as_.patch_rel(owed_[k].at, stub);
            }
        }
    }
    emit_trap_stubs(as_, off_, traps_, access_sites_, has_fuel_, sites_);
    if (owed_sites) std::sort(sites_->begin(), sites_->end());  // looked up by position
}

}  // namespace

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
