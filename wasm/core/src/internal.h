// Internal structures shared by the decoder, the compiler, the interpreter, instantiation and the
// serialised form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wasm/core/module.h"
#include "wasm/core/store.h"
#include "wasm/core/types.h"

namespace wasm::detail {

// A value as guest code keeps it: 32-bit values zero-extended in their 64-bit slot. Values that come from the host
// (arguments, host results, globals it sets) go through this, so that both tiers see the same bits.
inline uint64_t guest_bits(const Value& v) {
    return v.type == ValType::I32 || v.type == ValType::F32 ? static_cast<uint32_t>(v.bits) : v.bits;
}

// Internal operators. Single-byte WebAssembly operators keep their byte (0x00-0xFF), 0xFC-prefixed ones are
// 0x100 + their sub-opcode, engine-only operators follow from 0x120. Each is one 32-bit word followed by its
// immediates (32-bit words); in finished code that word is the interpreter's word for it (`Interp::op_words`).
#define WASM_NUMERIC_OPS(X)                                                                              \
    X(I32_EQZ, 0x45) X(I32_EQ, 0x46) X(I32_NE, 0x47) X(I32_LT_S, 0x48) X(I32_LT_U, 0x49) X(I32_GT_S, 0x4A) \
    X(I32_GT_U, 0x4B) X(I32_LE_S, 0x4C) X(I32_LE_U, 0x4D) X(I32_GE_S, 0x4E) X(I32_GE_U, 0x4F)             \
    X(I64_EQZ, 0x50) X(I64_EQ, 0x51) X(I64_NE, 0x52) X(I64_LT_S, 0x53) X(I64_LT_U, 0x54) X(I64_GT_S, 0x55) \
    X(I64_GT_U, 0x56) X(I64_LE_S, 0x57) X(I64_LE_U, 0x58) X(I64_GE_S, 0x59) X(I64_GE_U, 0x5A)             \
    X(F32_EQ, 0x5B) X(F32_NE, 0x5C) X(F32_LT, 0x5D) X(F32_GT, 0x5E) X(F32_LE, 0x5F) X(F32_GE, 0x60)       \
    X(F64_EQ, 0x61) X(F64_NE, 0x62) X(F64_LT, 0x63) X(F64_GT, 0x64) X(F64_LE, 0x65) X(F64_GE, 0x66)       \
    X(I32_CLZ, 0x67) X(I32_CTZ, 0x68) X(I32_POPCNT, 0x69) X(I32_ADD, 0x6A) X(I32_SUB, 0x6B)               \
    X(I32_MUL, 0x6C) X(I32_DIV_S, 0x6D) X(I32_DIV_U, 0x6E) X(I32_REM_S, 0x6F) X(I32_REM_U, 0x70)          \
    X(I32_AND, 0x71) X(I32_OR, 0x72) X(I32_XOR, 0x73) X(I32_SHL, 0x74) X(I32_SHR_S, 0x75)                 \
    X(I32_SHR_U, 0x76) X(I32_ROTL, 0x77) X(I32_ROTR, 0x78)                                              \
    X(I64_CLZ, 0x79) X(I64_CTZ, 0x7A) X(I64_POPCNT, 0x7B) X(I64_ADD, 0x7C) X(I64_SUB, 0x7D)               \
    X(I64_MUL, 0x7E) X(I64_DIV_S, 0x7F) X(I64_DIV_U, 0x80) X(I64_REM_S, 0x81) X(I64_REM_U, 0x82)          \
    X(I64_AND, 0x83) X(I64_OR, 0x84) X(I64_XOR, 0x85) X(I64_SHL, 0x86) X(I64_SHR_S, 0x87)                 \
    X(I64_SHR_U, 0x88) X(I64_ROTL, 0x89) X(I64_ROTR, 0x8A)                                              \
    X(F32_ABS, 0x8B) X(F32_NEG, 0x8C) X(F32_CEIL, 0x8D) X(F32_FLOOR, 0x8E) X(F32_TRUNC, 0x8F)             \
    X(F32_NEAREST, 0x90) X(F32_SQRT, 0x91) X(F32_ADD, 0x92) X(F32_SUB, 0x93) X(F32_MUL, 0x94)             \
    X(F32_DIV, 0x95) X(F32_MIN, 0x96) X(F32_MAX, 0x97) X(F32_COPYSIGN, 0x98)                             \
    X(F64_ABS, 0x99) X(F64_NEG, 0x9A) X(F64_CEIL, 0x9B) X(F64_FLOOR, 0x9C) X(F64_TRUNC, 0x9D)             \
    X(F64_NEAREST, 0x9E) X(F64_SQRT, 0x9F) X(F64_ADD, 0xA0) X(F64_SUB, 0xA1) X(F64_MUL, 0xA2)             \
    X(F64_DIV, 0xA3) X(F64_MIN, 0xA4) X(F64_MAX, 0xA5) X(F64_COPYSIGN, 0xA6)                             \
    X(I32_WRAP_I64, 0xA7) X(I32_TRUNC_F32_S, 0xA8) X(I32_TRUNC_F32_U, 0xA9) X(I32_TRUNC_F64_S, 0xAA)      \
    X(I32_TRUNC_F64_U, 0xAB) X(I64_EXTEND_I32_S, 0xAC) X(I64_TRUNC_F32_S, 0xAE)                         \
    X(I64_TRUNC_F32_U, 0xAF) X(I64_TRUNC_F64_S, 0xB0) X(I64_TRUNC_F64_U, 0xB1) X(F32_CONVERT_I32_S, 0xB2) \
    X(F32_CONVERT_I32_U, 0xB3) X(F32_CONVERT_I64_S, 0xB4) X(F32_CONVERT_I64_U, 0xB5)                     \
    X(F32_DEMOTE_F64, 0xB6) X(F64_CONVERT_I32_S, 0xB7) X(F64_CONVERT_I32_U, 0xB8)                        \
    X(F64_CONVERT_I64_S, 0xB9) X(F64_CONVERT_I64_U, 0xBA) X(F64_PROMOTE_F32, 0xBB)                       \
    X(I32_EXTEND8_S, 0xC0) X(I32_EXTEND16_S, 0xC1) X(I64_EXTEND8_S, 0xC2) X(I64_EXTEND16_S, 0xC3)         \
    X(I64_EXTEND32_S, 0xC4)                                                                             \
    X(I32_TRUNC_SAT_F32_S, 0x100) X(I32_TRUNC_SAT_F32_U, 0x101) X(I32_TRUNC_SAT_F64_S, 0x102)            \
    X(I32_TRUNC_SAT_F64_U, 0x103) X(I64_TRUNC_SAT_F32_S, 0x104) X(I64_TRUNC_SAT_F32_U, 0x105)            \
    X(I64_TRUNC_SAT_F64_S, 0x106) X(I64_TRUNC_SAT_F64_U, 0x107)

#define WASM_MEMORY_OPS(X)                                                                              \
    X(I32_LOAD, 0x28) X(I64_LOAD, 0x29) X(F32_LOAD, 0x2A) X(F64_LOAD, 0x2B) X(I32_LOAD8_S, 0x2C)          \
    X(I32_LOAD8_U, 0x2D) X(I32_LOAD16_S, 0x2E) X(I32_LOAD16_U, 0x2F) X(I64_LOAD8_S, 0x30)                \
    X(I64_LOAD8_U, 0x31) X(I64_LOAD16_S, 0x32) X(I64_LOAD16_U, 0x33) X(I64_LOAD32_S, 0x34)               \
    X(I64_LOAD32_U, 0x35) X(I32_STORE, 0x36) X(I64_STORE, 0x37) X(F32_STORE, 0x38) X(F64_STORE, 0x39)     \
    X(I32_STORE8, 0x3A) X(I32_STORE16, 0x3B) X(I64_STORE8, 0x3C) X(I64_STORE16, 0x3D) X(I64_STORE32, 0x3E)

#define WASM_OTHER_OPS(X)                                                                               \
    X(UNREACHABLE, 0x00) X(RETURN, 0x0F) X(CALL, 0x10) X(CALL_INDIRECT, 0x11) X(RETURN_CALL, 0x12)        \
    X(RETURN_CALL_INDIRECT, 0x13) X(DROP, 0x1A) X(SELECT, 0x1B) X(LOCAL_GET, 0x20) X(LOCAL_SET, 0x21)     \
    X(LOCAL_TEE, 0x22) X(GLOBAL_GET, 0x23) X(GLOBAL_SET, 0x24) X(TABLE_GET, 0x25) X(TABLE_SET, 0x26)      \
    X(MEMORY_SIZE, 0x3F) X(MEMORY_GROW, 0x40) X(I32_CONST, 0x41) X(I64_CONST, 0x42) X(F32_CONST, 0x43)    \
    X(F64_CONST, 0x44) X(REF_NULL, 0xD0) X(REF_IS_NULL, 0xD1) X(REF_FUNC, 0xD2)                          \
    X(MEMORY_INIT, 0x108) X(DATA_DROP, 0x109) X(MEMORY_COPY, 0x10A) X(MEMORY_FILL, 0x10B)                \
    X(TABLE_INIT, 0x10C) X(ELEM_DROP, 0x10D) X(TABLE_COPY, 0x10E) X(TABLE_GROW, 0x10F)                   \
    X(TABLE_SIZE, 0x110) X(TABLE_FILL, 0x111)                                                           \
    X(BR, 0x120) X(BR_IF, 0x121) X(BR_UNLESS, 0x122) X(BR_UNWIND, 0x123) X(BR_IF_UNWIND, 0x124)           \
    X(BR_TABLE, 0x125) X(FUEL, 0x126) X(EPOCH, 0x127) X(FUEL_EPOCH, 0x128)

#define WASM_ALL_OPS(X) WASM_NUMERIC_OPS(X) WASM_MEMORY_OPS(X) WASM_OTHER_OPS(X)

enum Op : uint32_t {
#define WASM_OP_ENUM(name, code) OP_##name = code,
    WASM_ALL_OPS(WASM_OP_ENUM)
#undef WASM_OP_ENUM
};

// Fused operators are made by the compiler from short runs of operators within one straight-line region.
#define WASM_FUSABLE_I32(X)                                                                                  \
    X(I32_ADD, a + b) X(I32_SUB, a - b) X(I32_MUL, a * b) X(I32_AND, a & b) X(I32_OR, a | b) X(I32_XOR, a ^ b) \
    X(I32_SHL, a << (b & 31)) X(I32_SHR_U, a >> (b & 31))                                                 \
    X(I32_SHR_S, static_cast<uint32_t>(static_cast<int32_t>(a) >> (b & 31))) X(I32_EQ, a == b)            \
    X(I32_NE, a != b) X(I32_LT_S, static_cast<int32_t>(a) < static_cast<int32_t>(b)) X(I32_LT_U, a < b)   \
    X(I32_GT_S, static_cast<int32_t>(a) > static_cast<int32_t>(b)) X(I32_GT_U, a > b)                     \
    X(I32_LE_S, static_cast<int32_t>(a) <= static_cast<int32_t>(b)) X(I32_LE_U, a <= b)                   \
    X(I32_GE_S, static_cast<int32_t>(a) >= static_cast<int32_t>(b)) X(I32_GE_U, a >= b)
#define WASM_FUSABLE_I64(X)                                                                                  \
    X(I64_ADD, a + b) X(I64_SUB, a - b) X(I64_MUL, a * b) X(I64_AND, a & b) X(I64_OR, a | b) X(I64_XOR, a ^ b) \
    X(I64_SHL, a << (b & 63)) X(I64_SHR_U, a >> (b & 63))                                                 \
    X(I64_SHR_S, static_cast<uint64_t>(static_cast<int64_t>(a) >> (b & 63))) X(I64_EQ, a == b)            \
    X(I64_NE, a != b) X(I64_LT_S, static_cast<int64_t>(a) < static_cast<int64_t>(b)) X(I64_LT_U, a < b)   \
    X(I64_GT_S, static_cast<int64_t>(a) > static_cast<int64_t>(b)) X(I64_GT_U, a > b)                     \
    X(I64_LE_S, static_cast<int64_t>(a) <= static_cast<int64_t>(b)) X(I64_LE_U, a <= b)                   \
    X(I64_GE_S, static_cast<int64_t>(a) >= static_cast<int64_t>(b)) X(I64_GE_U, a >= b)

// Division and remainder by a constant that cannot trap (nonzero, and for the signed operators not -1):
// only the forms whose right operand is a constant (`_IMM`, `_LI`, with `_SET`/`_TEE`), without the checks.
#define WASM_FUSABLE_DIV_I32(X)                                                                       \
    X(I32_DIV_S, static_cast<uint32_t>(static_cast<int32_t>(a) / static_cast<int32_t>(b)))            \
    X(I32_DIV_U, a / b) X(I32_REM_S, static_cast<uint32_t>(static_cast<int32_t>(a) % static_cast<int32_t>(b))) \
    X(I32_REM_U, a % b)
#define WASM_FUSABLE_DIV_I64(X)                                                                       \
    X(I64_DIV_S, static_cast<uint64_t>(static_cast<int64_t>(a) / static_cast<int64_t>(b)))            \
    X(I64_DIV_U, a / b) X(I64_REM_S, static_cast<uint64_t>(static_cast<int64_t>(a) % static_cast<int64_t>(b))) \
    X(I64_REM_U, a % b)

// Loads whose address is a local (`local.get` + load): local index, then offset.
#define WASM_FUSABLE_LOADS(X)                                                                       \
    X(I32_LOAD, uint32_t, v) X(I64_LOAD, uint64_t, v) X(F32_LOAD, uint32_t, v) X(F64_LOAD, uint64_t, v) \
    X(I32_LOAD8_U, uint8_t, v) X(I32_LOAD8_S, int8_t, static_cast<uint32_t>(static_cast<int32_t>(v)))   \
    X(I32_LOAD16_U, uint16_t, v) X(I32_LOAD16_S, int16_t, static_cast<uint32_t>(static_cast<int32_t>(v)))

// Stores whose operands come from locals: `_LL` (address local, value local, offset; from `local.get` x2 +
// store) and `_LOCAL` (address on the stack, value local, offset; from `local.get` + store).
#define WASM_FUSABLE_STORES(X)                                                                            \
    X(I32_STORE, uint32_t) X(I64_STORE, uint64_t) X(F32_STORE, uint32_t) X(F64_STORE, uint64_t)           \
    X(I32_STORE8, uint8_t) X(I32_STORE16, uint16_t) X(I64_STORE8, uint8_t) X(I64_STORE16, uint16_t)       \
    X(I64_STORE32, uint32_t)

// i32 comparisons that fuse with a following br_if into one conditional branch (plain, _IMM, _LOCAL forms).
#define WASM_FUSABLE_COMPARES(X)                                                                          \
    X(I32_EQ, a == b) X(I32_NE, a != b) X(I32_LT_S, static_cast<int32_t>(a) < static_cast<int32_t>(b))     \
    X(I32_LT_U, a < b) X(I32_GT_S, static_cast<int32_t>(a) > static_cast<int32_t>(b)) X(I32_GT_U, a > b)   \
    X(I32_LE_S, static_cast<int32_t>(a) <= static_cast<int32_t>(b)) X(I32_LE_U, a <= b)                    \
    X(I32_GE_S, static_cast<int32_t>(a) >= static_cast<int32_t>(b)) X(I32_GE_U, a >= b)
// The same for i64 comparisons (all five forms: plain, _IMM, _LOCAL, _LI, _LL).
#define WASM_FUSABLE_COMPARES64(X)                                                                        \
    X(I64_EQ, a == b) X(I64_NE, a != b) X(I64_LT_S, static_cast<int64_t>(a) < static_cast<int64_t>(b))     \
    X(I64_LT_U, a < b) X(I64_GT_S, static_cast<int64_t>(a) > static_cast<int64_t>(b)) X(I64_GT_U, a > b)   \
    X(I64_LE_S, static_cast<int64_t>(a) <= static_cast<int64_t>(b)) X(I64_LE_U, a <= b)                    \
    X(I64_GE_S, static_cast<int64_t>(a) >= static_cast<int64_t>(b)) X(I64_GE_U, a >= b)
// Each integer comparison and its negation (a branch taken when the comparison fails is a branch on the
// negated one).
#define WASM_COMPARE_NEGATIONS(X)                                                                         \
    X(I32_EQ, I32_NE) X(I32_NE, I32_EQ) X(I32_LT_S, I32_GE_S) X(I32_GE_S, I32_LT_S) X(I32_LT_U, I32_GE_U) \
    X(I32_GE_U, I32_LT_U) X(I32_GT_S, I32_LE_S) X(I32_LE_S, I32_GT_S) X(I32_GT_U, I32_LE_U)               \
    X(I32_LE_U, I32_GT_U) X(I64_EQ, I64_NE) X(I64_NE, I64_EQ) X(I64_LT_S, I64_GE_S) X(I64_GE_S, I64_LT_S) \
    X(I64_LT_U, I64_GE_U) X(I64_GE_U, I64_LT_U) X(I64_GT_S, I64_LE_S) X(I64_LE_S, I64_GT_S)               \
    X(I64_GT_U, I64_LE_U) X(I64_LE_U, I64_GT_U)

// Fused operators, each the forms of a base operator or a single one, with their immediates (32-bit words):
// - binary i32/i64 operators (`WASM_FUSABLE_I32`/`_I64`) with the right operand a constant (`_IMM`: the
//   constant's word(s)) or a local (`_LOCAL`: its index); with both operands named, a local and a constant
//   (`_LI`: the index, then the constant) or two locals (`_LL`: two indices). Each form pushes its result, or
//   stores it to a local (`_SET`) or both (`_TEE`), whose index comes last. Division and remainder by a constant
//   that cannot trap have only the `_IMM` and `_LI` forms, without checks (`WASM_FUSABLE_DIV_I32`/`_I64`).
// - compare-and-branch (`BR_<CMP>` on the stack, `_IMM`, `_LOCAL`, `_LI`, `_LL`): the operands, then the
//   target; `BR_STEP_<CMP>`: `local.get a; i32.const c; i32.add; local.tee x` + an i32 compare with a constant
//   and a branch (a, c, x, the constant, then the target).
// - loads whose address is a local (`_LOCAL`: its index, then the offset), whose result goes to a local
//   (`_SET`, `_TEE`, `_LOCAL_SET`, `_LOCAL_TEE`: the load's words, then the local's index), or whose address is
//   a sum, wrapping at 32 bits before the offset is added as unfused: `_AI` (the stack plus a constant: the
//   constant, then the offset), `_ADD` (two operands: the offset), `_LAI` (a local plus a constant: the index,
//   the constant, the offset), `_SI` (an array element, a local shifted left by a constant plus a constant:
//   the index, the shift, the constant, the offset).
// - stores of a local's value (`_LL`: address local, value local, offset; `_LOCAL`: address on the stack).
#define WASM_FORMS_IMM(name, ...) WASM_FUSED_OP(name##_IMM) WASM_FUSED_OP(name##_IMM_SET) WASM_FUSED_OP(name##_IMM_TEE)
#define WASM_FORMS_LOCAL(name, ...) \
    WASM_FUSED_OP(name##_LOCAL) WASM_FUSED_OP(name##_LOCAL_SET) WASM_FUSED_OP(name##_LOCAL_TEE)
#define WASM_FORMS_LI(name, ...) WASM_FUSED_OP(name##_LI) WASM_FUSED_OP(name##_LI_SET) WASM_FUSED_OP(name##_LI_TEE)
#define WASM_FORMS_LL(name, ...) WASM_FUSED_OP(name##_LL) WASM_FUSED_OP(name##_LL_SET) WASM_FUSED_OP(name##_LL_TEE)
#define WASM_FORMS_BINARY(name, ...) WASM_FORMS_IMM(name) WASM_FORMS_LOCAL(name) WASM_FORMS_LI(name) WASM_FORMS_LL(name)
#define WASM_FORMS_DIV(name, ...) WASM_FORMS_IMM(name) WASM_FORMS_LI(name)
#define WASM_FORMS_BR(name, ...)                                                                        \
    WASM_FUSED_OP(BR_##name) WASM_FUSED_OP(BR_##name##_IMM) WASM_FUSED_OP(BR_##name##_LOCAL)            \
    WASM_FUSED_OP(BR_##name##_LI) WASM_FUSED_OP(BR_##name##_LL)
#define WASM_FORMS_STEP(name, ...) WASM_FUSED_OP(BR_STEP_##name)
#define WASM_FORMS_LOAD(name, ...)                                                                      \
    WASM_FUSED_OP(name##_LOCAL) WASM_FUSED_OP(name##_SET) WASM_FUSED_OP(name##_TEE)                     \
    WASM_FUSED_OP(name##_LOCAL_SET) WASM_FUSED_OP(name##_LOCAL_TEE) WASM_FUSED_OP(name##_AI)            \
    WASM_FUSED_OP(name##_ADD) WASM_FUSED_OP(name##_LAI) WASM_FUSED_OP(name##_SI)
#define WASM_FORMS_STORE(name, ...) WASM_FUSED_OP(name##_LL) WASM_FUSED_OP(name##_LOCAL)
// Every fused operator: expands `WASM_FUSED_OP(name)` for each (`OP_<name>`, handled at `L_<name>`), which the
// user defines around the expansion. The enum, the dispatch table and the portable switch all come from it.
#define WASM_FUSED_OPS                                                                                  \
    WASM_FUSABLE_I32(WASM_FORMS_BINARY) WASM_FUSABLE_I64(WASM_FORMS_BINARY)                             \
    WASM_FUSABLE_DIV_I32(WASM_FORMS_DIV) WASM_FUSABLE_DIV_I64(WASM_FORMS_DIV)                           \
    WASM_FUSABLE_COMPARES(WASM_FORMS_BR) WASM_FUSABLE_COMPARES64(WASM_FORMS_BR)                         \
    WASM_FUSABLE_COMPARES(WASM_FORMS_STEP) WASM_FUSABLE_LOADS(WASM_FORMS_LOAD)                          \
    WASM_FUSABLE_STORES(WASM_FORMS_STORE)                                                               \
    WASM_FUSED_OP(LOCAL_GET2)         /* two local.get: indices follow */                               \
    WASM_FUSED_OP(LOCAL_COPY)         /* local.get a; local.set b: a, then b */                         \
    WASM_FUSED_OP(CALL_LOCAL)         /* a call of the module's own function: its defined-function index */ \
    WASM_FUSED_OP(LOCAL_GET_WRAP)     /* local.get + i32.wrap_i64: the local's index */                 \
    WASM_FUSED_OP(RETURN1)            /* return from a function with one result */                      \
    WASM_FUSED_OP(LOCAL_GET_TEE)      /* local.get a; local.tee b: a, then b */                         \
    WASM_FUSED_OP(BR_IF_LOCAL)        /* local.get + br_if: the local's index, then the target */       \
    WASM_FUSED_OP(BR_UNLESS_LOCAL)    /* local.get + if, or + i32.eqz + br_if: the index, the target */ \
    WASM_FUSED_OP(BR_STEP_IF)         /* a stepped counter (see BR_STEP_<CMP>) + br_if: a, c, x, target */ \
    WASM_FUSED_OP(BR_STEP_UNLESS)     /* the same + if, or + i32.eqz + br_if */                         \
    WASM_FUSED_OP(LOCAL_SET_I32)      /* i32.const + local.set: the constant, then the local's index */ \
    WASM_FUSED_OP(LOCAL_SET_I64)      /* i64.const + local.set: the constant's two words, then the index */ \
    WASM_FUSED_OP(SELECT_SET)         /* select + local.set: the local's index */                       \
    WASM_FUSED_OP(SELECT_TEE)         /* select + local.tee: the local's index */                       \
    WASM_FUSED_OP(SELECT_IMM)         /* select of the stack's value or a constant: the constant */     \
    WASM_FUSED_OP(SELECT_IMM_SET)     /* the same + local.set: the constant, then the local's index */  \
    WASM_FUSED_OP(SELECT_IMM_TEE)     /* the same + local.tee */                                        \
    WASM_FUSED_OP(SELECT_LI)          /* select of a local or a constant: the index, the constant */    \
    WASM_FUSED_OP(SELECT_LI_SET)      /* the same + local.set: then the local's index */                \
    WASM_FUSED_OP(SELECT_LI_TEE)      /* the same + local.tee */

enum FusedOp : uint32_t {
    OP_FUSED_BEFORE_FIRST = 0x12F,
#define WASM_FUSED_OP(name) OP_##name,
    WASM_FUSED_OPS
#undef WASM_FUSED_OP
    OP_FUSED_END,
};
constexpr uint32_t OP_COUNT = 0x500;
static_assert(OP_FUSED_END <= OP_COUNT);

// A constant expression, kept as its operators (already validated).
struct ConstOp {
    uint8_t op;  // wasm opcode: 0x41-0x44, 0x23, 0xD0, 0xD2, 0x6A-0x6C, 0x7C-0x7E
    uint64_t imm = 0;
};
// Its operators. Nearly every expression is one operator (a segment's offset, an element's function), kept
// inline: a module with thousands of segments then needs no allocation per expression when it is decoded,
// loaded or instantiated. Longer ones (extended constants) keep all their operators on the heap.
class ConstExpr {
public:
    ConstExpr() : one_{0, 0} {}
    ConstExpr(std::initializer_list<ConstOp> ops) : ConstExpr() {
        for (const ConstOp& c : ops) push_back(c);
    }
    ConstExpr(const ConstExpr& o) : ConstExpr() {
        for (const ConstOp& c : o) push_back(c);
    }
    ConstExpr(ConstExpr&& o) noexcept : ConstExpr() { take(o); }
    ConstExpr& operator=(ConstExpr&& o) noexcept {
        if (this != &o) {
            clear();
            take(o);
        }
        return *this;
    }
    ConstExpr& operator=(const ConstExpr& o) {
        if (this != &o) *this = ConstExpr(o);
        return *this;
    }
    ~ConstExpr() { clear(); }
    void push_back(const ConstOp& c) {
        if (size_ == 0) {
            one_ = c;
        } else {
            if (size_ >= cap_) {
                uint32_t cap = size_ < 4 ? 4 : size_ * 2;
                auto* grown = new ConstOp[cap];
                std::copy(begin(), end(), grown);
                if (cap_) delete[] more_;
                more_ = grown;
                cap_ = cap;
            }
            more_[size_] = c;
        }
        ++size_;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const ConstOp* begin() const { return cap_ ? more_ : &one_; }
    const ConstOp* end() const { return begin() + size_; }

private:
    union {
        ConstOp one_;
        ConstOp* more_;  // all the operators once there are more than one (`cap_` > 0)
    };
    uint32_t size_ = 0, cap_ = 0;
    void clear() {
        if (cap_) delete[] more_;
        one_ = ConstOp{0, 0};
        size_ = cap_ = 0;
    }
    void take(ConstExpr& o) {
        if (o.cap_)
            more_ = o.more_;
        else
            one_ = o.one_;
        size_ = o.size_;
        cap_ = o.cap_;
        o.one_ = ConstOp{0, 0};
        o.size_ = o.cap_ = 0;
    }
};

enum class SegmentMode : uint8_t { Active, Passive, Declarative };

struct ElemSegment {
    SegmentMode mode = SegmentMode::Passive;
    uint32_t table = 0;
    ConstExpr offset;
    ValType type = ValType::FuncRef;
    std::vector<ConstExpr> inits;
};

struct DataSegment {
    SegmentMode mode = SegmentMode::Passive;
    uint32_t memory = 0;
    ConstExpr offset;
    // The segment's bytes: in `owned`, or, for a module loaded in place, in its serialised bytes (`adopted`).
    // Moving a segment keeps them where they are; a copy would not, so there is none.
    std::span<const uint8_t> bytes;
    std::unique_ptr<uint8_t[]> owned;
    void own(const uint8_t* b, size_t n) {
        owned.reset(n ? new uint8_t[n] : nullptr);
        if (n) std::memcpy(owned.get(), b, n);
        bytes = std::span<const uint8_t>(owned.get(), n);
    }
    DataSegment() = default;
    DataSegment(DataSegment&&) = default;
    DataSegment& operator=(DataSegment&&) = default;
    DataSegment(const DataSegment&) = delete;
    DataSegment& operator=(const DataSegment&) = delete;
};

struct GlobalDef {
    GlobalType type;
    ConstExpr init;
};

struct CompiledFunc {
    uint32_t type_index = 0;
    uint32_t num_params = 0;
    uint32_t num_results = 0;
    uint32_t num_locals = 0;  // slots beyond the parameters, zeroed on entry
    uint32_t max_height = 0;  // operand slots needed beyond params and locals
    uint32_t code_offset = 0;  // first word of this function in the module's code
    uint32_t code_size = 0;    // words
    const uint32_t* code = nullptr;  // = module code + code_offset, set once the module's code is in place
    uint64_t frame_slots = 0;        // num_locals + max_height + 1: the slots a call needs beyond the arguments
    // The native stack a call of it counts for on every tier, in bytes (see `Store::stack_left_`): its
    // interpreter frame's slots and one more, at least what either compiler's frame for it takes (16 bytes for
    // the baseline; the optimising compiler leaves a function whose frame would take more to the baseline).
    uint64_t stack_charge = 0;
};

class NativeModule;

struct CompiledModule {
    Engine* engine = nullptr;
    Config config;
    std::vector<FuncType> types;
    std::vector<uint32_t> type_ids;    // engine-wide id of each type
    std::vector<uint32_t> func_types;  // type index of every function, imports first
    uint32_t num_imported_funcs = 0;
    uint32_t num_imported_tables = 0;
    uint32_t num_imported_memories = 0;
    uint32_t num_imported_globals = 0;
    std::vector<TableType> tables;  // imports first
    std::vector<MemoryType> memories;
    std::vector<GlobalType> globals;
    std::vector<GlobalDef> global_defs;  // defined globals only
    std::vector<ImportType> imports;
    std::vector<ExportType> exports;
    std::vector<ElemSegment> elems;
    std::vector<DataSegment> datas;
    std::optional<uint32_t> start;
    std::vector<CompiledFunc> funcs;  // defined functions only
    // Every function's code, one after another, in one allocation: `code_words` when compiled or loaded by
    // copy, in the serialised bytes themselves (held by `adopted`) when loaded in place. `CompiledFunc::code`
    // points in.
    std::vector<uint32_t> code_words;
    std::shared_ptr<const void> adopted;
    std::shared_ptr<NativeModule> native;  // its machine code, when it runs as machine code (made on first call)
    // The same for instances whose memory has guard regions: its accesses are not checked explicitly.
    std::shared_ptr<NativeModule> native_guarded;
    void link_code(const uint32_t* base) {
        for (auto& f : funcs) {
            f.code = base + f.code_offset;
            f.frame_slots = uint64_t{f.num_locals} + f.max_height + 1;
            f.stack_charge = 8 * (uint64_t{f.num_params} + f.frame_slots + 1);
        }
    }
};

struct TypeRegistry {
    std::mutex mutex;
    std::map<std::pair<std::vector<ValType>, std::vector<ValType>>, uint32_t> ids;
    std::deque<FuncType> types;  // stable addresses: functions point at their type
};

// The serialised form's checksum of `n` bytes at `p` (against damage, not a seal).
uint64_t serialized_checksum(const uint8_t* p, size_t n);

// Decodes, validates and compiles.
Result<std::shared_ptr<CompiledModule>> compile_module(Engine& engine, std::span<const uint8_t> bytes);

// Evaluates a validated constant expression in an instance under construction.
Value eval_const(const ConstExpr& expr, ValType type, const std::vector<Global*>& globals,
                 const std::vector<Function*>& funcs);

struct Frame {
    const uint32_t* ret_pc;  // null marks the frame a host call entered through
    uint64_t* fp;
    Instance* inst;
    uint64_t stack_left;  // the caller's `Store::stack_left_`, before the callee's charge
};

// The native stack bytes guest calls may count for (`Store::stack_left_`) in a call from the host made with
// `here` the address of one of its locals: the thread's stack down to where machine code stops (see
// `NativeContext::native_limit`), less room for the frames between here and the first guest frame, in whole
// KiB; without machine code on this system, as much as the value stack allows.
uint64_t native_stack_budget(uintptr_t here);

// Guest calls. Runs `func` with `args` and writes its results; traps come back as errors.
struct Interp {
    static Result<void> call(Store& store, Function* func, std::span<const Value> args, std::span<Value> results);
    static Result<void> run(Store* store, Function* func, uint64_t* base);
    // The word each operator (indexed by its number) is written as in compiled code: with threaded dispatch
    // its handler's place in the interpreter, so the words are only meaningful to the same build of it.
    static const uint32_t* op_words();
    // Identifies those words: serialised code from a build whose words differ is refused.
    static uint64_t dispatch_fingerprint();
    // Slow paths kept out of the loop (their locals have destructors, which threaded dispatch cannot jump
    // across). Each gives false with `err` set when guest code must trap.
    static bool on_epoch_deadline(Store& store, Error& err);
    static bool call_host(Store& store, Function* callee, Instance* caller, uint64_t* args, Error& err);
    static bool call_machine_code(Store& store, Function* callee, const void* code, uint64_t* base, Error& err);
    static bool grow_memory(Memory* m, uint64_t* slot, Error& err);
    static bool grow_table(Table* t, uint64_t* slot, Error& err);
};

}  // namespace wasm::detail
