// Binary decoder, validator and compiler to the internal form, in one pass over the module.
//
// Failures inside this file are thrown as DecodeFailure and turned into an error value at the door
// (compile_module); nothing else throws.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>

#include "internal.h"
#include "platform/utf8.h"

namespace wasm::detail {
namespace {

// Thrown by the three helpers below and by the operator check at the end of
// `FuncCompiler::compile`; `message` becomes the caller's error text unchanged. The type has no
// base class, so a handler for std::exception would let it pass.
struct DecodeFailure {
    std::string message;
};

// `malformed` is for bytes that break the encoding and `invalid` for readable code that breaks a
// validation rule, but both throw the same type, so the split shows at the call site and in the
// wording. The noreturn mark matters: switch cases further down end in one of these calls without
// a break or a return.
[[noreturn]] void malformed(const std::string& what) { throw DecodeFailure{what}; }
[[noreturn]] void invalid(const std::string& what) { throw DecodeFailure{what}; }
// `feature` is placed in the middle of a sentence, so pass a noun phrase: "SIMD" gives "the module
// uses SIMD, which this engine does not support".
[[noreturn]] void unsupported(const std::string& feature) {
    throw DecodeFailure{"the module uses " + feature + ", which this engine does not support"};
}

// Limit on a function's declared locals; parameters are not counted. A group of locals takes a few
// bytes but can ask for up to 4294967295 of them, so without a limit a tiny body could make
// `compile` allocate gigabytes.
constexpr uint32_t max_locals = 50000;
// Deepest operand stack a function may need, counted in values: 1048576. `push_raw` enforces it
// when a new maximum is reached.
constexpr uint32_t max_func_height = 1u << 20;

// Cursor over the bytes from `p_` up to but not including `end_`, which it does not own. Reads
// check the end before they touch memory and throw when the bytes run out. Sections and function
// bodies get a Reader of their own, so a wrong length inside one cannot make decoding run into the
// next.
class Reader {
public:
    Reader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
    bool eof() const { return p_ >= end_; }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    const uint8_t* pos() const { return p_; }

    uint8_t byte() {
        if (p_ >= end_) malformed("unexpected end of section or function");
        return *p_++;
    }
    uint8_t peek() const {
        if (p_ >= end_) malformed("unexpected end of section or function");
        return *p_;
    }
    // Compares the length with what remains instead of computing `p_ + n` first, so a huge length
    // cannot form a pointer outside the buffer. The result points into the input and is valid as
    // long as the input is.
    const uint8_t* bytes(size_t n) {
        if (n > remaining()) malformed("unexpected end of section or function");
        const uint8_t* r = p_;
        p_ += n;
        return r;
    }
    // Reads an unsigned LEB128 number of at most `bits` bits: seven bits per byte, lowest group
    // first, with the high bit set while more bytes follow. The bytes 0x80 0x01 give 0 | (1 << 7)
    // = 128. Padding with redundant groups is accepted as long as the number of bytes stays within
    // the width.
    uint64_t uleb(unsigned bits) {
        uint64_t result = 0;
        unsigned shift = 0;
        for (;;) {
            if (p_ >= end_) malformed("unexpected end of section or function");
            uint8_t b = *p_++;
            // The condition is the same as `shift >= bits`. It stops widths that are a multiple of
            // seven; for 32 and 64 bits the check on the last byte below fires first.
            if (shift + 7 >= bits + 7) malformed("integer representation too long");
            uint64_t chunk = b & 0x7F;
            // With 32 bits the fifth byte arrives at shift 28, so four of its bits are used: 0x0F
            // passes, while 0x10 would set bit 32 and is refused. With 64 bits the tenth byte
            // arrives at shift 63 and may be 0 or 1.
            if (shift + 7 > bits) {
                // Last permitted byte: unused bits must be zero.
                unsigned used = bits - shift;
                if (b & 0x80) malformed("integer representation too long");
                if (chunk >> used) malformed("integer too large");
            }
            result |= chunk << shift;
            shift += 7;
            if (!(b & 0x80)) return result;
        }
    }
    // Reads a signed LEB128 number of at most `bits` bits and sign-extends it to 64. Bit 6 of the
    // final byte is the sign: the single byte 0x7F gives -1, while 0xFF 0x00 gives 127, the second
    // byte being there just to carry a clear sign bit.
    int64_t sleb(unsigned bits) {
        uint64_t result = 0;
        unsigned shift = 0;
        uint8_t b;
        for (;;) {
            if (p_ >= end_) malformed("unexpected end of section or function");
            b = *p_++;
            if (shift >= bits) malformed("integer representation too long");
            uint64_t chunk = b & 0x7F;
            if (shift + 7 > bits) {
                if (b & 0x80) malformed("integer representation too long");
                // The unused bits must all equal the sign bit.
                unsigned used = bits - shift;  // 1..6
                // Moving the byte left by one puts bit 6 in the sign position of an int8_t, and
                // the shift back copies it down. For 32 bits `used` is 4 on the fifth byte: 0x78
                // becomes -8, whose shift by 3 is -1, and passes; 0x70 becomes -16, gives -2, and
                // is refused; 0x07 gives 0 and passes, 0x08 gives 1 and is refused.
                int64_t sv = static_cast<int8_t>(static_cast<uint8_t>(b << 1)) >> 1;  // sign-extend 7 bits
                int64_t top = sv >> (used - 1);
                if (top != 0 && top != -1) malformed("integer too large");
            }
            result |= chunk << shift;
            shift += 7;
            if (!(b & 0x80)) break;
        }
        // After a full ten-byte number `shift` is 70 and the 64 bits are already complete.
        // Shifting a 64-bit value by 64 or more is undefined in C++, so the size test has to guard
        // the shift.
        if (shift < 64 && (b & 0x40)) result |= ~uint64_t(0) << shift;
        return static_cast<int64_t>(result);
    }
    uint32_t u32() { return static_cast<uint32_t>(uleb(32)); }
    uint32_t count() {
        uint32_t n = u32();
        // Every element takes at least one byte: refuse counts that cannot fit before allocating.
        if (n > remaining()) malformed("unexpected end of section or function");
        return n;
    }
    // The length is checked by `bytes` before the text is looked at, and the UTF-8 check runs on
    // the input itself, so a bad name is refused before a string is allocated for it.
    std::string name() {
        uint32_t n = u32();
        const uint8_t* s = bytes(n);
        if (!platform::utf8::valid({reinterpret_cast<const char*>(s), n})) malformed("malformed UTF-8 encoding");
        return std::string(reinterpret_cast<const char*>(s), n);
    }


private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// The accepted bytes are cast straight to ValType, so its enumerators carry the binary format's
// own codes. The operand stack stores those codes as bytes and `select` compares them with
// literals such as 0x7F; renumbering the enum would break both. Types from known proposals are
// refused by feature name instead of being called malformed.
ValType read_valtype(Reader& r) {
    uint8_t b = r.byte();
    switch (b) {
        case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x70: case 0x6F:
            return static_cast<ValType>(b);
        case 0x7B:
            unsupported("SIMD (v128 values)");
        case 0x69: case 0x74:
            unsupported("exceptions (exception references)");
        case 0x6E: case 0x6D: case 0x6C: case 0x6B: case 0x6A: case 0x65: case 0x71: case 0x72: case 0x73:
            unsupported("GC (reference types of the GC heap)");
        case 0x63: case 0x64: {
            // (ref null? ht): named for the proposal of the heap type it refers to
            uint8_t ht = r.byte();
            if (ht == 0x69 || ht == 0x74) unsupported("exceptions (exception references)");
            if (ht >= 0x65 && ht != 0x6F && ht != 0x70) unsupported("GC (reference types of the GC heap)");
            unsupported("typed function references (reference types with a heap type)");
        }
        default:
            malformed("malformed value type");
    }
}

// Goes through `read_valtype` first, so a reference type of a refused proposal is reported by its
// feature name, and a number type such as i32 ends up as a malformed reference type.
ValType read_reftype(Reader& r) {
    ValType t = read_valtype(r);
    if (!is_ref(t)) malformed("malformed reference type");
    return t;
}

// Reads a flags byte, the minimum and, when bit 0 is set, the maximum. Whether the minimum exceeds
// the maximum is left to `check_memory_limits` and `check_table_limits`, which the callers run
// next. `memory` picks which of the other flag values are recognised as features: 3 is shared
// memory for a memory but falls through to the malformed case for a table.
Limits read_limits(Reader& r, bool memory) {
    uint8_t flags = r.byte();
    if (memory && flags >= 8 && flags <= 15) {
        // A page size of its own follows the limits (its log2). The limits are read first, so that a memory
        // cut short there is malformed rather than refused.
        (void)r.uleb(flags & 4 ? 64 : 32);
        if (flags & 1) (void)r.uleb(flags & 4 ? 64 : 32);
        (void)r.u32();
        unsupported("custom page sizes (memory pages other than 64 KiB)");
    }
    if (memory) {
        if (flags == 2 || flags == 3) unsupported("threads (shared memory)");
        if (flags >= 4 && flags <= 7) unsupported("memory64");
    } else if (flags == 4 || flags == 5) {
        unsupported("memory64 (64-bit table indices)");
    }
    // The flags with a known meaning have been refused by name above, so what passes here is 0
    // (minimum alone) or 1 (minimum and maximum).
    if (flags > 1) malformed("integer too large");
    Limits l;
    l.min = r.u32();
    if (flags & 1) l.max = r.u32();
    return l;
}

// 65536 pages of 64 KiB are 2^32 bytes, the whole range of a 32-bit address. The minimum is tested
// on its own because a memory without a maximum would otherwise pass with any size.
void check_memory_limits(const Limits& l) {
    if (l.min > 65536) invalid("memory size must be at most 65536 pages (4GiB)");
    if (l.max && *l.max > 65536) invalid("memory size must be at most 65536 pages (4GiB)");
    if (l.max && l.min > *l.max) invalid("size minimum must not be greater than maximum");
}

void check_table_limits(const Limits& l) {
    if (l.max && l.min > *l.max) invalid("size minimum must not be greater than maximum");
}

// Stands for an operand whose type is not known because it was taken from an empty stack in
// unreachable code. It matches whatever type is expected. Zero is none of the value type codes, so
// it can share the byte stack with them.
constexpr uint8_t T_UNKNOWN = 0;

// One open block during validation. `compile` pushes an entry for the function body and for each
// block, loop and if, and runs until the function's own entry is popped. The entry holds both the
// typing state and the jump words that wait for their target.
struct Ctrl {
    uint8_t kind;  // 0x02 block, 0x03 loop, 0x04 if, 0x05 else, 0x00 function
    std::vector<ValType> params;
    std::vector<ValType> results;
    // Size of the operand stack below the block's parameters. Code inside the block may not pop
    // under it, and a branch to the label uses it to work out how many values to discard.
    uint32_t height;
    bool unreachable = false;
    bool dead = false;  // opened in unreachable code: nothing in it can run
    // Where branches back to a loop land: the start of the region opened at its header, including
    // the fuel or epoch instruction when there is one.
    uint32_t loop_pc = 0;
    std::vector<uint32_t> fixups;  // word positions to patch with the distance to the end
    // Position of the word that holds the jump target for a false `if` condition. It is -1 for
    // other kinds and once `else` has patched it, so a value left at `end` means the `if` had no
    // else.
    int64_t else_fixup = -1;
};

// Validates one function body and writes its code in the same pass. Two structures move together:
// `vals_` and `ctrls_` model the types at the current point, while `scratch_`, `op_starts_` and
// the last positions describe the code written so far, which later operators may still rewrite
// into fused forms. One instance serves all bodies of a module, so `compile` has to reset the
// per-function state first.
class FuncCompiler {
public:
    FuncCompiler(CompiledModule& m, const std::set<uint32_t>& declared_refs, bool has_data_count,
                 uint32_t data_count)
        : m_(m), refs_(declared_refs), has_data_count_(has_data_count), data_count_(data_count) {}

