// Emission: the register form as x86-64 machine code, with the baseline's conventions (native.h).
#include "opt_gen.h"

namespace wasm::detail::opt {

namespace {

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

}  // namespace

void OptGen::settle_fuel() {
    pay_debt();
    if (!fuel_.pending) return;
    if (as_.size() != fuel_.flags_at) as_.test(FUEL, FUEL, true);
    trap_if(CC_S, TrapCode::OutOfFuel);
    fuel_.pending = false;
}

void OptGen::trap_if(Cond c, TrapCode code) {
    if (debt_)
        owed_.push_back({as_.jcc(c), status_of(code), debt_, false});
    else
        traps_.push_back({as_.jcc(c), status_of(code)});
}

void OptGen::trap_always(TrapCode code) {
    if (debt_)
        owed_.push_back({as_.jmp(), status_of(code), debt_, false});
    else
        traps_.push_back({as_.jmp(), status_of(code)});
}

void OptGen::access_site() {
    if (!sites_) return;
    if (debt_)
        owed_.push_back({as_.size(), status_of(TrapCode::MemoryOutOfBounds), debt_, true});
    else
        access_sites_.push_back(as_.size());
}

void OptGen::pay_debt() {
    if (!debt_) return;
    uint32_t n = debt_;
    debt_ = 0;
    charge_fuel(as_, fuel_, FUEL, n, [&](uint32_t) {});
}

// Makes the debt the one label `l` takes (fixed now if no way to it came before).
void OptGen::debt_for(int32_t l) {
    int64_t& d = label_debt_[static_cast<size_t>(l)];
    if (d < 0) d = may_carry_[static_cast<size_t>(l)] ? debt_ : 0;
    if (d == debt_) return;
    // Without touching the flags: a conditional branch follows. What it pays is tested later.
    as_.lea(FUEL, mem(FUEL, static_cast<int32_t>(d - int64_t{debt_})));
    if (d < debt_) fuel_.pending = true;
    debt_ = static_cast<uint32_t>(d);
}

bool OptGen::round_pays_debt(int32_t l) const {
    const Label& lab = labels_[static_cast<size_t>(l)];
    if (!rounds_[static_cast<size_t>(l)].can || dispatch_end_[static_cast<size_t>(l)] >= 0) return false;
    auto k = static_cast<size_t>(lab.ir) + 1;
    return k + 1 < ir_.size() && ir_[k].op == I_FUEL && (ir_[k].y & 2) && ir_[k].x <= INT32_MAX / 2 &&
           ir_[k + 1].op == I_EPOCH;
}

// Falling into loop header l: pays the debt brought (and, once the first way back is emitted, adds what the ways
// back carry).
void OptGen::enter_round(int32_t l) {
    Round& r = rounds_[static_cast<size_t>(l)];
    label_debt_[static_cast<size_t>(l)] = 0;
    r.in_debt = debt_;
    r.in_at = as_.alu_imm_full(SUB, FUEL, static_cast<int32_t>(debt_), true);
    r.open = true;
    round_next_ = l;
    debt_ = 0;
}

// The first way back to loop header l: what it carries becomes the label's debt.
void OptGen::close_round(int32_t l) {
    Round& r = rounds_[static_cast<size_t>(l)];
    r.open = false;
    int64_t d = debt_;
    if (r.charge_at == SIZE_MAX || d == 0 || uint64_t{r.charge} + static_cast<uint64_t>(d) > INT32_MAX) return;
    as_.patch32(r.in_at, static_cast<uint32_t>(static_cast<int32_t>(r.in_debt - d)));
    as_.patch32(r.charge_at, r.charge + static_cast<uint32_t>(d));
    label_debt_[static_cast<size_t>(l)] = d;
}

void OptGen::jump_to(int32_t l, int cond) {
    const Label& lab = labels_[static_cast<size_t>(l)];
    if (lab.at >= 0 && rounds_[static_cast<size_t>(l)].open) close_round(l);
    debt_for(l);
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

void OptGen::checks_on_edge(int32_t l) {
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
void OptGen::checks_at_label(int32_t l) {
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

void OptGen::forget_checks() {
    for (int32_t v : checked_) checked_end_[static_cast<size_t>(v)] = 0;
    checked_.clear();
    checked_const_end_ = 0;
}

// Where values are.
Mem OptGen::slot_mem(int32_t v) const {
    if (in_frame_[static_cast<size_t>(v)]) return local_mem(static_cast<uint32_t>(v));
    return mem(RSP, 8 * slot_[static_cast<size_t>(v)]);
}

// r = a (64 bits; constants in full).
void OptGen::load(Reg r, const Arg& a, bool keep_flags) {
    if (a.is_const())
        as_.mov_imm(r, a.k, keep_flags);
    else if (in_reg(a)) {
        if (reg_of(a) != r) as_.mov(r, reg_of(a));
    } else
        as_.load(r, slot_mem(a.v));
}

// The register holding `a`, loaded into `scratch` when it is not in one.
Reg OptGen::reg_for(const Arg& a, Reg scratch) {
    if (in_reg(a)) return reg_of(a);
    load(scratch, a);
    return scratch;
}

// Stores `a` to memory `m` (8 bytes).
void OptGen::store_arg(const Mem& m, const Arg& a) {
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

void OptGen::put(int32_t v, Reg r) {
    Reg d = reg_[static_cast<size_t>(v)];
    if (d == NOREG) {
        as_.store(slot_mem(v), r);
        return;
    }
    if (d != r) as_.mov(d, r);
    if (copied_[static_cast<size_t>(v)]) as_.store(slot_mem(v), d);
}

void OptGen::move(int32_t dst, const Arg& a) {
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
Opnd OptGen::operand(const Arg& a, bool w, bool allow_imm) {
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

// Sets the flags for `a` compared with `b`.
void OptGen::compare_flags(const Arg& a, const Arg& b, bool w) {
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
void OptGen::load_global(int32_t v, uint32_t x) {
    Reg d = dst_reg(v);
    load_global_object(as_, off_, SB, x);
    as_.load(d, mem(SB, off_.global_bits));
    put(v, d);
}

// Loads a global's loop register again when it is read from the frame: at the entry, at a loop entry.
bool OptGen::load_hoisted(int32_t v) {
    if (hoisted_global_[static_cast<size_t>(v)] < 0) return false;
    load_global(v, static_cast<uint32_t>(hoisted_global_[static_cast<size_t>(v)]));
    return true;
}

void OptGen::save_regs(int32_t saved) {
    if (saved < 0) return;
    // A parameter the function never writes is still in its place in the frame.
    for (int32_t v : saved_at_[static_cast<size_t>(saved)])
        if (!in_frame_[static_cast<size_t>(v)]) as_.store(slot_mem(v), reg_of(v));
}

void OptGen::restore_regs(int32_t saved) {
    if (saved < 0) return;
    for (int32_t v : saved_at_[static_cast<size_t>(saved)]) as_.load(reg_of(v), slot_mem(v));
}

void OptGen::sync_in() {
    as_.load(FUEL, mem(CTX, off_.fuel));
    as_.load(MBASE, mem(CTX, off_.mem_base));
    if (!sites_) as_.load(MSIZE, mem(CTX, off_.mem_size));
}

// eax = `fi` for the stub of a function without machine code yet (see `cold_entry`); a call of one that
// has some needs none.
void OptGen::index_for_stub(uint32_t fi) {
    if (table_[fi].load(std::memory_order_acquire) == cold_entry()) as_.mov_imm(RAX, fi, true);
}

void OptGen::give_frame_back() {
    as_.alu_imm(ADD, mem(CTX, off_.depth_left), 1, false);
    as_.alu_imm(ADD, mem(CTX, off_.stack_left), static_cast<int32_t>(f_.stack_charge), true);
}

void OptGen::epilogue() {
    give_frame_back();
    as_.alu_imm(ADD, RSP, frame_bytes_, true);
    as_.ret();
}

// Around the emission of instruction i: the register copies that start and end there; after it, a local
// or operand register written there no longer holds the address an earlier check covered.
void OptGen::before(size_t i) {
    for (const Copy& c : copies_from_[i]) {
        reg_[static_cast<size_t>(c.v)] = c.r;
        copied_[static_cast<size_t>(c.v)] = 1;
        if (c.load) as_.load(c.r, slot_mem(c.v));
    }
}

void OptGen::after(size_t i) {
    for (int32_t v : copies_to_[i]) {
        reg_[static_cast<size_t>(v)] = NOREG;
        copied_[static_cast<size_t>(v)] = 0;
    }
    defs(ir_[i], [&](int32_t v) {
        if (checked_end_[static_cast<size_t>(v)]) checked_end_[static_cast<size_t>(v)] = 0;
    });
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
    rounds_.assign(n, {});
    round_next_ = -1;
    debt_ = 0;
    if (!has_fuel_) return;
    std::vector<int64_t> first(n, INT64_MAX), last(n, -1);
    std::vector<uint8_t> table(n, 0);
    std::vector<uint32_t> ways(n, 0);
    for (size_t i = 0; i < ir_.size(); ++i)
        each_target(ir_[i], [&](uint32_t l) {
            first[l] = std::min(first[l], static_cast<int64_t>(i));
            last[l] = std::max(last[l], static_cast<int64_t>(i));
            ++ways[l];
            if (ir_[i].op == I_BRTABLE) table[l] = 1;
        });
    // A loop whose one way back ends a region that runs nothing observable brings that region's charge back
    // to the header (a debt, if nothing pays it on the way): its header may take it over (`enter_round`).
    auto carries_back = [&](size_t l) {
        const Label& lab = labels_[l];
        if (lab.ir < 0 || !loop_header(lab) || table[l] || ways[l] != 1 || last[l] <= lab.ir) return false;
        for (auto k = static_cast<size_t>(last[l]); k-- > static_cast<size_t>(lab.ir) + 1;) {
            const Ins& x = ir_[k];
            if (x.op == I_FUEL) return (x.y & 1) && !(x.y & 2);
            if (x.settle || sees_fuel(x)) return false;
        }
        return false;
    };
    for (size_t l = 0; l < n; ++l) {
        const Label& lab = labels_[l];
        rounds_[l].can = carries_back(l);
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

void OptGen::prologue() {
    if (f_.stack_charge > INT32_MAX) {
        as_.alu_imm(SUB, RSP, frame_bytes_, true);
        trap_always(TrapCode::CallStackExhausted);
        return;
    }
    emit_entry_checks(as_, off_, frame_bytes_, static_cast<int32_t>(f_.stack_charge),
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
        if (falls_ && round_pays_debt(static_cast<int32_t>(i.x))) {
            enter_round(static_cast<int32_t>(i.x));
        } else if (falls_) {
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
            as_.alu_imm(CMP, mem(CTX, off_.stack_left), static_cast<int32_t>(i.z), true);
            trap_if(CC_B, TrapCode::CallStackExhausted);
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
    // An offset too large for a displacement: SA = address + offset, displacement 0.
    auto add_offset = [&] {
        if (r != SA) as_.mov(SA, r);
        as_.mov_imm(SB, offset);
        as_.alu(ADD, SA, SB, true);
        r = SA;
        disp = 0;
    };
    if (sites_) {
        if (end <= INT32_MAX) {
            disp = static_cast<int32_t>(offset);
        } else {
            add_offset();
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
        add_offset();
        as_.lea(SB, mem(r, static_cast<int32_t>(size)));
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
    if (round_next_ >= 0 && &i == &ir_[static_cast<size_t>(labels_[static_cast<size_t>(round_next_)].ir) + 1]) {
        // The charge of a loop header that pays its ways back's debt (`enter_round`): the check follows.
        Round& r = rounds_[static_cast<size_t>(round_next_)];
        round_next_ = -1;
        r.charge = n;
        fuel_.sub_at = as_.size();
        r.charge_at = as_.alu_imm_full(SUB, FUEL, static_cast<int32_t>(n), true);
        fuel_.charge = n;
        fuel_.flags_at = as_.size();
        fuel_.pending = true;
        return;
    }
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
    s.charge = i.z;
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
    give_frame_back();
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
        as_.alu_imm(SUB, mem(CTX, off_.stack_left), static_cast<int32_t>(f_.stack_charge), true);
        for (int32_t v : live_in_loop_[l]) {
            if (load_hoisted(v)) continue;
            int32_t home = home_local(v);
            Mem from = home >= 0 ? local_mem(static_cast<uint32_t>(home)) : operand_slot(0);
            if (home < 0) {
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
        // The loop's code expects the fuel register to hold the label's debt too (see `enter_round`).
        if (int64_t d = label_debt_[l]; d > 0) as_.lea(FUEL, mem(FUEL, static_cast<int32_t>(d)));
        as_.jmp_to(static_cast<size_t>(lab.at));
    }
    std::sort(loops_->begin(), loops_->end());
}

void OptGen::finish() {
    debt_ = 0;
    // A way into a loop that brings the debt the ways back carry adds nothing: its subtraction becomes a no-op.
    for (size_t l = 0; l < rounds_.size(); ++l) {
        const Round& r = rounds_[l];
        if (r.in_at != SIZE_MAX && r.in_debt == std::max<int64_t>(label_debt_[l], 0)) {
            static constexpr uint8_t nop7[] = {0x0F, 0x1F, 0x80, 0, 0, 0, 0};
            std::memcpy(as_.code.data() + r.in_at - 3, nop7, sizeof nop7);
        }
    }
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
        if (s.inlined) {
            as_.alu_imm(SUB, mem(CTX, off_.depth_left), 1, false);
            as_.alu_imm(SUB, mem(CTX, off_.stack_left), static_cast<int32_t>(s.charge), true);
        }
        as_.mov(ARG0, CTX);
        as_.lea(ARG1, mem(FP, s.stack_top));
        call_helper(NativeHelpers::helper_epoch_reached);
        if (s.inlined) {
            as_.alu_imm(ADD, mem(CTX, off_.depth_left), 1, false);
            as_.alu_imm(ADD, mem(CTX, off_.stack_left), static_cast<int32_t>(s.charge), true);
        }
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

}  // namespace wasm::detail::opt
