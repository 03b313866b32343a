// Translation and folding: the internal form, expanded into plain operators, run against an abstract operand
// stack of constants and virtual registers (see opt_compile.cpp for the steps).
#include "opt_gen.h"

namespace wasm::detail::opt {

// (x & 0xFFFFFFFF00000000) == k (or !=), k's lower half zero, the masked word made just now for this
// comparison: (x >> 32) == (k >> 32), without two 64-bit constants (how NaN-boxed values' tags are
// tested). Rewrites the mask into the shift and leaves the operands to compare in `a` and `b`.
void OptGen::compare_upper_half(uint32_t cmp, Arg& a, Arg& b) {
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
void OptGen::index_address(Ins& l) {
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
bool OptGen::below_2_32(const Arg& a) const {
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
uint32_t OptGen::largest(const Arg& a) const {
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

void OptGen::push_local(uint32_t x) {
    if (inlining_) {
        push(callee_locals_[x]);
        return;
    }
    if (known_[x])
        push(konst(known_value_[x]));
    else
        push(vr(static_cast<int32_t>(x)));
}

void OptGen::forget_known() {
    for (uint32_t x : noted_) {
        known_[x] = 0;
        bound_[x] = UINT32_MAX;
    }
    noted_.clear();
}

// Stack entries that read local x get its value before x changes.
void OptGen::detach(uint32_t x) {
    for (size_t i = stack_.size(); refs_[x] && i-- > 0;) {
        if (stack_[i].v != static_cast<int32_t>(x)) continue;
        int32_t t = new_temp();
        Ins mv{I_MOV, t, stack_[i]};
        add(mv);
        stack_[i] = vr(t);
        --refs_[x];
    }
}

void OptGen::set_local(uint32_t x, Arg v) {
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

int32_t OptGen::label_at(int64_t pc) {
    if (pc < 0 || static_cast<size_t>(pc) >= size_) return -1;
    int32_t& l = label_of_pc_[static_cast<size_t>(pc)];
    if (l < 0) {
        l = static_cast<int32_t>(labels_.size());
        labels_.push_back(Label{pc});
    }
    return l;
}

// The writes of the `S` registers a branch to `l` makes (keeping the top `keep` operands, dropping the
// `drop` below them); false for a branch that does not agree with the label.
bool OptGen::edge(int32_t l, uint32_t keep, uint32_t drop, std::vector<std::pair<int32_t, Arg>>& moves) {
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

void OptGen::emit_moves(const std::vector<std::pair<int32_t, Arg>>& moves) {
    for (auto& [s, src] : moves) add(Ins{I_MOV, s, src});
}

bool OptGen::jump(int64_t target, uint32_t keep, uint32_t drop) {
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
bool OptGen::branch(Ins br, int64_t target, uint32_t keep, uint32_t drop) {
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
bool OptGen::branch_on(Arg c, bool when_nonzero, int64_t target, uint32_t keep, uint32_t drop) {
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

void OptGen::at_label(size_t pc) {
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

void OptGen::set_callee_local(uint32_t x, Arg v) {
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
    // Loops whose header charges its fuel and checks the epoch: every way round such a loop tests the fuel
    // there, before anything can be seen, so a jump back to it needs no test of its own and leaves its region
    // quiet. A charge that ran out on the way round traps at the header as it would have before the jump:
    // nothing that can be seen runs in between, and fuel that ran out reads 0 either way.
    std::vector<uint8_t> tests_on_entry(size_ + 1, 0);
    std::vector<Micro> head;
    for (size_t pc = 0; pc < size_;) {
        ms.clear();
        size_t n = expand_operator(code_, pc, size_, ms);
        if (n == 0) return false;
        if (is_label[pc]) regions.label();
        for (const Micro& x : ms) {
            bool back_to_test = false;
            if (x.target >= 0 && static_cast<size_t>(x.target) <= pc) {
                head.clear();
                auto t = static_cast<size_t>(x.target);
                tests_on_entry[t] = expand_operator(code_, t, size_, head) != 0 && !head.empty() &&
                                    head.front().op == OP_FUEL_EPOCH;
                back_to_test = tests_on_entry[t];
            }
            if (back_to_test) {
                Micro back = x;
                back.target = -1;
                regions.op(back, pc);
            } else {
                regions.op(x, pc);
            }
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
            // outside, and before a backward branch (but one to a loop that tests on entry).
            if (x.op != OP_FUEL && x.op != OP_FUEL_EPOCH && x.op != OP_EPOCH &&
                (operator_observable(x.op) ||
                 (x.target >= 0 && !tests_on_entry[static_cast<size_t>(x.target)] &&
                  label_of_pc_[static_cast<size_t>(x.target)] >= 0 &&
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
    if (f.stack_charge > INT32_MAX) return false;
    check.z = static_cast<uint32_t>(f.stack_charge);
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
                e.z = static_cast<uint32_t>(inline_->stack_charge);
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

}  // namespace wasm::detail::opt