    void compile(uint32_t func_index, Reader& body, CompiledFunc& out);

private:
    CompiledModule& m_;
    const std::set<uint32_t>& refs_;
    bool has_data_count_;
    uint32_t data_count_;
    // Types of the values on the operand stack, one byte each, top at the back. No runtime values
    // live here; the size is the stack height at this point of the code.
    std::vector<uint8_t> vals_;
    std::vector<Ctrl> ctrls_;
    std::vector<ValType> locals_;
    std::vector<uint32_t>* code_ = nullptr;
    std::vector<uint32_t> scratch_;  // the function being compiled; appended to the module's code at its end
    // Where each operator of `scratch_` starts. Operators are written as their numbers while the function is
    // compiled (the fusing looks back at them) and turned into the interpreter's words at its end.
    std::vector<uint32_t> op_starts_;
    uint32_t max_height_ = 0;
    // Index of the word that holds the fuel charge of the current region, raised by `count_op` as
    // operators are read. It stays -1 when fuel is not consumed.
    int64_t fuel_pos_ = -1;

    // --- operand stack ---
    void push(ValType t) { push_raw(static_cast<uint8_t>(t)); }
    // Takes a raw byte because `select` in unreachable code may have to push T_UNKNOWN, which is
    // not a ValType. The limit is tested when the maximum grows, so ordinary pushes cost one
    // comparison.
    void push_raw(uint8_t t) {
        vals_.push_back(t);
        if (vals_.size() > max_height_) {
            max_height_ = static_cast<uint32_t>(vals_.size());
            if (max_height_ > max_func_height) invalid("function needs too deep an operand stack");
        }
    }
    // Takes the top type, but does not reach under the current block's floor. At the floor,
    // unreachable code gets T_UNKNOWN and leaves the stack alone, so it can pop as often as it
    // likes; reachable code is refused. A stored T_UNKNOWN can come back here too, pushed earlier
    // by `select`.
    uint8_t pop_any() {
        Ctrl& c = ctrls_.back();
        if (vals_.size() == c.height) {
            if (c.unreachable) return T_UNKNOWN;
            invalid("type mismatch: operand stack is empty");
        }
        uint8_t t = vals_.back();
        vals_.pop_back();
        return t;
    }
    uint8_t pop(ValType expect) {
        uint8_t t = pop_any();
        if (t != T_UNKNOWN && t != static_cast<uint8_t>(expect))
            invalid(std::string("type mismatch: expected ") + to_string(expect) + ", got " +
                    to_string(static_cast<ValType>(t)));
        // An unknown operand is settled as the expected type, so the caller gets a real type code
        // back.
        return t == T_UNKNOWN ? static_cast<uint8_t>(expect) : t;
    }
    // As pop_vals, but leaves the stack as it is.
    void check_top(const std::vector<ValType>& ts) {
        const Ctrl& c = ctrls_.back();
        size_t avail = vals_.size() - c.height;
        for (size_t k = 0; k < ts.size(); ++k) {
            // `k` counts down from the top, so once it passes the values present the remaining
            // types lie below the floor too. In unreachable code those would be unknown and match,
            // hence the early return.
            if (k >= avail) {
                if (c.unreachable) return;
                invalid("type mismatch: operand stack is empty");
            }
            uint8_t t = vals_[vals_.size() - 1 - k];
            ValType want = ts[ts.size() - 1 - k];
            if (t != T_UNKNOWN && t != static_cast<uint8_t>(want))
                invalid(std::string("type mismatch: expected ") + to_string(want) + ", got " +
                        to_string(static_cast<ValType>(t)));
        }
    }
    // `ts` lists types from the bottom of the stack upwards, so it is walked backwards: for (i32,
    // i64) the i64 is on top and goes first.
    void pop_vals(const std::vector<ValType>& ts) {
        for (size_t i = ts.size(); i-- > 0;) pop(ts[i]);
    }
    void push_vals(const std::vector<ValType>& ts) {
        for (ValType t : ts) push(t);
    }
    // Opens a block. The caller must have popped the parameters already: the height is taken
    // without them, and they are then pushed again as the block's first operands.
    void push_ctrl(uint8_t kind, std::vector<ValType> params, std::vector<ValType> results) {
        Ctrl c;
        c.kind = kind;
        c.height = static_cast<uint32_t>(vals_.size());
        // Inherited from the enclosing block, because a block opened after a `br` starts with
        // `unreachable` false and is type-checked normally although it cannot run. `count_op`
        // reads this to avoid charging for it.
        c.dead = !ctrls_.empty() && (ctrls_.back().unreachable || ctrls_.back().dead);
        c.params = std::move(params);
        c.results = std::move(results);
        ctrls_.push_back(std::move(c));
        push_vals(ctrls_.back().params);
    }
    // Closes the innermost block: the results have to be on top, and nothing else may lie above
    // the block's floor. The results are left popped, so `end` pushes them again for the enclosing
    // block and `else` discards them. The entry is moved out, because its jump words still have to
    // be patched.
    Ctrl pop_ctrl() {
        if (ctrls_.empty()) invalid("unexpected end");
        Ctrl& c = ctrls_.back();
        pop_vals(c.results);
        if (vals_.size() != c.height) invalid("type mismatch: values remain on the stack at the end of a block");
        Ctrl out = std::move(c);
        ctrls_.pop_back();
        return out;
    }
    // A branch to a loop goes back to its start and so carries the loop's parameters; a branch to
    // another kind goes to its end and carries the results.
    const std::vector<ValType>& label_types(const Ctrl& c) const { return c.kind == 0x03 ? c.params : c.results; }
    // Called after an operator that does not continue, such as `br` or `return`. Dropping the
    // block's operands makes the next pops hit the floor, where `pop_any` hands out unknown types.
    void set_unreachable() {
        Ctrl& c = ctrls_.back();
        vals_.resize(c.height);
        c.unreachable = true;
    }
    bool reachable() const { return !ctrls_.back().unreachable; }

