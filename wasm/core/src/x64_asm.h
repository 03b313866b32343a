// A small x86-64 assembler: just the instructions the compiled tier emits, encoded into a byte vector.
// Branches are rel32 and patched once their target is known.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace wasm::detail::x64 {

enum Reg : uint8_t { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15, NOREG = 0xFF };
// Only these four: they are scratch registers in either system convention below, so machine code never has a
// vector register of its caller's to keep (Windows' callee-saved xmm6-xmm15 cannot even be named).
enum Xmm : uint8_t { XMM0, XMM1, XMM2, XMM3 };

// The system's calling convention, for the only calls that cross between machine code and C++: the entry from
// C++ into machine code and the calls of the runtime's helpers (at most four integer arguments, an integer
// result in rax). Machine code among itself follows the engine's own convention (native.h) everywhere.
struct HostConvention {
    Reg args[4];          // the first four integer arguments, in order
    uint8_t shadow;       // bytes the caller reserves right above the return address, the callee's to use
    uint8_t saved_count;  // how many of `saved` there are
    Reg saved[8];         // the general registers a callee gives back unchanged
};
#if defined(_WIN64)
// Windows x64: rcx, rdx, r8, r9 with 32 bytes of shadow space; rdi and rsi are callee-saved too.
inline constexpr HostConvention host{{RCX, RDX, R8, R9}, 32, 8, {RBX, RBP, RDI, RSI, R12, R13, R14, R15}};
#else
// System V (Linux): rdi, rsi, rdx, rcx; no shadow space.
inline constexpr HostConvention host{{RDI, RSI, RDX, RCX}, 0, 6, {RBX, RBP, R12, R13, R14, R15}};
#endif

// Condition codes (the low nibble of jcc/setcc/cmovcc).
enum Cond : uint8_t {
    CC_O = 0, CC_NO, CC_B, CC_AE, CC_E, CC_NE, CC_BE, CC_A, CC_S, CC_NS, CC_P, CC_NP, CC_L, CC_GE, CC_LE, CC_G
};
inline Cond negate(Cond c) { return static_cast<Cond>(c ^ 1); }

// [base + index * scale + disp]; `base` NOREG: [index * scale + disp] (an index is required then).
struct Mem {
    Reg base = NOREG;
    Reg index = NOREG;
    uint8_t scale = 1;
    int32_t disp = 0;
};
inline Mem mem(Reg base, int32_t disp = 0) { return Mem{base, NOREG, 1, disp}; }
inline Mem mem(Reg base, Reg index, int32_t disp) { return Mem{base, index, 1, disp}; }

// ALU operations sharing one encoding family (the /digit of 0x81 and the base of the r/m forms).
enum Alu : uint8_t { ADD = 0, OR = 1, AND = 4, SUB = 5, XOR = 6, CMP = 7 };
// Shifts and rotates (the /digit of 0xC1 / 0xD3).
enum Shift : uint8_t { ROL = 0, ROR = 1, SHL = 4, SHR = 5, SAR = 7 };
// Scalar SSE operations (the second opcode byte after F3/F2 0F).
enum Sse : uint8_t { SQRT = 0x51, SSE_ADD = 0x58, SSE_MUL = 0x59, SSE_SUB = 0x5C, SSE_DIV = 0x5E };

class Assembler {
public:
    std::vector<uint8_t> code;

