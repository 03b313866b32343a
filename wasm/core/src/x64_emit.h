// Instruction sequences both machine-code compilers (the baseline of `x64_compile.cpp` and the optimising one
// whose emission is `opt_emit.cpp`) emit the same way, whatever registers their values are in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "native.h"
#include "x64_asm.h"
#include "x64_expand.h"

namespace wasm::detail {

// An instruction's source operand: a register, memory or a 32-bit immediate.
struct Opnd {
    enum { R, M, I } kind = R;
    x64::Reg reg = x64::NOREG;
    x64::Mem m{};
    int32_t imm = 0;
    x64::Reg owned = x64::NOREG;  // (baseline) a temporary to release after use
};

// `op dst, o`.
inline void alu_operand(x64::Assembler& as, x64::Alu op, x64::Reg dst, const Opnd& o, bool w) {
    if (o.kind == Opnd::I)
        as.alu_imm(op, dst, o.imm, w);
    else if (o.kind == Opnd::M)
        as.alu(op, dst, o.m, w);
    else
        as.alu(op, dst, o.reg, w);
}

// Fuel as both compilers charge it: each region's charge is subtracted where it starts, but the sign is tested
// only before something that can be seen or trap runs (or a loop goes round).
struct FuelCharges {
    bool pending = false;        // a charge since the last test may have run out
    size_t flags_at = SIZE_MAX;  // where the code stood right after the last `sub` of a charge
    size_t sub_at = 0;           // where that `sub` starts
    uint32_t charge = 0;         // and what it subtracts
};

// Subtracts charge `n` from `fuel`; `large(n)` does it for a charge too large for an immediate. A region that
// emitted no code runs straight into this one: one subtraction pays both charges.
template <class Large>
void charge_fuel(x64::Assembler& as, FuelCharges& f, x64::Reg fuel, uint32_t n, Large&& large) {
    if (f.pending && as.size() == f.flags_at && uint64_t{f.charge} + n <= INT32_MAX) {
        as.code.resize(f.sub_at);
        n += f.charge;
    }
    f.sub_at = as.size();
    f.charge = n;
    if (n <= INT32_MAX)
        as.alu_imm(x64::SUB, fuel, static_cast<int32_t>(n), true);
    else
        large(n);
    f.flags_at = as.size();
    f.pending = true;
}

// The condition under which an integer comparison holds.
inline x64::Cond compare_cond(uint32_t op) {
    using namespace x64;
    switch (op) {
        case OP_I32_EQ:
        case OP_I64_EQ:
            return CC_E;
        case OP_I32_NE:
        case OP_I64_NE:
            return CC_NE;
        case OP_I32_LT_S:
        case OP_I64_LT_S:
            return CC_L;
        case OP_I32_LT_U:
        case OP_I64_LT_U:
            return CC_B;
        case OP_I32_GT_S:
        case OP_I64_GT_S:
            return CC_G;
        case OP_I32_GT_U:
        case OP_I64_GT_U:
            return CC_A;
        case OP_I32_LE_S:
        case OP_I64_LE_S:
            return CC_LE;
        case OP_I32_LE_U:
        case OP_I64_LE_U:
            return CC_BE;
        case OP_I32_GE_S:
        case OP_I64_GE_S:
            return CC_GE;
        default:
            return CC_AE;  // GE_U
    }
}
inline bool is_compare64(uint32_t op) {
    return op >= OP_I64_EQ && op <= OP_I64_GE_U;
}

// Where machine code finds the context's fields (r13 points at the context).
struct ContextOffsets {
    int32_t floor = static_cast<int32_t>(offsetof(NativeContext, floor));
    int32_t depth_left = static_cast<int32_t>(offsetof(NativeContext, depth_left));
    int32_t stack_left = static_cast<int32_t>(offsetof(NativeContext, stack_left));
    int32_t stack_end = static_cast<int32_t>(offsetof(NativeContext, stack_end));
    int32_t native_limit = static_cast<int32_t>(offsetof(NativeContext, native_limit));
    int32_t globals = static_cast<int32_t>(offsetof(NativeContext, globals));
    int32_t funcs = static_cast<int32_t>(offsetof(NativeContext, funcs));
    int32_t mem_base = static_cast<int32_t>(offsetof(NativeContext, mem_base));
    int32_t mem_size = static_cast<int32_t>(offsetof(NativeContext, mem_size));
    int32_t fuel = static_cast<int32_t>(offsetof(NativeContext, fuel));
    int32_t unwind = static_cast<int32_t>(offsetof(NativeContext, unwind));
    int32_t status = static_cast<int32_t>(offsetof(NativeContext, status));
    int32_t callee = static_cast<int32_t>(offsetof(NativeContext, callee));
    int32_t global_bits = static_cast<int32_t>(NativeHelpers::global_bits_offset());
    int32_t tables = static_cast<int32_t>(offsetof(NativeContext, tables));
    int32_t inst = static_cast<int32_t>(offsetof(NativeContext, inst));
    int32_t first_globals = static_cast<int32_t>(offsetof(NativeContext, first_globals));
    NativeHelpers::ObjectOffsets obj = NativeHelpers::object_offsets();
};

// r = the address of global `x`'s object: the context's own copy for the first globals, else the instance's
// list.
inline void load_global_object(x64::Assembler& as, const ContextOffsets& off, x64::Reg r, uint32_t x) {
    using namespace x64;
    if (x < first_globals_count) {
        as.load(r, mem(R13, off.first_globals + static_cast<int32_t>(8 * x)));
        return;
    }
    as.load(r, mem(R13, off.globals));
    as.load(r, mem(r, static_cast<int32_t>(8 * x)));
}

// Bytes a load or store operator reads or writes.
inline uint32_t load_size(uint32_t op) {
    static constexpr uint8_t sizes[] = {4, 8, 4, 8, 1, 1, 2, 2, 1, 1, 2, 2, 4, 4};
    return sizes[op - OP_I32_LOAD];
}
inline uint32_t store_size(uint32_t op) {
    static constexpr uint8_t sizes[] = {4, 8, 4, 8, 1, 2, 1, 2, 4};
    return sizes[op - OP_I32_STORE];
}

// d = the value load operator `op` reads at m; false for an operator that is no load.
inline bool emit_load(x64::Assembler& as, uint32_t op, x64::Reg d, const x64::Mem& m) {
    switch (op) {
        case OP_I32_LOAD:
        case OP_F32_LOAD:
        case OP_I64_LOAD32_U:
            as.load(d, m, false);
            return true;
        case OP_I64_LOAD:
        case OP_F64_LOAD:
            as.load(d, m, true);
            return true;
        case OP_I32_LOAD8_S:
            as.movsx8(d, m, false);
            return true;
        case OP_I64_LOAD8_S:
            as.movsx8(d, m, true);
            return true;
        case OP_I32_LOAD8_U:
        case OP_I64_LOAD8_U:
            as.movzx8(d, m);
            return true;
        case OP_I32_LOAD16_S:
            as.movsx16(d, m, false);
            return true;
        case OP_I64_LOAD16_S:
            as.movsx16(d, m, true);
            return true;
        case OP_I32_LOAD16_U:
        case OP_I64_LOAD16_U:
            as.movzx16(d, m);
            return true;
        case OP_I64_LOAD32_S:
            as.movsx32(d, m);
            return true;
        default:
            return false;
    }
}

// Stores the low `size` bytes of v at m.
inline void emit_store(x64::Assembler& as, uint32_t size, const x64::Mem& m, x64::Reg v) {
    if (size == 1)
        as.store8(m, v);
    else if (size == 2)
        as.store16(m, v);
    else
        as.store(m, v, size == 8);
}

// The float comparison `op` of xmm0 with xmm1, as 0 or 1 in ra; rb is changed too.
inline void emit_float_compare(x64::Assembler& as, uint32_t op, bool dbl, x64::Reg ra, x64::Reg rb) {
    using namespace x64;
    switch (op - (dbl ? OP_F64_EQ : OP_F32_EQ)) {  // eq ne lt gt le ge
        case 0:                                    // equal and ordered
            as.ucomis(XMM0, XMM1, dbl);
            as.setcc(CC_E, ra);
            as.setcc(CC_NP, rb);
            as.alu(AND, ra, rb, false);
            break;
        case 1:  // unequal or unordered
            as.ucomis(XMM0, XMM1, dbl);
            as.setcc(CC_NE, ra);
            as.setcc(CC_P, rb);
            as.alu(OR, ra, rb, false);
            break;
        case 2:  // a < b: b > a, false when unordered
            as.ucomis(XMM1, XMM0, dbl);
            as.setcc(CC_A, ra);
            break;
        case 3:
            as.ucomis(XMM0, XMM1, dbl);
            as.setcc(CC_A, ra);
            break;
        case 4:
            as.ucomis(XMM1, XMM0, dbl);
            as.setcc(CC_AE, ra);
            break;
        default:
            as.ucomis(XMM0, XMM1, dbl);
            as.setcc(CC_AE, ra);
            break;
    }
    as.movzx8(ra, ra);
}

// ra = ra with the sign of rb (floats as their bits); rb is changed too.
inline void emit_copysign(x64::Assembler& as, bool dbl, x64::Reg ra, x64::Reg rb) {
    using namespace x64;
    if (dbl) {
        as.bit_imm(6, ra, 63, true);
        as.shift_imm(SHR, rb, 63, true);
        as.shift_imm(SHL, rb, 63, true);
        as.alu(OR, ra, rb, true);
    } else {
        as.alu_imm(AND, ra, 0x7FFFFFFF, false);
        as.alu_imm(AND, rb, INT32_MIN, false);
        as.alu(OR, ra, rb, false);
    }
}

// The unary operator `op` (with inline code) on r in place; `scratch()` gives a register it may change (asked
// for only by the operators that need one). False for an operator it has no code for.
template <class Scratch>
bool emit_unary(x64::Assembler& as, uint32_t op, x64::Reg r, Scratch&& scratch) {
    using namespace x64;
    switch (op) {
        case OP_I32_EQZ:
        case OP_I64_EQZ:
            as.test(r, r, op == OP_I64_EQZ);
            as.setcc(CC_E, r);
            as.movzx8(r, r);
            return true;
        case OP_I32_CLZ:
        case OP_I64_CLZ: {
            bool w = op == OP_I64_CLZ;
            Reg t = scratch();
            as.mov_imm(t, UINT64_MAX);
            as.bsr(r, r, w);
            as.cmov(CC_E, r, t, w);
            as.neg(r, w);
            as.alu_imm(ADD, r, w ? 63 : 31, w);
            if (!w) as.mov(r, r, false);
            return true;
        }
        case OP_I32_CTZ:
        case OP_I64_CTZ: {
            bool w = op == OP_I64_CTZ;
            Reg t = scratch();
            as.mov_imm(t, w ? 64 : 32);
            as.bsf(r, r, w);
            as.cmov(CC_E, r, t, w);
            return true;
        }
        case OP_I32_WRAP_I64:
            as.mov(r, r, false);
            return true;
        case OP_I64_EXTEND_I32_S:
        case OP_I64_EXTEND32_S:
            as.movsx32(r, r);
            return true;
        case OP_I32_EXTEND8_S:
            as.movsx8(r, r, false);
            return true;
        case OP_I32_EXTEND16_S:
            as.movsx16(r, r, false);
            return true;
        case OP_I64_EXTEND8_S:
            as.movsx8(r, r, true);
            return true;
        case OP_I64_EXTEND16_S:
            as.movsx16(r, r, true);
            return true;
        case OP_F32_ABS:
            as.alu_imm(AND, r, 0x7FFFFFFF, false);
            return true;
        case OP_F32_NEG:
            as.alu_imm(XOR, r, INT32_MIN, false);
            return true;
        case OP_F64_ABS:
            as.bit_imm(6, r, 63, true);
            return true;
        case OP_F64_NEG:
            as.bit_imm(7, r, 63, true);
            return true;
        case OP_F32_SQRT:
        case OP_F64_SQRT: {
            bool dbl = op == OP_F64_SQRT;
            as.movq_to_xmm(XMM0, r, dbl);
            as.sse(SQRT, XMM0, XMM0, dbl);
            as.movq_from_xmm(r, XMM0, dbl);
            return true;
        }
        case OP_F32_CONVERT_I32_S:
        case OP_F32_CONVERT_I32_U:
        case OP_F32_CONVERT_I64_S:
        case OP_F64_CONVERT_I32_S:
        case OP_F64_CONVERT_I32_U:
        case OP_F64_CONVERT_I64_S: {
            bool dbl = op >= OP_F64_CONVERT_I32_S;
            // An unsigned i32 is zero-extended, so its 64-bit signed conversion is exact.
            bool src64 = op != OP_F32_CONVERT_I32_S && op != OP_F64_CONVERT_I32_S;
            as.xorps(XMM0, XMM0);
            as.cvt_int_to(XMM0, r, src64, dbl);
            as.movq_from_xmm(r, XMM0, dbl);
            return true;
        }
        case OP_F32_DEMOTE_F64:
            as.movq_to_xmm(XMM0, r, true);
            as.cvt_float(XMM0, XMM0, true);
            as.movq_from_xmm(r, XMM0, false);
            return true;
        case OP_F64_PROMOTE_F32:
            as.movq_to_xmm(XMM0, r, false);
            as.cvt_float(XMM0, XMM0, false);
            as.movq_from_xmm(r, XMM0, true);
            return true;
        default:
            return false;
    }
}

// Division or remainder `op` of rax by rb (`known`: rb holds the constant `bv`), with the interpreter's traps
// (`trap_if(cond, code)`, `trap_always(code)`); the result is in rax (division) or rdx (remainder).
template <class TrapIf, class TrapAlways>
void emit_division(x64::Assembler& as, uint32_t op, x64::Reg rb, bool known, uint64_t bv, TrapIf&& trap_if,
                   TrapAlways&& trap_always) {
    using namespace x64;
    bool w = op >= OP_I64_DIV_S;
    uint32_t kind = op - (w ? OP_I64_DIV_S : OP_I32_DIV_S);  // 0 div_s, 1 div_u, 2 rem_s, 3 rem_u
    bool is_signed = kind == 0 || kind == 2;
    bool rem = kind >= 2;
    bool minus_one = known && (w ? bv == UINT64_MAX : bv == 0xFFFFFFFFu);
    if (!known) {
        as.test(rb, rb, w);
        trap_if(CC_E, TrapCode::IntegerDivideByZero);
    } else if (bv == 0) {
        trap_always(TrapCode::IntegerDivideByZero);
    }
    size_t skip = SIZE_MAX;
    if (is_signed && (!known || minus_one)) {
        // The most negative value divided by -1 overflows (div) or is 0 (rem); idiv would fault on it.
        size_t not_minus_one = SIZE_MAX;
        if (!known) {
            as.alu_imm(CMP, rb, -1, w);
            not_minus_one = as.jcc(CC_NE);
        }
        if (rem) {
            as.alu(XOR, RDX, RDX, false);
            skip = as.jmp();
        } else {
            if (w) {
                as.mov_imm(RDX, uint64_t{1} << 63);
                as.alu(CMP, RAX, RDX, true);
            } else {
                as.alu_imm(CMP, RAX, INT32_MIN, false);
            }
            trap_if(CC_E, TrapCode::IntegerOverflow);
        }
        if (not_minus_one != SIZE_MAX) as.patch_rel(not_minus_one, as.size());
    }
    if (is_signed)
        as.sign_extend_rax(w);
    else
        as.alu(XOR, RDX, RDX, false);
    as.div(rb, w, is_signed);
    if (skip != SIZE_MAX) as.patch_rel(skip, as.size());
}

// The checks at a function's entry, with the frame (the interpreter's) at rbx: the native stack after taking
// `frame_bytes` of it, the call depth and the function's `charge` of native stack bytes (both counted). The
// charge also stands for the frame's room on the value stack, which is never less than the bytes left to
// charge (see `Store::stack_left_`), so the value stack needs no check of its own.
template <class TrapIf>
void emit_entry_checks(x64::Assembler& as, const ContextOffsets& off, int32_t frame_bytes, int32_t charge,
                       TrapIf&& trap_if) {
    using namespace x64;
    as.alu_imm(SUB, RSP, frame_bytes, true);
    as.alu(CMP, RSP, mem(R13, off.native_limit), true);
    trap_if(CC_B, TrapCode::CallStackExhausted);
    as.alu_imm(SUB, mem(R13, off.depth_left), 1, false);
    trap_if(CC_B, TrapCode::CallStackExhausted);
    as.alu_imm(SUB, mem(R13, off.stack_left), charge, true);
    trap_if(CC_B, TrapCode::CallStackExhausted);
}

// The inline part of `call_indirect` through table `table`, with the element's index in eax (zero-extended):
// when the element is a function of the running instance (so neither null nor a host function) whose type's
// engine-wide id is `type_id`, it goes on with eax = that function's defined index and rcx = the address of
// `entries`, the module's table of entries (direct calls go through `entries[eax]`); anything else (past the
// end, null, another instance, another type) jumps to the returned jumps' targets with eax still the
// element's index, for the runtime's helper to decide and trap as it always has. Uses rcx and r11 besides.
// `type_imm` receives the offset of the type id's 32-bit immediate and `entries_imm` that of the entries'
// 64-bit address (for relocation).
inline std::vector<size_t> emit_indirect_check(x64::Assembler& as, const ContextOffsets& off, uint32_t table,
                                               uint32_t type_id, const void* entries, size_t& type_imm,
                                               size_t& entries_imm) {
    using namespace x64;
    std::vector<size_t> slow;
    as.load(RCX, mem(R13, off.tables));
    as.load(RCX, mem(RCX, static_cast<int32_t>(8 * table)));
    as.alu(CMP, RAX, mem(RCX, off.obj.table_size), true);
    slow.push_back(as.jcc(CC_AE));
    as.load(RCX, mem(RCX, off.obj.table_data));
    as.load(RCX, Mem{RCX, RAX, 8, 0});
    as.test(RCX, RCX, true);
    slow.push_back(as.jcc(CC_E));
    type_imm = as.mov_imm_full(R11, type_id, false);
    as.alu(CMP, R11, mem(RCX, off.obj.func_type_id), false);
    slow.push_back(as.jcc(CC_NE));
    as.load(R11, mem(R13, off.inst));
    as.alu(CMP, R11, mem(RCX, off.obj.func_instance), true);
    slow.push_back(as.jcc(CC_NE));
    as.load(RAX, mem(RCX, off.obj.func_index), false);
    entries_imm = as.mov_imm_full(RCX, reinterpret_cast<uintptr_t>(entries), true);
    return slow;
}

// One stub per trap code at the end of a function: record how the run stopped, then unwind to the entry.
// `traps` holds each jump to a stub (its rel32 field, SIZE_MAX: none) with its status (0: just unwind); the
// stubs of traps that inline checks raise (bounds, division) test the fuel first when the code charges it. A
// fault at an access site (`access_sites`, with guard regions) goes to the out-of-bounds stub, exactly as a
// failed check would: each site is added to `sites` with that stub's offset.
inline void emit_trap_stubs(x64::Assembler& as, const ContextOffsets& off,
                            std::vector<std::pair<size_t, uint32_t>>& traps,
                            const std::vector<size_t>& access_sites, bool has_fuel,
                            std::vector<std::pair<uint32_t, uint32_t>>* sites) {
    using namespace x64;
    uint32_t oob = status_of(TrapCode::MemoryOutOfBounds);
    if (!access_sites.empty()) traps.push_back({SIZE_MAX, oob});
    size_t oob_stub = SIZE_MAX;
    std::sort(traps.begin(), traps.end(), [](auto& a, auto& b) { return a.second < b.second; });
    auto tests_fuel = [&](uint32_t status) {
        return has_fuel && status && trap_tests_fuel_first(static_cast<TrapCode>(status - 1));
    };
    size_t out_of_fuel = SIZE_MAX;
    if (std::any_of(traps.begin(), traps.end(), [&](auto& t) { return tests_fuel(t.second); })) {
        out_of_fuel = as.size();
        as.store_imm(mem(R13, off.status), static_cast<int32_t>(status_of(TrapCode::OutOfFuel)), false);
        as.jmp(mem(R13, off.unwind));
    }
    for (size_t i = 0; i < traps.size();) {
        uint32_t status = traps[i].second;
        size_t stub = as.size();
        if (tests_fuel(status)) {
            as.test(R12, R12, true);
            as.jcc_to(CC_S, out_of_fuel);
        }
        if (status) as.store_imm(mem(R13, off.status), static_cast<int32_t>(status), false);
        as.jmp(mem(R13, off.unwind));
        if (status == oob) oob_stub = stub;
        for (; i < traps.size() && traps[i].second == status; ++i)
            if (traps[i].first != SIZE_MAX) as.patch_rel(traps[i].first, stub);
    }
    for (size_t at : access_sites)
        sites->push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(oob_stub)});
}

}  // namespace wasm::detail