    // --- emission ---
    uint32_t pc() const { return static_cast<uint32_t>(code_->size()); }
    void emit(uint32_t w) { code_->push_back(w); }
    void emit64(uint64_t v) {
        emit(static_cast<uint32_t>(v));
        emit(static_cast<uint32_t>(v >> 32));
    }
    // Position of the last instruction emitted in the current straight-line region (-1: none, or a
    // branch target may sit here, so nothing may be fused with what came before).
    int64_t last_pos_ = -1;
    int64_t prev_pos_ = -1;  // the instruction before it in the same region, -1 when unknown
    // Writes an operator's first word and records it as the last instruction. The immediates
    // follow through plain `emit`. An operator written with `emit` alone would be missing from
    // `op_starts_` and keep its number instead of the interpreter's word at the end of `compile`.
    void emit_op(uint32_t op) {
        prev_pos_ = last_pos_;
        last_pos_ = pc();
        op_starts_.push_back(static_cast<uint32_t>(last_pos_));
        emit(op);
    }
    // Removes the code from `pos` (an instruction's start) on, and the instructions' starts with it.
    void drop_code_from(int64_t pos) {
        code_->resize(static_cast<size_t>(pos));
        while (!op_starts_.empty() && op_starts_.back() >= code_->size()) op_starts_.pop_back();
    }
    // Removes the last instruction so that a fused one can take its place.
    void retract_last() {
        drop_code_from(last_pos_);
        // The instruction two back was not recorded, so `prev_pos_` becomes unknown. A second
        // retraction in a row therefore leaves `last_pos_` at -1, and later fusing through these
        // two fields is skipped rather than guessed.
        last_pos_ = prev_pos_;
        prev_pos_ = -1;
    }
    // Where the current straight-line region's code starts: instructions from here on may be fused.
    uint32_t region_start_ = 0;
    // The start of the instruction before the one at `pos` in the current region, or -1.
    int64_t op_before(int64_t pos) const {
        // Searches the recorded starts from the back, so it still has an answer where `prev_pos_`
        // was lost. The comparison with `region_start_` keeps it from returning code of an earlier
        // region, since a branch could land between the two.
        for (auto it = op_starts_.rbegin(); it != op_starts_.rend(); ++it)
            if (*it < pos) return *it >= region_start_ ? int64_t{*it} : -1;
        return -1;
    }
    // Removes every instruction from `pos` (an instruction's start) on.
    void truncate_to(int64_t pos) {
        drop_code_from(pos);
        // Recomputed from the recorded starts, which `drop_code_from` has just trimmed, so the
        // remaining last instruction can be fused again.
        last_pos_ = op_before(pos);
        prev_pos_ = -1;
    }
    // Emits `select`. When its second value is a constant pushed right before a condition computed from locals
    // alone (a comparison naming its operands, or a `local.get`), the constant moves into the select:
    // `SELECT_IMM k`, or `SELECT_LI a k` when the first value is a `local.get` just before the constant. Nothing
    // those instructions read can change between them, so the order does not matter.
    void emit_select() {
        if (last_pos_ >= 0) {
            size_t cond_at = static_cast<size_t>(last_pos_);
            uint32_t cond_op = (*code_)[cond_at];
            int form = compare_form(cond_op).form;
            // `op_before` is needed here instead of `prev_pos_`: a comparison in _LI or _LL form
            // was built by retracting its operands, and that can leave `prev_pos_` at -1 even
            // though the constant still stands before it.
            int64_t k_at = op_before(last_pos_);
            // The distance of two words shows that the constant with its one value directly
            // precedes the condition. The condition itself has at most four words, the longest
            // being an operator, a local and the two halves of an i64 constant, which is the size
            // of `cond`.
            if ((cond_op == OP_LOCAL_GET || form == 3 || form == 4) && code_->size() - cond_at <= 4 &&
                k_at >= 0 && k_at + 2 == last_pos_ && (*code_)[static_cast<size_t>(k_at)] == OP_I32_CONST) {
                uint32_t k = (*code_)[static_cast<size_t>(k_at) + 1];
                int64_t a_at = op_before(k_at);
                bool local_first =
                    a_at >= 0 && a_at + 2 == k_at && (*code_)[static_cast<size_t>(a_at)] == OP_LOCAL_GET;
                uint32_t cond[4];
                size_t cond_words = code_->size() - cond_at;
                // The condition is saved before the truncation removes it and then written again
                // in front of the select. `local.get 0, i32.const 7, local.get 1, select` becomes
                // LOCAL_GET 1 followed by SELECT_LI 0 7, two instructions instead of four.
                std::copy(code_->begin() + static_cast<std::ptrdiff_t>(cond_at), code_->end(), cond);
                uint32_t a = local_first ? (*code_)[static_cast<size_t>(a_at) + 1] : 0;
                truncate_to(local_first ? a_at : k_at);
                emit_op(cond[0]);
                for (size_t i = 1; i < cond_words; ++i) emit(cond[i]);
                emit_op(local_first ? OP_SELECT_LI : OP_SELECT_IMM);
                if (local_first) emit(a);
                emit(k);
                return;
            }
        }
        emit_op(OP_SELECT);
    }
    // A return: `RETURN1` leaves its one result where it is; `RETURN n` copies n results.
    void emit_return(size_t results) {
        if (results == 1) {
            emit_op(OP_RETURN1);
        } else {
            emit_op(OP_RETURN);
            emit(static_cast<uint32_t>(results));
        }
    }
    // The `local.get` just before the last instruction, when there is one: its local's index.
    std::optional<uint32_t> local_get_before_last() const {
        // A LOCAL_GET takes two words, so a distance of two means that nothing lies between it and
        // the last instruction. An unknown `prev_pos_` gives no answer, and the caller then uses a
        // form that takes the left operand from the stack.
        if (prev_pos_ < 0 || prev_pos_ + 2 != last_pos_) return std::nullopt;
        if ((*code_)[static_cast<size_t>(prev_pos_)] != OP_LOCAL_GET) return std::nullopt;
        return (*code_)[static_cast<size_t>(prev_pos_) + 1];
    }
    // Emits a binary numeric operator, fused with a preceding constant or local.get when possible.
    void emit_binop(uint32_t op) {
        uint32_t imm_op = 0, local_op = 0;
        bool is64 = false;
        uint32_t li_op = 0, ll_op = 0;
        // Maps the operator to its fused variants: _IMM has the right operand as a constant,
        // _LOCAL has it in a local, _LI takes a local and a constant, _LL two locals. Operators
        // outside the lists keep `imm_op` at 0 and are written plain. Division and remainder leave
        // through their own function, because the value of the constant decides there.
        switch (op) {
#define WASM_FUSE_CASE32(name, expr) \
    case OP_##name:                  \
        imm_op = OP_##name##_IMM;    \
        local_op = OP_##name##_LOCAL; \
        li_op = OP_##name##_LI;      \
        ll_op = OP_##name##_LL;      \
        break;
#define WASM_FUSE_CASE64(name, expr) \
    case OP_##name:                  \
        imm_op = OP_##name##_IMM;    \
        local_op = OP_##name##_LOCAL; \
        li_op = OP_##name##_LI;      \
        ll_op = OP_##name##_LL;      \
        is64 = true;                 \
        break;
            WASM_FUSABLE_I32(WASM_FUSE_CASE32)
            WASM_FUSABLE_I64(WASM_FUSE_CASE64)
#undef WASM_FUSE_CASE32
#undef WASM_FUSE_CASE64
#define WASM_FUSE_DIV(name, expr)                  \
    case OP_##name:                                \
        return emit_div_by_constant(op, OP_##name##_IMM, OP_##name##_LI);
            WASM_FUSABLE_DIV_I32(WASM_FUSE_DIV)
            WASM_FUSABLE_DIV_I64(WASM_FUSE_DIV)
#undef WASM_FUSE_DIV
            default: break;
        }
        if (imm_op && last_pos_ >= 0) {
            size_t at = static_cast<size_t>(last_pos_);
            uint32_t prev = (*code_)[at];
            if (prev == OP_LOCAL_GET) {
                // The operand words are read before the retraction, which cuts them off the code.
                uint32_t idx = (*code_)[at + 1];
                if (auto left = local_get_before_last()) {
                    // Two retractions remove the right operand and then the left one, so both are
                    // named by the fused instruction and neither passes over the operand stack.
                    retract_last();
                    retract_last();
                    emit_op(ll_op);
                    emit(*left);
                    emit(idx);
                    return;
                }
                retract_last();
                emit_op(local_op);
                emit(idx);
                return;
            }
            // `emit_local_get` has already joined the two operand loads, so one retraction removes
            // both. The first local is the left operand, which matters for subtraction and
            // comparisons.
            if (prev == OP_LOCAL_GET2) {
                uint32_t first = (*code_)[at + 1], second = (*code_)[at + 2];
                retract_last();
                emit_op(ll_op);
                emit(first);
                emit(second);
                return;
            }
            // `local.get 0, i32.const 5, i32.add` arrives as LOCAL_GET 0, I32_CONST 5 and becomes
            // the _LI form with the words 0 and 5. When the left operand was computed instead, it
            // stays on the stack and the _IMM form carries just the 5.
            if (!is64 && prev == OP_I32_CONST) {
                uint32_t c = (*code_)[at + 1];
                auto left = local_get_before_last();
                retract_last();
                if (left) retract_last();
                emit_op(left ? li_op : imm_op);
                if (left) emit(*left);
                emit(c);
                return;
            }
            if (is64 && prev == OP_I64_CONST) {
                uint32_t lo = (*code_)[at + 1], hi = (*code_)[at + 2];
                auto left = local_get_before_last();
                retract_last();
                if (left) retract_last();
                emit_op(left ? li_op : imm_op);
                if (left) emit(*left);
                emit(lo);
                emit(hi);
                return;
            }
        }
        emit_op(op);
    }
    // Emits a division or remainder whose divisor, when it is the constant just pushed and can neither be zero
    // nor (for the signed operators) -1, is folded in: the fused form then needs no checks.
    void emit_div_by_constant(uint32_t op, uint32_t imm_op, uint32_t li_op) {
        bool is64 = op >= OP_I64_DIV_S && op <= OP_I64_REM_U;
        bool is_signed = op == OP_I32_DIV_S || op == OP_I32_REM_S || op == OP_I64_DIV_S || op == OP_I64_REM_S;
        uint32_t const_op = is64 ? OP_I64_CONST : OP_I32_CONST;
        size_t words = is64 ? 2 : 1;
        if (last_pos_ >= 0 && (*code_)[static_cast<size_t>(last_pos_)] == const_op) {
            size_t at = static_cast<size_t>(last_pos_);
            // The constant is put together from its words, low half first as `emit64` wrote it, so
            // that zero and -1 can be recognised at full width.
            uint64_t c = (*code_)[at + 1];
            if (is64) c |= static_cast<uint64_t>((*code_)[at + 2]) << 32;
            bool minus_one = is64 ? c == ~uint64_t{0} : c == 0xFFFFFFFFu;
            // A zero divisor has to trap, and dividing the smallest signed number by -1 overflows,
            // so these keep the plain operator with its runtime checks. For the unsigned operators
            // 0xFFFFFFFF is an ordinary large divisor and is folded in.
            if (c != 0 && !(is_signed && minus_one)) {
                auto left = local_get_before_last();
                retract_last();
                if (left) retract_last();
                emit_op(left ? li_op : imm_op);
                if (left) emit(*left);
                emit(static_cast<uint32_t>(c));
                if (words == 2) emit(static_cast<uint32_t>(c >> 32));
                return;
            }
        }
        emit_op(op);
    }
    // A fusable comparison operator as its plain operator and form (0 plain, 1 _IMM, 2 _LOCAL, 3 _LI, 4 _LL).
    struct CompareForm {
        uint32_t base = 0;
        int form = 0;
    };
    // Undoes the fusing done by `emit_binop`: from an operator number it finds which comparison it
    // is and where its operands are. A `base` of 0 means that the operator is no fusable
    // comparison, which callers test before using `form`.
    static CompareForm compare_form(uint32_t op) {
        switch (op) {
#define WASM_COMPARE_FORM_CASE(name, expr) \
    case OP_##name: return {OP_##name, 0};      \
    case OP_##name##_IMM: return {OP_##name, 1}; \
    case OP_##name##_LOCAL: return {OP_##name, 2}; \
    case OP_##name##_LI: return {OP_##name, 3};  \
    case OP_##name##_LL: return {OP_##name, 4};
            WASM_FUSABLE_COMPARES(WASM_COMPARE_FORM_CASE)
            WASM_FUSABLE_COMPARES64(WASM_COMPARE_FORM_CASE)
#undef WASM_COMPARE_FORM_CASE
            default: return {};
        }
    }
    // The array order has to match the form numbers returned by `compare_form`, since `form`
    // indexes it directly.
    static uint32_t compare_branch_op(uint32_t base, int form) {
        switch (base) {
#define WASM_COMPARE_BRANCH_CASE(name, expr)                                                              \
    case OP_##name: {                                                                                     \
        const uint32_t ops[] = {OP_BR_##name, OP_BR_##name##_IMM, OP_BR_##name##_LOCAL, OP_BR_##name##_LI, \
                                OP_BR_##name##_LL};                                                       \
        return ops[form];                                                                                 \
    }
            WASM_FUSABLE_COMPARES(WASM_COMPARE_BRANCH_CASE)
            WASM_FUSABLE_COMPARES64(WASM_COMPARE_BRANCH_CASE)
#undef WASM_COMPARE_BRANCH_CASE
            default: return 0;
        }
    }
    // Gives the comparison that holds exactly when `base` fails, so that an `if` can jump away on
    // the opposite test without first computing a truth value: a less-than turns into a
    // greater-or-equal of the same signedness.
    static uint32_t negated_compare(uint32_t base) {
        switch (base) {
#define WASM_NEGATION_CASE(name, negation) \
    case OP_##name: return OP_##negation;
            WASM_COMPARE_NEGATIONS(WASM_NEGATION_CASE)
#undef WASM_NEGATION_CASE
            default: return 0;
        }
    }
    // Turns the comparison just emitted into a fused compare-and-branch (taken when the comparison holds,
    // or with `negate` when it fails) whose target the caller emits next.
    bool fuse_compare_branch(bool negate) {
        if (last_pos_ < 0) return false;
        size_t at = static_cast<size_t>(last_pos_);
        CompareForm c = compare_form((*code_)[at]);
        if (!c.base) return false;
        uint32_t base = negate ? negated_compare(c.base) : c.base;
        // Recognises the tail of a counted loop. `local.get 0, i32.const 1, i32.add, local.tee 0,
        // i32.const 10, i32.lt_s, br_if` has become I32_ADD_LI_TEE 0 1 0 and a comparison with 10;
        // the two now merge into one step-and-branch with the words 0 1 0 10, followed by the
        // target. The distance of four words shows that the step directly precedes the comparison.
        if (c.form == 1 && prev_pos_ >= 0 && prev_pos_ + 4 == last_pos_ &&
            (*code_)[static_cast<size_t>(prev_pos_)] == OP_I32_ADD_LI_TEE) {
            uint32_t step_op = step_branch_op(base);
            if (step_op) {
                // Saved first, because the retraction cuts the comparison and its bound off the
                // code. The step is then the last instruction, as `retract_step` requires.
                uint32_t bound = (*code_)[at + 1];
                retract_last();
                retract_step(step_op);
                emit(bound);
                return true;
            }
        }
        uint32_t words[4];
        size_t n = code_->size() - at - 1;  // the comparison's immediates: at most three words
        if (n > 4) return false;
        // The immediates are copied out, the comparison is removed, and they are written back
        // behind the branch operator in the same order, so the branch reads its operands as the
        // comparison did.
        std::copy(code_->begin() + static_cast<std::ptrdiff_t>(at) + 1, code_->end(), words);
        retract_last();
        emit_op(compare_branch_op(base, c.form));
        for (size_t i = 0; i < n; ++i) emit(words[i]);
        return true;
    }
    static uint32_t step_branch_op(uint32_t base) {
        switch (base) {
#define WASM_STEP_CASE(name, expr) \
    case OP_##name: return OP_BR_STEP_##name;
            WASM_FUSABLE_COMPARES(WASM_STEP_CASE)
#undef WASM_STEP_CASE
            default: return 0;
        }
    }
    // Replaces the `I32_ADD_LI_TEE a c x` just emitted by `op a c x` (a counted-loop branch).
    void retract_step(uint32_t op) {
        // Requires the step to be the last instruction, with its three operands present. They are
        // copied before the retraction, and words the caller emits afterwards, such as a bound or
        // a target, follow them.
        size_t at = static_cast<size_t>(last_pos_);
        uint32_t a = (*code_)[at + 1], c = (*code_)[at + 2], x = (*code_)[at + 3];
        retract_last();
        emit_op(op);
        emit(a);
        emit(c);
        emit(x);
    }
    bool last_is_step() const {
        // Checks that the four words of the step reach the end of the code, so the value it left
        // is what is on top of the stack.
        return last_pos_ >= 0 && static_cast<size_t>(last_pos_) + 4 == code_->size() &&
               (*code_)[static_cast<size_t>(last_pos_)] == OP_I32_ADD_LI_TEE;
    }
    // The last instruction when it is a `local.get`: its local's index.
    std::optional<uint32_t> last_local_get() const {
        if (last_pos_ < 0 || static_cast<size_t>(last_pos_) + 2 != code_->size()) return std::nullopt;
        if ((*code_)[static_cast<size_t>(last_pos_)] != OP_LOCAL_GET) return std::nullopt;
        return (*code_)[static_cast<size_t>(last_pos_) + 1];
    }
    // Emits a branch taken when the i32 on top of the stack is zero, fused with the instruction that
    // computed it when it can; the caller emits the target next.
    void emit_branch_unless() {
        // The order goes from the most specific form to the plain one. `fuse_compare_branch` comes
        // first and changes nothing when it returns false, so the later tests still see the code
        // as it was. A step whose result is tested directly, as when counting down to zero, is
        // caught by the third.
        if (fuse_compare_branch(true)) return;
        if (auto local = last_local_get()) {
            retract_last();
            emit_op(OP_BR_UNLESS_LOCAL);
            emit(*local);
            return;
        }
        if (last_is_step()) {
            retract_step(OP_BR_STEP_UNLESS);
            return;
        }
        emit_op(OP_BR_UNLESS);
    }
    // Code reached only from the function's entry, by falling through (past `br_if` and into `if`, but not to
    // any label): a declared local not written there yet still holds the zero it was given on entry, so storing
    // a zero constant to it is left out.
    bool in_entry_region_ = false;
    uint32_t num_params_ = 0;
    std::vector<bool> entry_written_;
    bool stores_entry_zero(uint32_t idx) {
        // Parameters are excluded because they hold the caller's arguments, not zero. A local
        // already written in this region is excluded too, since the zero would then change its
        // value.
        if (!in_entry_region_ || idx < num_params_ || entry_written_[idx] || last_pos_ < 0) return false;
        size_t at = static_cast<size_t>(last_pos_);
        uint32_t op = (*code_)[at];
        size_t words = op == OP_I32_CONST ? 1 : op == OP_I64_CONST ? 2 : 0;
        if (words == 0 || at + 1 + words != code_->size()) return false;
        // Both halves of a 64-bit constant have to be zero: 1 << 32 has a zero low word but is a
        // real store.
        for (size_t i = 1; i <= words; ++i)
            if ((*code_)[at + i] != 0) return false;
        return true;
    }
    // Emits local.set / local.tee, folded into the fused operator just emitted when it computed the value.
    void emit_local_store(uint32_t idx, bool tee) {
        // Removes the constant's instruction as well, because nobody else consumes it. This is
        // limited to `local.set`, since a tee must still leave the value on the stack.
        // `entry_written_` stays false: the local holds its entry zero, so a second zero store can
        // go too.
        if (!tee && stores_entry_zero(idx)) {
            retract_last();
            return;
        }
        // Needed just inside the entry region, since `stores_entry_zero` answers false outside it.
        if (in_entry_region_) entry_written_[idx] = true;
        if (last_pos_ >= 0) {
            size_t at = static_cast<size_t>(last_pos_);
            // The last instruction runs to the end of the code, so its operand words stay where they are and
            // the local's index follows them.
            uint32_t fused = 0;
            // Chooses the variant that writes the result to a local in the same instruction.
            // I32_ADD_LI 0 1 followed by `local.tee 0` becomes I32_ADD_LI_TEE 0 1 0, the form that
            // the counted-loop branches look for.
            switch ((*code_)[at]) {
// `from` becomes `to_SET` (`to_TEE` for local.tee).
#define WASM_STORE_FORM(from, to)                         \
    case OP_##from:                                       \
        fused = tee ? OP_##to##_TEE : OP_##to##_SET;      \
        break;
#define WASM_STORE_IMM(name, ...) WASM_STORE_FORM(name##_IMM, name##_IMM)
#define WASM_STORE_LI(name, ...) WASM_STORE_FORM(name##_LI, name##_LI)
#define WASM_STORE_BINARY(name, ...)                                                      \
    WASM_STORE_IMM(name) WASM_STORE_LI(name) WASM_STORE_FORM(name##_LOCAL, name##_LOCAL) \
    WASM_STORE_FORM(name##_LL, name##_LL)
#define WASM_STORE_DIV(name, ...) WASM_STORE_IMM(name) WASM_STORE_LI(name)
#define WASM_STORE_LOAD(name, ...) WASM_STORE_FORM(name, name) WASM_STORE_FORM(name##_LOCAL, name##_LOCAL)
                WASM_FUSABLE_I32(WASM_STORE_BINARY)
                WASM_FUSABLE_I64(WASM_STORE_BINARY)
                WASM_FUSABLE_DIV_I32(WASM_STORE_DIV)
                WASM_FUSABLE_DIV_I64(WASM_STORE_DIV)
                WASM_FUSABLE_LOADS(WASM_STORE_LOAD)
                WASM_STORE_FORM(SELECT, SELECT)
                WASM_STORE_FORM(SELECT_IMM, SELECT_IMM)
                WASM_STORE_FORM(SELECT_LI, SELECT_LI)
#undef WASM_STORE_LOAD
#undef WASM_STORE_DIV
#undef WASM_STORE_BINARY
#undef WASM_STORE_LI
#undef WASM_STORE_IMM
#undef WASM_STORE_FORM
                case OP_LOCAL_GET: fused = tee ? OP_LOCAL_GET_TEE : OP_LOCAL_COPY; break;
                // A constant followed by a tee has no joined form here; the 0 makes it fall
                // through to a separate LOCAL_TEE.
                case OP_I32_CONST: fused = tee ? 0 : uint32_t{OP_LOCAL_SET_I32}; break;
                case OP_I64_CONST: fused = tee ? 0 : uint32_t{OP_LOCAL_SET_I64}; break;
                default: break;
            }
            // The operator is rewritten in place, so its start in `op_starts_` and `last_pos_`
            // stay correct without a retraction.
            if (fused) {
                (*code_)[at] = fused;
                emit(idx);
                return;
            }
        }
        emit_op(tee ? OP_LOCAL_TEE : OP_LOCAL_SET);
        emit(idx);
    }
    void emit_local_get(uint32_t idx) {
        // Joins pairs only: the joined form is a different operator, so a third `local.get` starts
        // anew and may pair with a fourth. The code that looks for operands in locals therefore
        // has to recognise both the single and the joined form.
        if (last_pos_ >= 0 && (*code_)[static_cast<size_t>(last_pos_)] == OP_LOCAL_GET) {
            uint32_t first = (*code_)[static_cast<size_t>(last_pos_) + 1];
            retract_last();
            emit_op(OP_LOCAL_GET2);
            emit(first);
            emit(idx);
            return;
        }
        emit_op(OP_LOCAL_GET);
        emit(idx);
    }
    // The fuel cost model: one unit for every operator that does work; nothing for those that only shape
    // control flow or the operand stack (nop, drop, block, loop, else, end).
    static bool charged_operator(uint32_t op) {
        return op != 0x01 && op != 0x02 && op != 0x03 && op != 0x05 && op != 0x0B && op != 0x1A;
    }
    // Called before the operator is handled, so an operator that ends a region, such as `br_if`,
    // is charged to the region it ends. Code that cannot run is skipped, both after a branch and
    // inside blocks opened there.
    void count_op() {
        if (fuel_pos_ >= 0 && reachable() && !ctrls_.back().dead) ++(*code_)[static_cast<size_t>(fuel_pos_)];
    }
    // The region after a conditional branch, entered only by not taking it.
    void begin_fall_through() {
        // `begin_block` clears the entry flag because its regions can usually be reached by jumps.
        // This one is entered by falling through alone, so the old value is put back afterwards.
        bool entry = in_entry_region_;
        begin_block(false);
        in_entry_region_ = entry;
    }
    // Starts a new straight-line region: its operators are charged on entry. Returns where the region starts
    // (where branches to it must land).
    uint32_t begin_block(bool epoch_check) {
        // Everything remembered for fusing is dropped here. An instruction before this point may
        // be skipped by a jump that lands here, so merging it with one after the point would
        // change what the jumping path executes.
        in_entry_region_ = false;
        last_pos_ = -1;
        prev_pos_ = -1;
        region_start_ = pc();
        bool fuel = m_.config.consume_fuel;
        bool epoch = epoch_check && m_.config.epoch_interruption;
        // The last region is empty when its charge word is the final word of the code and still
        // zero. This happens when a loop directly follows the function's entry or when several
        // blocks end at the same place. Reusing the instruction avoids paying for a chain of empty
        // charges, and jumps to either point land on the same start.
        if (fuel && fuel_pos_ > 0 && static_cast<size_t>(fuel_pos_) + 1 == code_->size() &&
            (*code_)[static_cast<size_t>(fuel_pos_)] == 0) {
            // The region opened last is still empty, so everything that enters it flows straight into this
            // one: its charge becomes this region's.
            uint32_t start = static_cast<uint32_t>(fuel_pos_) - 1;
            // The reused instruction may have been opened without an epoch check, so it is
            // upgraded in place when the new region is a loop header.
            if (epoch) (*code_)[start] = OP_FUEL_EPOCH;
            return start;
        }
        uint32_t start = pc();
        if (fuel && epoch) {
            emit_op(OP_FUEL_EPOCH);
            fuel_pos_ = pc();
            emit(0);
        } else if (fuel) {
            emit_op(OP_FUEL);
            fuel_pos_ = pc();
            emit(0);
        } else if (epoch) {
            emit_op(OP_EPOCH);
        }
        // Jumps have to land on the fuel or epoch instruction, not behind it; otherwise a loop's
        // later rounds would run without being charged or interrupted.
        return start;
    }

    void emit_branch(uint32_t depth, bool conditional) {
        Ctrl& target = ctrls_[ctrls_.size() - 1 - depth];
        uint32_t keep = static_cast<uint32_t>(label_types(target).size());
        uint32_t height = static_cast<uint32_t>(vals_.size());
        // With five values on the stack, a label floor of 2 and one value to carry, two values lie
        // between and must go: 5 - 2 - 1. In unreachable code the modelled stack can be shorter
        // than the label needs, so the test keeps the unsigned subtraction from wrapping around.
        uint32_t drop = height >= target.height + keep ? height - target.height - keep : 0;
        if (drop == 0) {
            // The fused forms are tried when there is nothing to discard. A branch that has to
            // unwind keeps its condition on the stack and uses one of the two _UNWIND operators.
            if (conditional && fuse_compare_branch(false)) {
                // the comparison and the branch are one operator now; its target follows
            } else if (conditional && last_pos_ >= 0 && static_cast<size_t>(last_pos_) + 1 == code_->size() &&
                (*code_)[static_cast<size_t>(last_pos_)] == OP_I32_EQZ) {
                // With the `i32.eqz` gone, the instruction before it becomes the last one again,
                // so a comparison in front of it can still be fused, in negated form.
                retract_last();  // i32.eqz + br_if = branch unless
                emit_branch_unless();
            } else if (auto local = conditional ? last_local_get() : std::nullopt) {
                retract_last();
                emit_op(OP_BR_IF_LOCAL);
                emit(*local);
            } else if (conditional && last_is_step()) {
                retract_step(OP_BR_STEP_IF);
            } else {
                emit_op(conditional ? OP_BR_IF : OP_BR);
            }
        } else {
            emit_op(conditional ? OP_BR_IF_UNWIND : OP_BR_UNWIND);
        }
        emit_target(target);
        // The count and the discard follow the target word, an order the interpreter relies on to
        // find them.
        if (drop != 0) {
            emit(keep);
            emit(drop);
        }
    }
    // A branch target is stored as its distance from the word that holds it.
    void patch_target(uint32_t pos, uint32_t target) { (*code_)[pos] = target - pos; }
    void emit_target(Ctrl& target) {
        if (target.kind == 0x03) {
            // The loop start lies behind this word, so the unsigned subtraction wraps to a large
            // number. Adding it to the word's position modulo 2^32 gives the start again: for a
            // start at 10 and a word at 25 it holds 2^32 - 15.
            emit(target.loop_pc - pc());
        } else {
            // The end of the block is not known yet, so the word's position is remembered and
            // `end` fills it in.
            target.fixups.push_back(pc());
            emit(0);
        }
    }

    uint32_t check_depth(uint32_t depth) {
        // Depth 0 is the innermost block and the outermost entry is the function itself, so a
        // branch to the last valid depth acts as a return.
        if (depth >= ctrls_.size()) invalid("unknown label");
        return depth;
    }

    void read_block_type(Reader& r, std::vector<ValType>& params, std::vector<ValType>& results) {
        // Only peeks, because the same byte may be the whole type or the first byte of a longer
        // type index.
        uint8_t b = r.peek();
        if (b == 0x40) {
            r.byte();
            return;
        }
        // The v128 code 0x7B is let through on purpose: `read_valtype` then refuses it as SIMD
        // instead of letting it be read as a negative index.
        if (b == 0x7F || b == 0x7E || b == 0x7D || b == 0x7C || b == 0x70 || b == 0x6F || b == 0x7B) {
            results.push_back(read_valtype(r));
            return;
        }
        // A type index is stored as a signed 33-bit number, so that the whole unsigned 32-bit
        // range fits on the non-negative side while the one-byte type codes come out negative. A
        // negative number here is a code not recognised above.
        int64_t idx = r.sleb(33);
        if (idx < 0) malformed("malformed block type");
        if (static_cast<uint64_t>(idx) >= m_.types.size()) invalid("unknown type");
        params = m_.types[idx].params;
        results = m_.types[idx].results;
    }

    uint32_t memarg(Reader& r, uint32_t natural_log2) {
        uint32_t align = r.u32();
        // Bit 6 announces an explicit memory index. It has to be tested before the alignment
        // limit, or such an access would be reported as badly aligned.
        if (align & 0x40) unsupported("multi-memory");
        // Both numbers are exponents: for an i32 access `natural_log2` is 2, so alignments of 1, 2
        // and 4 bytes pass.
        if (align > natural_log2) invalid("alignment must not be larger than natural");
        uint32_t offset = r.u32();
        if (m_.memories.empty()) invalid("unknown memory 0");
        return offset;
    }

    void need_memory(uint32_t idx) {
        if (idx != 0) unsupported("multi-memory");
        if (m_.memories.empty()) invalid("unknown memory " + std::to_string(idx));
    }
    const TableType& table(uint32_t idx) {
        if (idx >= m_.tables.size()) invalid("unknown table " + std::to_string(idx));
        return m_.tables[idx];
    }
    ValType local(uint32_t idx) {
        if (idx >= locals_.size()) invalid("unknown local " + std::to_string(idx));
        return locals_[idx];
    }
};

// Operand and result types of a numeric operator. Unary operators fill `in2` with a copy of `in1`,
// so `arity` has to be asked before popping it.
struct NumSig {
    ValType in1, in2, out;
    int arity;
};

// Describes the operators that just pop one or two numbers and push one, which lets `compile`
// handle them in a single path. The return value tells whether the number belongs to this group;
// `s` is written only in that case.
bool numeric_sig(uint32_t op, NumSig& s) {
    using V = ValType;
    auto un = [&](V a, V o) { s = {a, a, o, 1}; return true; };
    auto bin = [&](V a, V o) { s = {a, a, o, 2}; return true; };
    if (op == 0x45) return un(V::I32, V::I32);
    if (op >= 0x46 && op <= 0x4F) return bin(V::I32, V::I32);
    if (op == 0x50) return un(V::I64, V::I32);
    if (op >= 0x51 && op <= 0x5A) return bin(V::I64, V::I32);
    if (op >= 0x5B && op <= 0x60) return bin(V::F32, V::I32);
    if (op >= 0x61 && op <= 0x66) return bin(V::F64, V::I32);
    if (op >= 0x67 && op <= 0x69) return un(V::I32, V::I32);
    if (op >= 0x6A && op <= 0x78) return bin(V::I32, V::I32);
    if (op >= 0x79 && op <= 0x7B) return un(V::I64, V::I64);
    if (op >= 0x7C && op <= 0x8A) return bin(V::I64, V::I64);
    if (op >= 0x8B && op <= 0x91) return un(V::F32, V::F32);
    if (op >= 0x92 && op <= 0x98) return bin(V::F32, V::F32);
    if (op >= 0x99 && op <= 0x9F) return un(V::F64, V::F64);
    if (op >= 0xA0 && op <= 0xA6) return bin(V::F64, V::F64);
    switch (op) {
        case 0xA7: return un(V::I64, V::I32);
        case 0xA8: case 0xA9: case 0xBC: return un(V::F32, V::I32);
        case 0xAA: case 0xAB: return un(V::F64, V::I32);
        case 0xAC: case 0xAD: return un(V::I32, V::I64);
        case 0xAE: case 0xAF: return un(V::F32, V::I64);
        case 0xB0: case 0xB1: case 0xBD: return un(V::F64, V::I64);
        case 0xB2: case 0xB3: case 0xBE: return un(V::I32, V::F32);
        case 0xB4: case 0xB5: return un(V::I64, V::F32);
        case 0xB6: return un(V::F64, V::F32);
        case 0xB7: case 0xB8: return un(V::I32, V::F64);
        case 0xB9: case 0xBA: case 0xBF: return un(V::I64, V::F64);
        case 0xBB: return un(V::F32, V::F64);
        case 0xC0: case 0xC1: return un(V::I32, V::I32);
        case 0xC2: case 0xC3: case 0xC4: return un(V::I64, V::I64);
        case 0x100: case 0x101: return un(V::F32, V::I32);
        case 0x102: case 0x103: return un(V::F64, V::I32);
        case 0x104: case 0x105: return un(V::F32, V::I64);
        case 0x106: case 0x107: return un(V::F64, V::I64);
        default: return false;
    }
}

void FuncCompiler::compile(uint32_t func_index, Reader& r, CompiledFunc& out) {
    // Both lookups are within range because type indices were checked when the function and import
    // sections were read.
    const FuncType& ft = m_.types[m_.func_types[func_index]];
    out.type_index = m_.func_types[func_index];
    out.num_params = static_cast<uint32_t>(ft.params.size());
    out.num_results = static_cast<uint32_t>(ft.results.size());
    locals_ = ft.params;
    uint32_t groups = r.count();
    uint64_t total = 0;
    for (uint32_t i = 0; i < groups; ++i) {
        uint32_t n = r.u32();
        total += n;
        // Tested before the insertion, so an oversized group is refused without growing the
        // vector. The sum is kept in 64 bits, where adding a 32-bit count to at most 50000 cannot
        // wrap.
        if (total > max_locals) malformed("too many locals");
        ValType t = read_valtype(r);
        locals_.insert(locals_.end(), n, t);
    }
    out.num_locals = static_cast<uint32_t>(total);
    code_ = &scratch_;
    code_->clear();
    // An estimate that saves reallocations, not a limit; the code may grow past it.
    code_->reserve(r.remaining() * 2);
    op_starts_.clear();
    vals_.clear();
    ctrls_.clear();
    max_height_ = 0;
    fuel_pos_ = -1;
    push_ctrl(0x00, {}, ft.results);
    // The function body is a jump target of its own and gets an epoch check, as loop headers do.
    // Together they make sure that neither repeated calls nor loops run on without passing a
    // check.
    begin_block(true);
    num_params_ = out.num_params;
    entry_written_.assign(locals_.size(), false);
    // Must come after `begin_block`, which clears the flag, and after `entry_written_` has been
    // sized for this function's locals.
    in_entry_region_ = true;

    while (!ctrls_.empty()) {
        uint32_t op = r.byte();
        if (op == 0xFC) {
            op = 0x100 + r.u32();
        } else if (op == 0xFD) {
            unsupported("SIMD");
        } else if (op == 0xFE) {
            unsupported("threads (atomic operators)");
        } else if (op == 0xFB) {
            unsupported("GC");
        }
        // Charged before any code is written for the operator, and also for operators that are
        // later fused or left out, so the fuel used does not depend on how well the code was
        // fused.
        if (charged_operator(op)) count_op();
        NumSig sig;
        if (op < 0x108 && (op >= 0x45) && numeric_sig(op, sig)) {
            // The right operand is on top of the stack and is popped first.
            if (sig.arity == 2) pop(sig.in2);
            pop(sig.in1);
            // The types change even where no code is written: after an f32 reinterpretation the
            // stack model says i32, while the value's slot is left untouched.
            push(sig.out);
            // Reinterpretations and zero-extension leave the bits as they are.
            if (op == 0xAD || (op >= 0xBC && op <= 0xBF)) continue;
            if (sig.arity == 2) {
                emit_binop(op);
            } else if (auto local = op == OP_I32_WRAP_I64 ? last_local_get() : std::nullopt) {
                retract_last();
                emit_op(OP_LOCAL_GET_WRAP);
                emit(*local);
            } else {
                emit_op(op);
            }
            continue;
        }
        switch (op) {
            case 0x00:  // unreachable
                emit_op(OP_UNREACHABLE);
                set_unreachable();
                break;
            case 0x01:  // nop
                break;
            case 0x02:
            case 0x03: {
                std::vector<ValType> params, results;
                read_block_type(r, params, results);
                pop_vals(params);
                push_ctrl(static_cast<uint8_t>(op), params, results);
                // Only a loop opens a region at its start, since branches to a block go to its
                // end. Code before a `block` can therefore still be fused with code inside it.
                if (op == 0x03) ctrls_.back().loop_pc = begin_block(true);
                break;
            }
            case 0x04: {
                std::vector<ValType> params, results;
                read_block_type(r, params, results);
                pop(ValType::I32);
                pop_vals(params);
                push_ctrl(0x04, params, results);
                // The condition's code is still the last instruction, as `push_ctrl` changes only
                // the type model, so it can be fused into the jump. The jump leaves when the
                // condition is zero and goes to the else part or to the end.
                emit_branch_unless();
                // Taken after the branch operator and its operands have been written, so it is the
                // position of the target word itself.
                ctrls_.back().else_fixup = pc();
                emit(0);
                begin_fall_through();
                break;
            }
            case 0x05: {  // else
                if (ctrls_.back().kind != 0x04) invalid("else without if");
                // Checks that the first arm leaves exactly the declared results. The entry is then
                // reused for the second arm, so jumps already waiting for the end of the block
                // stay in its list.
                Ctrl c = pop_ctrl();
                c.kind = 0x05;
                c.unreachable = false;
                // Ends the first arm by jumping over the second. Its target joins the jumps that
                // `end` patches.
                emit_op(OP_BR);
                c.fixups.push_back(pc());
                emit(0);
                // Opens the else region and uses its start as the target for the false condition,
                // so that path pays the charge of the else arm.
                patch_target(static_cast<uint32_t>(c.else_fixup), begin_block(false));
                c.else_fixup = -1;
                c.height = static_cast<uint32_t>(vals_.size());
                ctrls_.push_back(std::move(c));
                // The second arm starts from the same parameters as the first, whose results were
                // popped by `pop_ctrl`.
                push_vals(ctrls_.back().params);
                break;
            }
            case 0x0B: {  // end
                Ctrl c = pop_ctrl();
                // Without an else, a false condition skips the body and leaves the parameters in
                // place, so they have to serve as the results. The kind is still 0x04 here because
                // `else` changes it to 0x05.
                if (c.kind == 0x04 && c.params != c.results) invalid("type mismatch: if without else");
                uint32_t end_pc = pc();
                // For the function itself the return is written at `end_pc`, so branches to the
                // outermost label land on it. A loop's end is no jump target, hence no new region
                // there and fusing may go on across it.
                if (c.kind == 0x00)
                    emit_return(c.results.size());
                else if (c.kind != 0x03)
                    end_pc = begin_block(false);
                for (uint32_t pos : c.fixups) patch_target(pos, end_pc);
                if (c.else_fixup >= 0) patch_target(static_cast<uint32_t>(c.else_fixup), end_pc);
                push_vals(c.results);
                // The body's declared size has to end exactly with its final `end`; leftover bytes
                // would otherwise be ignored silently.
                if (c.kind == 0x00 && !r.eof()) malformed("section size mismatch: bytes after the function's end");
                break;
            }
            case 0x0C: {  // br
                uint32_t d = check_depth(r.u32());
                // The label's types are popped and pushed again, so that in unreachable code they
                // are really on the modelled stack when `emit_branch` measures its height.
                pop_vals(label_types(ctrls_[ctrls_.size() - 1 - d]));
                push_vals(label_types(ctrls_[ctrls_.size() - 1 - d]));
                emit_branch(d, false);
                set_unreachable();
                break;
            }
            case 0x0D: {  // br_if
                uint32_t d = check_depth(r.u32());
                pop(ValType::I32);
                const auto lt = label_types(ctrls_[ctrls_.size() - 1 - d]);
                pop_vals(lt);
                push_vals(lt);
                emit_branch(d, true);
                // The condition's branch ends the straight line: what follows runs only when the
                // branch is not taken, so it gets a charge of its own.
                begin_fall_through();
                break;
            }
            case 0x0E: {  // br_table
                uint32_t n = r.count();
                std::vector<uint32_t> depths(n + 1);
                // There are n + 1 labels: n for the index values 0 to n - 1 and the default, which
                // comes last.
                for (uint32_t i = 0; i <= n; ++i) depths[i] = check_depth(r.u32());
                pop(ValType::I32);
                size_t arity = label_types(ctrls_[ctrls_.size() - 1 - depths[n]]).size();
                for (uint32_t d : depths) {
                    const auto& lt = label_types(ctrls_[ctrls_.size() - 1 - d]);
                    // Comparing the counts is enough at this point, because `check_top` tests each
                    // label's types against the same operands.
                    if (lt.size() != arity) invalid("type mismatch: br_table labels have different arities");
                    // Check against the stack without consuming it.
                    check_top(lt);
                }
                emit_op(OP_BR_TABLE);
                emit(n);
                uint32_t height = static_cast<uint32_t>(vals_.size());
                // Each entry takes three words, whether values have to be discarded or not. This
                // fixed width lets an entry be found by its index alone, with the default as the
                // entry at n.
                for (uint32_t d : depths) {
                    Ctrl& target = ctrls_[ctrls_.size() - 1 - d];
                    uint32_t keep = static_cast<uint32_t>(label_types(target).size());
                    uint32_t drop = height >= target.height + keep ? height - target.height - keep : 0;
                    emit_target(target);
                    emit(keep);
                    emit(drop);
                }
                set_unreachable();
                break;
            }
            case 0x0F:  // return
                pop_vals(ctrls_.front().results);
                emit_return(ctrls_.front().results.size());
                set_unreachable();
                break;
            case 0x10:
            case 0x12: {  // call, return_call
                uint32_t f = r.u32();
                if (f >= m_.func_types.size()) invalid("unknown function " + std::to_string(f));
                const FuncType& t = m_.types[m_.func_types[f]];
                pop_vals(t.params);
                if (op == 0x12) {
                    // A tail call returns straight to this function's caller, so the callee's
                    // results have to be exactly what this function promised.
                    if (t.results != ctrls_.front().results) invalid("type mismatch: tail call results");
                    emit_op(OP_RETURN_CALL);
                    emit(f);
                    set_unreachable();
                } else {
                    push_vals(t.results);
                    // Imported functions come first in the index space. With 3 imports, function 5
                    // is the module's own function 2 and is called by that number, while function
                    // 1 is an import and keeps its index.
                    if (f >= m_.num_imported_funcs) {
                        emit_op(OP_CALL_LOCAL);
                        emit(f - m_.num_imported_funcs);
                    } else {
                        emit_op(OP_CALL);
                        emit(f);
                    }
                }
                break;
            }
            case 0x11:
            case 0x13: {  // call_indirect, return_call_indirect
                uint32_t ti = r.u32();
                uint32_t tab = r.u32();
                // The table index is checked before the type index is used. Popping then starts
                // with the i32 table slot, which lies on top of the arguments.
                if (table(tab).elem != ValType::FuncRef) invalid("type mismatch: call_indirect on a non-funcref table");
                if (ti >= m_.types.size()) invalid("unknown type");
                pop(ValType::I32);
                const FuncType& t = m_.types[ti];
                pop_vals(t.params);
                if (op == 0x13) {
                    if (t.results != ctrls_.front().results) invalid("type mismatch: tail call results");
                    emit_op(OP_RETURN_CALL_INDIRECT);
                    emit(ti);
                    emit(tab);
                    set_unreachable();
                } else {
                    push_vals(t.results);
                    emit_op(OP_CALL_INDIRECT);
                    emit(ti);
                    emit(tab);
                }
                break;
            }
            case 0x06: case 0x07: case 0x08: case 0x09: case 0x18: case 0x19: case 0x0A: case 0x1F:
                unsupported("exceptions");
            case 0x14: case 0x15: case 0xD4: case 0xD5: case 0xD6:
                unsupported("typed function references");
            case 0xD3:
                unsupported("GC (ref.eq)");
            case 0x1A:  // drop
                pop_any();
                emit_op(OP_DROP);
                break;
            case 0x1B:
            case 0x1C: {  // select, typed select
                uint8_t t;
                if (op == 0x1C) {
                    uint32_t n = r.u32();
                    if (n != 1) invalid("invalid result arity");
                    ValType vt = read_valtype(r);
                    pop(ValType::I32);
                    pop(vt);
                    pop(vt);
                    t = static_cast<uint8_t>(vt);
                } else {
                    pop(ValType::I32);
                    uint8_t t1 = pop_any();
                    uint8_t t2 = pop_any();
                    auto numeric = [](uint8_t x) {
                        return x == T_UNKNOWN || x == 0x7F || x == 0x7E || x == 0x7D || x == 0x7C;
                    };
                    // The untyped form is limited to numbers; references need the typed form,
                    // which names its type. Unknown operands from unreachable code are let
                    // through.
                    if (!numeric(t1) || !numeric(t2)) invalid("type mismatch: select needs numeric operands");
                    if (t1 != t2 && t1 != T_UNKNOWN && t2 != T_UNKNOWN) invalid("type mismatch in select");
                    // Takes whichever type is known. When both are unknown the result stays
                    // unknown as well, which is why it is pushed with `push_raw`.
                    t = t1 == T_UNKNOWN ? t2 : t1;
                }
                push_raw(t);
                emit_select();
                break;
            }
            case 0x20: {
                uint32_t i = r.u32();
                push(local(i));
                emit_local_get(i);
                break;
            }
            case 0x21: {
                uint32_t i = r.u32();
                pop(local(i));
                emit_local_store(i, false);
                break;
            }
            case 0x22: {
                uint32_t i = r.u32();
                ValType t = local(i);
                pop(t);
                push(t);
                emit_local_store(i, true);
                break;
            }
            case 0x23: {
                uint32_t i = r.u32();
                if (i >= m_.globals.size()) invalid("unknown global " + std::to_string(i));
                push(m_.globals[i].type);
                emit_op(OP_GLOBAL_GET);
                emit(i);
                break;
            }
            case 0x24: {
                uint32_t i = r.u32();
                if (i >= m_.globals.size()) invalid("unknown global " + std::to_string(i));
                if (!m_.globals[i].mut) invalid("global is immutable");
                pop(m_.globals[i].type);
                emit_op(OP_GLOBAL_SET);
                emit(i);
                break;
            }
            case 0x25: {
                uint32_t i = r.u32();
                ValType et = table(i).elem;
                pop(ValType::I32);
                push(et);
                emit_op(OP_TABLE_GET);
                emit(i);
                break;
            }
            case 0x26: {
                uint32_t i = r.u32();
                ValType et = table(i).elem;
                pop(et);
                pop(ValType::I32);
                emit_op(OP_TABLE_SET);
                emit(i);
                break;
            }
            case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2C: case 0x2D: case 0x2E: case 0x2F:
            case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: {
                // Both tables are indexed by the opcode's distance from 0x28 and have to stay in
                // opcode order. Opcode 0x2E has index 6: two-byte access, so exponent 1, and an
                // i32 result.
                static const uint8_t nat[] = {2, 3, 2, 3, 0, 0, 1, 1, 0, 0, 1, 1, 2, 2};
                static const ValType res[] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64,
                                              ValType::I32, ValType::I32, ValType::I32, ValType::I32,
                                              ValType::I64, ValType::I64, ValType::I64, ValType::I64,
                                              ValType::I64, ValType::I64};
                uint32_t off = memarg(r, nat[op - 0x28]);
                pop(ValType::I32);
                push(res[op - 0x28]);
                uint32_t fused = 0;
                switch (op) {
#define WASM_FUSE_LOAD(name, T, conv) \
    case OP_##name:                   \
        fused = OP_##name##_LOCAL;    \
        break;
                    WASM_FUSABLE_LOADS(WASM_FUSE_LOAD)
#undef WASM_FUSE_LOAD
                    default: break;
                }
                uint32_t add_imm = 0, add = 0, add_li = 0, scaled = 0;
                switch (op) {
#define WASM_FUSE_LOAD_ADDR(name, T, conv) \
    case OP_##name:                        \
        add_imm = OP_##name##_AI;          \
        add = OP_##name##_ADD;             \
        add_li = OP_##name##_LAI;          \
        scaled = OP_##name##_SI;           \
        break;
                    WASM_FUSABLE_LOADS(WASM_FUSE_LOAD_ADDR)
#undef WASM_FUSE_LOAD_ADDR
                    default: break;
                }
                uint32_t last = last_pos_ >= 0 ? (*code_)[static_cast<size_t>(last_pos_)] : 0;
                // The address is something plus a constant, and the addition moves into the load.
                // The constant and the load's offset stay separate words, because `i32.add` wraps
                // at 2^32 while the offset is added without wrapping.
                if (add_imm && last == OP_I32_ADD_IMM) {
                    uint32_t c = (*code_)[static_cast<size_t>(last_pos_) + 1];
                    retract_last();
                    // With the addition gone, a shifted local may have become the last
                    // instruction: an array access. `local.get 0, i32.const 2, i32.shl, i32.const
                    // 1024, i32.add` and a load with offset 4 turn into one instruction with the
                    // words 0 2 1024 4.
                    if (last_pos_ >= 0 && (*code_)[static_cast<size_t>(last_pos_)] == OP_I32_SHL_LI) {
                        size_t at = static_cast<size_t>(last_pos_);
                        uint32_t local = (*code_)[at + 1], shift = (*code_)[at + 2];
                        retract_last();
                        emit_op(scaled);
                        emit(local);
                        emit(shift);
                        emit(c);
                        emit(off);
                        break;
                    }
                    emit_op(add_imm);
                    emit(c);
                    emit(off);
                    break;
                }
                // Here the base is a local as well, so nothing of the address passes over the
                // stack.
                if (add_li && last == OP_I32_ADD_LI) {
                    uint32_t local = (*code_)[static_cast<size_t>(last_pos_) + 1];
                    uint32_t c = (*code_)[static_cast<size_t>(last_pos_) + 2];
                    retract_last();
                    emit_op(add_li);
                    emit(local);
                    emit(c);
                    emit(off);
                    break;
                }
                // Both addends are on the stack; the fused load adds them itself, so only the
                // offset remains as a word.
                if (add && last == OP_I32_ADD && static_cast<size_t>(last_pos_) + 1 == code_->size()) {
                    retract_last();
                    emit_op(add);
                    emit(off);
                    break;
                }
                if (fused && last_pos_ >= 0 && static_cast<size_t>(last_pos_) + 2 == code_->size() &&
                    (*code_)[static_cast<size_t>(last_pos_)] == OP_LOCAL_GET) {
                    uint32_t idx = (*code_)[static_cast<size_t>(last_pos_) + 1];
                    retract_last();
                    emit_op(fused);
                    emit(idx);
                    emit(off);
                    break;
                }
                emit_op(op);
                emit(off);
                break;
            }
            case 0x36: case 0x37: case 0x38: case 0x39: case 0x3A: case 0x3B: case 0x3C: case 0x3D: case 0x3E: {
                static const uint8_t nat[] = {2, 3, 2, 3, 0, 1, 0, 1, 2};
                static const ValType ty[] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64, ValType::I32,
                                             ValType::I32, ValType::I64, ValType::I64, ValType::I64};
                uint32_t off = memarg(r, nat[op - 0x36]);
                // The value lies above the address, so it is popped first.
                pop(ty[op - 0x36]);
                pop(ValType::I32);
                uint32_t ll = 0, local = 0;
                switch (op) {
#define WASM_FUSE_STORE_SRC(name, T) \
    case OP_##name:                  \
        ll = OP_##name##_LL;         \
        local = OP_##name##_LOCAL;   \
        break;
                    WASM_FUSABLE_STORES(WASM_FUSE_STORE_SRC)
#undef WASM_FUSE_STORE_SRC
                    default: break;
                }
                // The pair was loaded in stack order, so its first local is the address and its
                // second the value. With a single `local.get` just the value comes from a local
                // and the address stays on the stack.
                if (last_pos_ >= 0 && (*code_)[static_cast<size_t>(last_pos_)] == OP_LOCAL_GET2) {
                    uint32_t address = (*code_)[static_cast<size_t>(last_pos_) + 1];
                    uint32_t value = (*code_)[static_cast<size_t>(last_pos_) + 2];
                    retract_last();
                    emit_op(ll);
                    emit(address);
                    emit(value);
                } else if (auto value = last_local_get()) {
                    retract_last();
                    emit_op(local);
                    emit(*value);
                } else {
                    emit_op(op);
                }
                emit(off);
                break;
            }
            case 0x3F:
            case 0x40: {
                uint8_t idx = r.byte();
                if (idx != 0) {
                    // A byte other than zero in a module without memory is reported as the missing
                    // memory first; with a memory it is an encoding error.
                    if (m_.memories.empty()) invalid("unknown memory");
                    malformed("zero byte expected");
                }
                need_memory(0);
                if (op == 0x40) pop(ValType::I32);
                push(ValType::I32);
                emit_op(op);
                break;
            }
            case 0x41: {
                int64_t v = r.sleb(32);
                push(ValType::I32);
                emit_op(OP_I32_CONST);
                // Keeps the low 32 bits, so -1 is stored as 0xFFFFFFFF. `emit_div_by_constant`
                // compares with that form.
                emit(static_cast<uint32_t>(v));
                break;
            }
            case 0x42: {
                int64_t v = r.sleb(64);
                push(ValType::I64);
                emit_op(OP_I64_CONST);
                emit64(static_cast<uint64_t>(v));
                break;
            }
            case 0x43: {
                uint32_t bits;
                // Copied as raw bits and never held in a float, which keeps the payload of a NaN
                // as written.
                std::memcpy(&bits, r.bytes(4), 4);
                push(ValType::F32);
                emit_op(OP_F32_CONST);
                emit(bits);
                break;
            }
            case 0x44: {
                uint64_t bits;
                std::memcpy(&bits, r.bytes(8), 8);
                push(ValType::F64);
                emit_op(OP_F64_CONST);
                emit64(bits);
                break;
            }
            case 0xD0: {
                ValType t = read_reftype(r);
                push(t);
                emit_op(OP_REF_NULL);
                break;
            }
            case 0xD1: {
                uint8_t t = pop_any();
                // Accepts either reference type, so it pops without an expected type and checks by
                // hand; an unknown operand passes.
                if (t != T_UNKNOWN && !is_ref(static_cast<ValType>(t))) invalid("type mismatch: ref.is_null needs a reference");
                push(ValType::I32);
                emit_op(OP_REF_IS_NULL);
                break;
            }
            case 0xD2: {
                uint32_t f = r.u32();
                if (f >= m_.func_types.size()) invalid("unknown function " + std::to_string(f));
                // The set is complete by now for the sources that count: global initialisers,
                // exports and element segments come before the code section in the required order.
                if (!refs_.count(f)) invalid("undeclared function reference");
                push(ValType::FuncRef);
                emit_op(OP_REF_FUNC);
                emit(f);
                break;
            }
            case 0x108: {  // memory.init
                uint32_t seg = r.u32();
                uint8_t idx = r.byte();
                need_memory(idx);
                // The data section comes after the code, so segments cannot be looked up here. The
                // separate count, read earlier, is what makes the index checkable in one pass.
                if (!has_data_count_) malformed("data count section required");
                if (seg >= data_count_) invalid("unknown data segment " + std::to_string(seg));
                pop(ValType::I32);
                pop(ValType::I32);
                pop(ValType::I32);
                emit_op(OP_MEMORY_INIT);
                emit(seg);
                break;
            }
            case 0x109: {
                uint32_t seg = r.u32();
                if (!has_data_count_) malformed("data count section required");
                if (seg >= data_count_) invalid("unknown data segment " + std::to_string(seg));
                emit_op(OP_DATA_DROP);
                emit(seg);
                break;
            }
            case 0x10A: {
                uint8_t a = r.byte();
                uint8_t b = r.byte();
                need_memory(a);
                need_memory(b);
                pop(ValType::I32);
                pop(ValType::I32);
                pop(ValType::I32);
                emit_op(OP_MEMORY_COPY);
                break;
            }
            case 0x10B: {
                uint8_t a = r.byte();
                need_memory(a);
                pop(ValType::I32);
                pop(ValType::I32);
                pop(ValType::I32);
                emit_op(OP_MEMORY_FILL);
                break;
            }
            case 0x10C: {  // table.init seg table
                uint32_t seg = r.u32();
                uint32_t tab = r.u32();
                ValType et = table(tab).elem;
                if (seg >= m_.elems.size()) invalid("unknown elem segment " + std::to_string(seg));
                // Compares the declared element types, so a segment of one reference kind cannot
                // fill a table of the other.
                if (m_.elems[seg].type != et) invalid("type mismatch: table.init element type");
                pop(ValType::I32);
                pop(ValType::I32);
                pop(ValType::I32);
                emit_op(OP_TABLE_INIT);
                emit(seg);
                emit(tab);
                break;
            }
            case 0x10D: {
                uint32_t seg = r.u32();
                if (seg >= m_.elems.size()) invalid("unknown elem segment " + std::to_string(seg));
                emit_op(OP_ELEM_DROP);
                emit(seg);
                break;
            }
            case 0x10E: {  // table.copy dst src
                uint32_t dst = r.u32();
                uint32_t src = r.u32();
                if (table(dst).elem != table(src).elem) invalid("type mismatch: table.copy element types");
                pop(ValType::I32);
                pop(ValType::I32);
                pop(ValType::I32);
                emit_op(OP_TABLE_COPY);
                emit(dst);
                emit(src);
                break;
            }
            case 0x10F: {  // table.grow
                uint32_t t = r.u32();
                ValType et = table(t).elem;
                // The number of new entries is on top, with the initial value below it.
                pop(ValType::I32);
                pop(et);
                push(ValType::I32);
                emit_op(OP_TABLE_GROW);
                emit(t);
                break;
            }
            case 0x110: {
                uint32_t t = r.u32();
                table(t);
                push(ValType::I32);
                emit_op(OP_TABLE_SIZE);
                emit(t);
                break;
            }
            case 0x111: {
                uint32_t t = r.u32();
                ValType et = table(t).elem;
                // Popped from the top: the count, the fill value and then the start index.
                pop(ValType::I32);
                pop(et);
                pop(ValType::I32);
                emit_op(OP_TABLE_FILL);
                emit(t);
                break;
            }
            default:
                if (op >= 0x100) {
                    if (op >= 0x112 && op <= 0x113) unsupported("memory64 or later bulk operators");
                    malformed("illegal opcode 0xfc " + std::to_string(op - 0x100));
                }
                malformed("illegal opcode " + std::to_string(op));
        }
    }
    out.max_height = max_height_ + 1;
    // Offsets into the module's code are stored in 32 bits, so the sum is checked before it is
    // narrowed. This runs before anything is appended.
    if (m_.code_words.size() + scratch_.size() > UINT32_MAX) malformed("module code too large");
    out.code_offset = static_cast<uint32_t>(m_.code_words.size());
    out.code_size = static_cast<uint32_t>(scratch_.size());
    const uint32_t* words = Interp::op_words();
    // Fusing is finished here, so the operator numbers are no longer needed for looking back. Only
    // the recorded starts are translated; immediates that happen to equal an operator's number are
    // left as they are.
    for (uint32_t at : op_starts_) {
        uint32_t op = scratch_[at];
        if (op >= OP_COUNT) throw DecodeFailure{"internal error: compiled code lost track of an operator"};
        scratch_[at] = words[op];
    }
    // Jump targets are distances, so the code can be appended at whatever offset the module has
    // reached without being patched again.
    m_.code_words.insert(m_.code_words.end(), scratch_.begin(), scratch_.end());
}

// --- module level -----------------------------------------------------------------------------------

struct ModuleDecoder {
    // The decoder fills `m` section by section. Later sections check their indices against what
    // earlier ones have put there, so the order enforced by `decode` is a precondition of the
    // section methods. The counts and flags below carry facts from one section to another.
    Engine& engine;
    CompiledModule& m;
    // Functions that a body may name with `ref.func`. Filled by constant expressions, exports and
    // element segments; the function compiler reads it by reference.
    std::set<uint32_t> declared_refs;
    bool has_data_count = false;
    uint32_t data_count = 0;
    uint32_t num_defined_funcs = 0;
    bool has_code = false;