    size_t size() const { return code.size(); }
    void byte(uint8_t b) { code.push_back(b); }
    // Fixed-size copies into grown space compile to plain stores (a ranged insert calls memmove).
    void u32(uint32_t v) {
        size_t at = code.size();
        code.resize(at + 4);
        std::memcpy(code.data() + at, &v, 4);
    }
    void u64(uint64_t v) {
        size_t at = code.size();
        code.resize(at + 8);
        std::memcpy(code.data() + at, &v, 8);
    }
    void patch32(size_t at, uint32_t v) { std::memcpy(code.data() + at, &v, 4); }
    void patch64(size_t at, uint64_t v) { std::memcpy(code.data() + at, &v, 8); }
    // Points the rel32 field at `at` (the field's last byte ends the instruction) to `target`.
    void patch_rel(size_t at, size_t target) {
        patch32(at, static_cast<uint32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(at + 4)));
    }

    // --- moves ---
    void mov(Reg dst, Reg src, bool w = true) { rr({0x89}, src, dst, w); }
    void load(Reg dst, const Mem& m, bool w = true) { rm({0x8B}, dst, m, w); }
    void store(const Mem& m, Reg src, bool w = true) { rm({0x89}, src, m, w); }
    void store8(const Mem& m, Reg src) { rm({0x88}, src, m, false, 0, true); }
    void store16(const Mem& m, Reg src) { rm({0x89}, src, m, false, 0x66); }
    // Stores a sign-extended 32-bit immediate as 64 bits (w) or 32 bits.
    void store_imm(const Mem& m, int32_t imm, bool w = true) {
        rm({0xC7}, 0, m, w);
        u32(static_cast<uint32_t>(imm));
    }
    // `keep_flags` avoids the xor form for zero (between a comparison and its use).
    void mov_imm(Reg dst, uint64_t imm, bool keep_flags = false) {
        if (imm == 0 && !keep_flags) {
            alu(XOR, dst, dst, false);
        } else if (imm <= 0xFFFFFFFFu) {
            rex(false, 0, 0, dst, false);
            byte(0xB8 + (dst & 7));
            u32(static_cast<uint32_t>(imm));
        } else if (static_cast<int64_t>(imm) == static_cast<int32_t>(imm)) {
            rr({0xC7}, 0, dst, true);
            u32(static_cast<uint32_t>(imm));
        } else {
            rex(true, 0, 0, dst, false);
            byte(0xB8 + (dst & 7));
            u64(imm);
        }
    }
    // mov dst, imm in its full 64-bit (`wide`) or 32-bit form whatever the value, so that the immediate can be
    // rewritten in place later; gives the immediate's offset.
    size_t mov_imm_full(Reg dst, uint64_t imm, bool wide) {
        rex(wide, 0, 0, dst, false);
        byte(0xB8 + (dst & 7));
        size_t at = size();
        if (wide)
            u64(imm);
        else
            u32(static_cast<uint32_t>(imm));
        return at;
    }
    void movzx8(Reg dst, const Mem& m) { rm({0x0F, 0xB6}, dst, m, false); }
    void movzx16(Reg dst, const Mem& m) { rm({0x0F, 0xB7}, dst, m, false); }
    void movsx8(Reg dst, const Mem& m, bool w) { rm({0x0F, 0xBE}, dst, m, w); }
    void movsx16(Reg dst, const Mem& m, bool w) { rm({0x0F, 0xBF}, dst, m, w); }
    void movsx32(Reg dst, const Mem& m) { rm({0x63}, dst, m, true); }
    void movzx8(Reg dst, Reg src) { rr({0x0F, 0xB6}, dst, src, false, 0, true); }
    void movzx16(Reg dst, Reg src) { rr({0x0F, 0xB7}, dst, src, false); }
    void movsx8(Reg dst, Reg src, bool w) { rr({0x0F, 0xBE}, dst, src, w, 0, true); }
    void movsx16(Reg dst, Reg src, bool w) { rr({0x0F, 0xBF}, dst, src, w); }
    void movsx32(Reg dst, Reg src) { rr({0x63}, dst, src, true); }
    void lea(Reg dst, const Mem& m) { rm({0x8D}, dst, m, true); }
    // The address computed in 64 bits, kept to its low 32 (zero-extended): an i32 sum that wraps.
    void lea32(Reg dst, const Mem& m) { rm({0x8D}, dst, m, false); }

    // --- arithmetic ---
    void alu(Alu op, Reg dst, Reg src, bool w) { rr({static_cast<uint8_t>(op * 8 + 1)}, src, dst, w); }
    void alu(Alu op, Reg dst, const Mem& m, bool w) { rm({static_cast<uint8_t>(op * 8 + 3)}, dst, m, w); }
    void alu(Alu op, const Mem& m, Reg src, bool w) { rm({static_cast<uint8_t>(op * 8 + 1)}, src, m, w); }
    void alu_imm(Alu op, Reg dst, int32_t imm, bool w) {
        if (imm >= -128 && imm <= 127) {
            rr({0x83}, op, dst, w);
            byte(static_cast<uint8_t>(imm));
        } else {
            rr({0x81}, op, dst, w);
            u32(static_cast<uint32_t>(imm));
        }
    }
    // The same in its 32-bit immediate form whatever the value, so that the immediate can be rewritten in place
    // later; gives the immediate's offset.
    size_t alu_imm_full(Alu op, Reg dst, int32_t imm, bool w) {
        rr({0x81}, op, dst, w);
        size_t at = size();
        u32(static_cast<uint32_t>(imm));
        return at;
    }
    void alu_imm(Alu op, const Mem& m, int32_t imm, bool w) {
        if (imm >= -128 && imm <= 127) {
            rm({0x83}, op, m, w);
            byte(static_cast<uint8_t>(imm));
        } else {
            rm({0x81}, op, m, w);
            u32(static_cast<uint32_t>(imm));
        }
    }
    void test(Reg a, Reg b, bool w) { rr({0x85}, b, a, w); }
    void test_imm(Reg a, int32_t imm, bool w) {
        rr({0xF7}, 0, a, w);
        u32(static_cast<uint32_t>(imm));
    }
    void imul(Reg dst, Reg src, bool w) { rr({0x0F, 0xAF}, dst, src, w); }
    void imul(Reg dst, const Mem& m, bool w) { rm({0x0F, 0xAF}, dst, m, w); }
    void imul_imm(Reg dst, Reg src, int32_t imm, bool w) {
        rr({0x69}, dst, src, w);
        u32(static_cast<uint32_t>(imm));
    }
    void shift_cl(Shift op, Reg dst, bool w) { rr({0xD3}, op, dst, w); }
    void shift_imm(Shift op, Reg dst, uint8_t n, bool w) {
        rr({0xC1}, op, dst, w);
        byte(n);
    }
    void neg(Reg r, bool w) { rr({0xF7}, 3, r, w); }
    void div(Reg r, bool w, bool is_signed) { rr({0xF7}, is_signed ? 7 : 6, r, w); }
    // rdx:rax = rax * r, unsigned.
    void mul(Reg r, bool w) { rr({0xF7}, 4, r, w); }
    void sign_extend_rax(bool w) {  // cdq / cqo
        if (w) byte(0x48);
        byte(0x99);
    }
    void bsr(Reg dst, Reg src, bool w) { rr({0x0F, 0xBD}, dst, src, w); }
    void bsf(Reg dst, Reg src, bool w) { rr({0x0F, 0xBC}, dst, src, w); }
    void lzcnt(Reg dst, Reg src, bool w) { rr({0x0F, 0xBD}, dst, src, w, 0xF3); }
    void tzcnt(Reg dst, Reg src, bool w) { rr({0x0F, 0xBC}, dst, src, w, 0xF3); }
    void popcnt(Reg dst, Reg src, bool w) { rr({0x0F, 0xB8}, dst, src, w, 0xF3); }
    // bt-family with an immediate bit: 4 bt, 5 bts, 6 btr, 7 btc.
    void bit_imm(uint8_t ext, Reg r, uint8_t bit, bool w) {
        rr({0x0F, 0xBA}, ext, r, w);
        byte(bit);
    }
    void setcc(Cond c, Reg r) { rr({0x0F, static_cast<uint8_t>(0x90 + c)}, 0, r, false, 0, true); }
    void cmov(Cond c, Reg dst, Reg src, bool w) { rr({0x0F, static_cast<uint8_t>(0x40 + c)}, dst, src, w); }
    void cmov(Cond c, Reg dst, const Mem& m, bool w) { rm({0x0F, static_cast<uint8_t>(0x40 + c)}, dst, m, w); }
    void rep_stosq() {
        byte(0xF3);
        byte(0x48);
        byte(0xAB);
    }

    // --- SSE (scalar; `dbl` picks the f64 form) ---
    void movq_to_xmm(Xmm x, Reg r, bool w) { rr({0x0F, 0x6E}, x, r, w, 0x66); }
    void movq_from_xmm(Reg r, Xmm x, bool w) { rr({0x0F, 0x7E}, x, r, w, 0x66); }
    void sse(Sse op, Xmm dst, Xmm src, bool dbl) { rr({0x0F, static_cast<uint8_t>(op)}, dst, static_cast<Reg>(src), false, dbl ? 0xF2 : 0xF3); }
    void ucomis(Xmm a, Xmm b, bool dbl) {
        rr({0x0F, 0x2E}, a, static_cast<Reg>(b), false, dbl ? 0x66 : 0);
    }
    void xorps(Xmm a, Xmm b) { rr({0x0F, 0x57}, a, static_cast<Reg>(b), false); }
    // cvtsi2ss/sd from a 32- or 64-bit register.
    void cvt_int_to(Xmm dst, Reg src, bool src64, bool dbl) { rr({0x0F, 0x2A}, dst, src, src64, dbl ? 0xF2 : 0xF3); }
    // cvtss2sd (from single) / cvtsd2ss (from double).
    void cvt_float(Xmm dst, Xmm src, bool from_dbl) {
        rr({0x0F, 0x5A}, dst, static_cast<Reg>(src), false, from_dbl ? 0xF2 : 0xF3);
    }

    // --- control ---
    // Each returns the position of its rel32 field for patch_rel.
    size_t jmp() {
        byte(0xE9);
        u32(0);
        return size() - 4;
    }
    size_t jcc(Cond c) {
        byte(0x0F);
        byte(static_cast<uint8_t>(0x80 + c));
        u32(0);
        return size() - 4;
    }
    size_t call_rel() {
        byte(0xE8);
        u32(0);
        return size() - 4;
    }
    void jmp_to(size_t target) { patch_rel(jmp(), target); }
    void jcc_to(Cond c, size_t target) { patch_rel(jcc(c), target); }
    void call(Reg r) { rr({0xFF}, 2, r, false); }
    // Calls C++ function `fn` by the system's convention, its arguments already in `host.args`; the stack
    // must be 16-byte aligned here. Clobbers rax (the result) and whatever the convention lets the callee
    // clobber. Gives the offset of the function's 64-bit address in the code (see `mov_imm_full`).
    size_t call_host(const void* fn) {
        if (host.shadow) alu_imm(SUB, RSP, host.shadow, true);
        size_t at = mov_imm_full(RAX, reinterpret_cast<uintptr_t>(fn), true);
        call(RAX);
        if (host.shadow) alu_imm(ADD, RSP, host.shadow, true);
        return at;
    }
    void call(const Mem& m) { rm({0xFF}, 2, m, false); }
    void jmp(Reg r) { rr({0xFF}, 4, r, false); }
    void jmp(const Mem& m) { rm({0xFF}, 4, m, false); }
    void ret() { byte(0xC3); }
    void push(Reg r) {
        if (r & 8) byte(0x41);
        byte(0x50 + (r & 7));
    }
    void pop(Reg r) {
        if (r & 8) byte(0x41);
        byte(0x58 + (r & 7));
    }
    void ud2() {
        byte(0x0F);
        byte(0x0B);
    }
    // lea dst, [rip + disp] where disp is patched (patch_rel) to point at a target.
    size_t lea_rip(Reg dst) {
        rex(true, dst, 0, 0, false);
        byte(0x8D);
        byte(static_cast<uint8_t>(((dst & 7) << 3) | 5));
        u32(0);
        return size() - 4;
    }
    void align(size_t n) {
        while (size() % n) byte(0xCC);
    }