    // Checks an initialiser or offset and records it as a list of operators to evaluate later;
    // nothing is computed here. `stack` models the types, so `i32.const 2, i32.const 3, i32.add`
    // goes from one i32 to two and back to one.
    ConstExpr const_expr(Reader& r, ValType expect) {
        ConstExpr e;
        std::vector<ValType> stack;
        for (;;) {
            uint8_t op = r.byte();
            // The closing byte is not stored in the result, so an evaluator sees only operators
            // that act on the stack.
            if (op == 0x0B) break;
            ConstOp c{op, 0};
            switch (op) {
                case 0x41: c.imm = static_cast<uint32_t>(r.sleb(32)); stack.push_back(ValType::I32); break;
                case 0x42: c.imm = static_cast<uint64_t>(r.sleb(64)); stack.push_back(ValType::I64); break;
                case 0x43: { uint32_t b; std::memcpy(&b, r.bytes(4), 4); c.imm = b; stack.push_back(ValType::F32); break; }
                case 0x44: std::memcpy(&c.imm, r.bytes(8), 8); stack.push_back(ValType::F64); break;
                case 0x23: {
                    // Any earlier global: while the global section is read, `globals` holds the imported ones and
                    // those defined before the one being read; segments come later and see them all.
                    uint32_t g = r.u32();
                    if (g >= m.globals.size()) invalid("unknown global " + std::to_string(g));
                    // A mutable global may have changed by the time the expression is evaluated,
                    // so it does not count as constant.
                    if (m.globals[g].mut) invalid("constant expression required");
                    c.imm = g;
                    stack.push_back(m.globals[g].type);
                    break;
                }
                // The immediate holds the reference type's code, so the kind of null can still be
                // told from the stored expression.
                case 0xD0: c.imm = static_cast<uint8_t>(read_reftype(r)); stack.push_back(static_cast<ValType>(c.imm)); break;
                case 0xD2: {
                    uint32_t f = r.u32();
                    if (f >= m.func_types.size()) invalid("unknown function " + std::to_string(f));
                    declared_refs.insert(f);
                    c.imm = f;
                    stack.push_back(ValType::FuncRef);
                    break;
                }
                case 0x6A: case 0x6B: case 0x6C: case 0x7C: case 0x7D: case 0x7E: {
                    // The i32 operators lie below 0x70 and the i64 ones above it.
                    ValType t = op < 0x70 ? ValType::I32 : ValType::I64;
                    if (stack.size() < 2 || stack.back() != t || stack[stack.size() - 2] != t)
                        invalid("type mismatch in constant expression");
                    // Two operands give one result of the same type, so popping one entry leaves
                    // the stack right.
                    stack.pop_back();
                    break;
                }
                case 0xFD: unsupported("SIMD");
                default: invalid("constant expression required");
            }
            e.push_back(c);
        }
        // Exactly one value of the wanted type has to remain. This also refuses an empty
        // expression and one that leaves extra values.
        if (stack.size() != 1 || stack[0] != expect) invalid("type mismatch in constant expression");
        return e;
    }

    void type_section(Reader& r) {
        uint32_t n = r.count();
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t form = r.byte();
            // These leading bytes belong to the GC proposal and are named as such; other unknown
            // bytes are treated as an encoding error.
            if (form == 0x5E || form == 0x5F || form == 0x4E || form == 0x50 || form == 0x4F) unsupported("GC");
            if (form != 0x60) malformed("integer representation too long");
            FuncType t;
            uint32_t np = r.count();
            for (uint32_t k = 0; k < np; ++k) t.params.push_back(read_valtype(r));
            uint32_t nr = r.count();
            for (uint32_t k = 0; k < nr; ++k) t.results.push_back(read_valtype(r));
            m.types.push_back(std::move(t));
        }
    }

    // Imported functions, tables, memories and globals are pushed into the same vectors as the
    // module's own, which come later. Imports thus take the lowest indices, and the counters
    // record where the module's own begin.
    void import_section(Reader& r) {
        uint32_t n = r.count();
        for (uint32_t i = 0; i < n; ++i) {
            ImportType imp;
            imp.module = r.name();
            imp.name = r.name();
            uint8_t kind = r.byte();
            switch (kind) {
                case 0x00: {
                    uint32_t t = r.u32();
                    if (t >= m.types.size()) invalid("unknown type");
                    imp.kind = ExternKind::Func;
                    imp.func = m.types[t];
                    // Only the type index is kept in the index space; the full type is copied into
                    // the import record for matching at link time.
                    m.func_types.push_back(t);
                    ++m.num_imported_funcs;
                    break;
                }
                case 0x01: {
                    imp.kind = ExternKind::Table;
                    imp.table.elem = read_reftype(r);
                    imp.table.limits = read_limits(r, false);
                    check_table_limits(imp.table.limits);
                    m.tables.push_back(imp.table);
                    ++m.num_imported_tables;
                    break;
                }
                case 0x02: {
                    imp.kind = ExternKind::Memory;
                    imp.memory.limits = read_limits(r, true);
                    check_memory_limits(imp.memory.limits);
                    m.memories.push_back(imp.memory);
                    ++m.num_imported_memories;
                    break;
                }
                case 0x03: {
                    imp.kind = ExternKind::Global;
                    imp.global.type = read_valtype(r);
                    uint8_t mut = r.byte();
                    if (mut > 1) malformed("malformed mutability");
                    imp.global.mut = mut == 1;
                    m.globals.push_back(imp.global);
                    ++m.num_imported_globals;
                    break;
                }
                case 0x04:
                    unsupported("exceptions (tags)");
                default:
                    malformed("malformed import kind");
            }
            m.imports.push_back(std::move(imp));
        }
        // The imported and the module's own memories share one limit, so the check looks at the
        // common vector here and again after the memory section.
        if (m.memories.size() > 1) unsupported("multi-memory (multiple memories)");
    }