private:
    void rex(bool w, int reg, int index, int base, bool force) {
        uint8_t r = static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((index & 8) ? 2 : 0) |
                                         ((base & 8) ? 1 : 0));
        if (r != 0x40 || force) byte(r);
    }
    void opcode(std::initializer_list<uint8_t> op) {
        for (uint8_t b : op) byte(b);
    }
    // reg field, register operand. `byte_regs` asks for a REX so that spl/bpl/sil/dil are addressable.
    void rr(std::initializer_list<uint8_t> op, int reg, Reg rmreg, bool w, uint8_t prefix = 0, bool byte_regs = false) {
        if (prefix) byte(prefix);
        bool force = byte_regs && ((rmreg >= 4 && rmreg <= 7) || (reg >= 4 && reg <= 7));
        rex(w, reg, 0, rmreg, force);
        opcode(op);
        byte(static_cast<uint8_t>(0xC0 | ((reg & 7) << 3) | (rmreg & 7)));
    }
    void rm(std::initializer_list<uint8_t> op, int reg, const Mem& m, bool w, uint8_t prefix = 0, bool byte_regs = false) {
        if (prefix) byte(prefix);
        bool force = byte_regs && reg >= 4 && reg <= 7;
        if (m.base == NOREG) {
            // [index * scale + disp32]: no base (SIB base 5 with mod 0).
            rex(w, reg, m.index, 0, force);
            opcode(op);
            uint8_t ss = m.scale == 8 ? 3 : m.scale == 4 ? 2 : m.scale == 2 ? 1 : 0;
            byte(static_cast<uint8_t>(((reg & 7) << 3) | 4));
            byte(static_cast<uint8_t>((ss << 6) | ((m.index & 7) << 3) | 5));
            u32(static_cast<uint32_t>(m.disp));
            return;
        }
        rex(w, reg, m.index == NOREG ? 0 : m.index, m.base, force);
        opcode(op);
        int r = reg & 7;
        int32_t d = m.disp;
        int base = m.base & 7;
        uint8_t mod = (d == 0 && base != 5) ? 0 : (d >= -128 && d <= 127 ? 1 : 2);
        if (m.index == NOREG && base != 4) {
            byte(static_cast<uint8_t>((mod << 6) | (r << 3) | base));
        } else {
            int idx = m.index == NOREG ? 4 : (m.index & 7);
            uint8_t ss = m.scale == 8 ? 3 : m.scale == 4 ? 2 : m.scale == 2 ? 1 : 0;
            byte(static_cast<uint8_t>((mod << 6) | (r << 3) | 4));
            byte(static_cast<uint8_t>((ss << 6) | (idx << 3) | base));
        }
        if (mod == 1)
            byte(static_cast<uint8_t>(d));
        else if (mod == 2)
            u32(static_cast<uint32_t>(d));
    }
};

}  // namespace wasm::detail::x64