    void function_section(Reader& r) {
        uint32_t n = r.count();
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t t = r.u32();
            if (t >= m.types.size()) invalid("unknown type");
            m.func_types.push_back(t);
        }
        // Remembered because the bodies come in a later section, which has to contain the same
        // number of entries.
        num_defined_funcs = n;
    }

    void table_section(Reader& r) {
        uint32_t n = r.count();
        for (uint32_t i = 0; i < n; ++i) {
            TableType t;
            // A table with an initialiser starts with 0x40 where a plain one has its element type,
            // so a peek tells them apart before anything is consumed.
            if (r.peek() == 0x40) unsupported("typed function references (table initialisers)");
            t.elem = read_reftype(r);
            t.limits = read_limits(r, false);
            check_table_limits(t.limits);
            m.tables.push_back(t);
        }
    }

    void memory_section(Reader& r) {
        uint32_t n = r.count();
        for (uint32_t i = 0; i < n; ++i) {
            MemoryType t;
            t.limits = read_limits(r, true);
            check_memory_limits(t.limits);
            m.memories.push_back(t);
        }
        if (m.memories.size() > 1) unsupported("multi-memory (multiple memories)");
    }

    void global_section(Reader& r) {
        uint32_t n = r.count();
        for (uint32_t i = 0; i < n; ++i) {
            GlobalDef g;
            g.type.type = read_valtype(r);
            uint8_t mut = r.byte();
            if (mut > 1) malformed("malformed mutability");
            g.type.mut = mut == 1;
            // Read before the global is added to `m.globals`, so an initialiser cannot refer to
            // its own global or to a later one.
            g.init = const_expr(r, g.type.type);
            m.globals.push_back(g.type);
            m.global_defs.push_back(std::move(g));
        }
    }

    void export_section(Reader& r) {
        uint32_t n = r.count();
        std::unordered_set<std::string> names;
        for (uint32_t i = 0; i < n; ++i) {
            ExportType e;
            e.name = r.name();
            uint8_t kind = r.byte();
            e.index = r.u32();
            switch (kind) {
                case 0x00:
                    if (e.index >= m.func_types.size()) invalid("unknown function " + std::to_string(e.index));
                    // An exported function can be reached by reference from outside anyway, and
                    // being exported counts as a declaration for `ref.func`.
                    declared_refs.insert(e.index);
                    break;
                case 0x01:
                    if (e.index >= m.tables.size()) invalid("unknown table " + std::to_string(e.index));
                    break;
                case 0x02:
                    if (e.index >= m.memories.size()) invalid("unknown memory " + std::to_string(e.index));
                    break;
                case 0x03:
                    if (e.index >= m.globals.size()) invalid("unknown global " + std::to_string(e.index));
                    break;
                case 0x04: unsupported("exceptions (tags)");
                default: malformed("malformed export kind");
            }
            // The cast relies on ExternKind using the binary format's numbers 0 to 3; the switch
            // above has refused the others.
            e.kind = static_cast<ExternKind>(kind);
            if (!names.insert(e.name).second) invalid("duplicate export name");
            m.exports.push_back(std::move(e));
        }
    }

    void start_section(Reader& r) {
        uint32_t f = r.u32();
        if (f >= m.func_types.size()) invalid("unknown function " + std::to_string(f));
        const FuncType& t = m.types[m.func_types[f]];
        // The start function is run without arguments and has nobody to take a result.
        if (!t.params.empty() || !t.results.empty()) invalid("start function must have type [] -> []");
        m.start = f;
    }

    void elem_section(Reader& r) {
        uint32_t n = r.count();
        for (uint32_t i = 0; i < n; ++i) {
            ElemSegment s;
            uint32_t flags = r.u32();
            if (flags > 7) malformed("malformed elements segment kind");
            // Three independent bits describe the layout. Bit 0 separates active segments from the
            // rest; bit 1 means an explicit table for active ones and declarative for the others;
            // bit 2 means the entries are expressions. Flags 3 is a declarative list of function
            // indices, flags 5 a passive list of expressions.
            bool passive_or_decl = flags & 1;
            bool explicit_table = flags & 2;
            bool exprs = flags & 4;
            if (!passive_or_decl) {
                s.mode = SegmentMode::Active;
                if (explicit_table) s.table = r.u32();
                if (s.table >= m.tables.size()) invalid("unknown table " + std::to_string(s.table));
                s.offset = const_expr(r, ValType::I32);
            } else {
                s.mode = explicit_table ? SegmentMode::Declarative : SegmentMode::Passive;
            }
            // The two shortest layouts, flags 0 and 4, have no type byte and imply function
            // references, so nothing is read for them.
            if (passive_or_decl || explicit_table) {
                if (exprs) {
                    s.type = read_reftype(r);
                } else {
                    uint8_t kind = r.byte();
                    if (kind != 0x00) malformed("malformed element kind");
                    s.type = ValType::FuncRef;
                }
            } else {
                s.type = ValType::FuncRef;
            }
            uint32_t count = r.count();
            for (uint32_t k = 0; k < count; ++k) {
                if (exprs) {
                    s.inits.push_back(const_expr(r, s.type));
                } else {
                    uint32_t f = r.u32();
                    if (f >= m.func_types.size()) invalid("unknown function " + std::to_string(f));
                    declared_refs.insert(f);
                    // A plain function index is stored as the equivalent `ref.func` expression, so
                    // later code has one form of entry to deal with.
                    s.inits.push_back({ConstOp{0xD2, f}});
                }
            }
            // The table index was checked above for active segments, so the lookup is in range;
            // the other modes name no table.
            if (s.mode == SegmentMode::Active && m.tables[s.table].elem != s.type)
                invalid("type mismatch: element segment type");
            m.elems.push_back(std::move(s));
        }
    }

    void data_section(Reader& r) {
        uint32_t n = r.count();
        // Function bodies were checked against the announced count, so a different number here
        // would make their segment indices meaningless.
        if (has_data_count && n != data_count) malformed("data count and data section have inconsistent lengths");
        for (uint32_t i = 0; i < n; ++i) {
            DataSegment s;
            uint32_t flags = r.u32();
            if (flags > 2) malformed("malformed data segment kind");
            if (flags == 1) {
                s.mode = SegmentMode::Passive;
            } else {
                s.mode = SegmentMode::Active;
                if (flags == 2) s.memory = r.u32();
                // No module gets past the earlier sections with more than one memory, so an index
                // other than 0 can only belong to multi-memory. Index 0 without a memory goes on
                // to the next check and is an unknown memory.
                if (s.memory != 0 && s.memory >= m.memories.size()) unsupported("multi-memory");
                if (s.memory >= m.memories.size()) invalid("unknown memory " + std::to_string(s.memory));
                s.offset = const_expr(r, ValType::I32);
            }
            uint32_t len = r.u32();
            const uint8_t* b = r.bytes(len);
            s.own(b, len);
            m.datas.push_back(std::move(s));
        }
    }

    void code_section(Reader& r) {
        uint32_t n = r.count();
        // Bodies carry no type or index of their own; body i belongs to the i-th entry of the
        // function section, which needs equal counts.
        if (n != num_defined_funcs) malformed("function and code section have inconsistent lengths");
        has_code = true;
        m.funcs.resize(n);
        m.code_words.reserve(r.remaining());
        // The data count is passed by value and has to be known by now, which its place before the
        // code section ensures. One compiler handles all the bodies, so its buffers are reused.
        FuncCompiler fc(m, declared_refs, has_data_count, data_count);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t size = r.u32();
            const uint8_t* body = r.bytes(size);
            // The body gets a Reader limited to its declared size, so code that lacks its final
            // `end` fails there instead of running into the next body.
            Reader br(body, body + size);
            fc.compile(m.num_imported_funcs + i, br, m.funcs[i]);
        }
    }

    void decode(std::span<const uint8_t> bytes) {
        Reader r(bytes.data(), bytes.data() + bytes.size());
        // The length is tested first, so the comparison does not read past a shorter input.
        if (bytes.size() < 4 || std::memcmp(bytes.data(), "\0asm", 4) != 0) malformed("magic header not detected");
        r.bytes(4);
        if (r.remaining() < 4) malformed("unknown binary version");
        const uint8_t* v = r.bytes(4);
        // Components share the first four bytes with core modules and differ in the next four.
        // They are tested before the version so that the message says what the bytes are instead
        // of complaining about an unknown version.
        if (v[0] == 0x0D && v[2] == 0x01 && v[3] == 0x00)
            malformed("the bytes are a component, not a core module");
        if (std::memcmp(v, "\1\0\0\0", 4) != 0) malformed("unknown binary version");

        // Order of the known sections; data count (12) sits between import/.../element and code.
        static const int order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};  // id -> rank
        int last_rank = -1;
        while (!r.eof()) {
            uint8_t id = r.byte();
            uint32_t size = r.u32();
            const uint8_t* start = r.bytes(size);
            Reader s(start, start + size);
            if (id == 0) {
                // Custom sections skip the rank check and the check for leftover bytes, so they
                // can stand anywhere and repeat.
                s.name();  // custom section: name must be valid, contents ignored
                continue;
            }
            if (id == 13) unsupported("exceptions (tag section)");
            if (id > 12) malformed("malformed section id");
            int rank = order[id];
            // The comparison includes equality, so a repeated section is refused as well as one
            // out of order. By rank, the data count section (id 12) has 10, code (id 10) has 11
            // and data (id 11) has 12.
            if (rank <= last_rank) malformed("unexpected content after last section");
            last_rank = rank;
            switch (id) {
                case 1: type_section(s); break;
                case 2: import_section(s); break;
                case 3: function_section(s); break;
                case 4: table_section(s); break;
                case 5: memory_section(s); break;
                case 6: global_section(s); break;
                case 7: export_section(s); break;
                case 8: start_section(s); break;
                case 9: elem_section(s); break;
                case 10: code_section(s); break;
                case 11: data_section(s); break;
                case 12:
                    data_count = s.u32();
                    has_data_count = true;
                    break;
            }
            // A section has to use up exactly its declared size; reading too far is already
            // stopped by its own Reader.
            if (!s.eof()) malformed("section size mismatch");
        }
        // Catches a code section that is missing altogether, since `code_section` compares the
        // counts only when it runs. Functions without bodies would otherwise be left in the
        // module.
        if (num_defined_funcs != 0 && !has_code) malformed("function and code section have inconsistent lengths");
        // The same for a missing data section: the count was announced, perhaps used by function
        // bodies, and no segments came. A count of 0 needs no section.
        if (has_data_count && data_count != 0 && m.datas.size() != data_count)
            malformed("data count and data section have inconsistent lengths");
    }
};

}  // namespace

// Compiles a whole module or returns an error. The module is built in a shared object that is
// returned only on success; on failure it is released with whatever it holds so far. The engine is
// stored by address.
Result<std::shared_ptr<CompiledModule>> compile_module(Engine& engine, std::span<const uint8_t> bytes) {
    auto m = std::make_shared<CompiledModule>();
    m->engine = &engine;
    // Set before decoding, because the function compiler reads the fuel and epoch settings from
    // the module while it writes code.
    m->config = engine.config();
    try {
        ModuleDecoder d{engine, *m, {}, false, 0, 0, false};
        d.decode(bytes);
    } catch (const DecodeFailure& f) {
        return fail(f.message);
    } catch (const std::bad_alloc&) {
        return fail("out of memory while compiling the module");
    } catch (const std::length_error&) {
        return fail("out of memory while compiling the module");
    }
    // Done after the last function has been appended: the vector may move its storage while it
    // grows, and an address taken earlier would dangle.
    m->link_code(m->code_words.data());
    // One id per type, in the order of `types`, so a type index also finds its id.
    for (const FuncType& t : m->types) m->type_ids.push_back(engine.type_id(t));
    return m;
}

}  // namespace wasm::detail
