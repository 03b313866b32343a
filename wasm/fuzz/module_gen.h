// Makes a valid WebAssembly module from fuzz input: a few functions of random types whose bodies are random
// but type-correct instruction sequences (numbers of all four types, locals, globals, memory accesses near and
// beyond the end, growth, blocks, loops, ifs, branches of every kind, direct, indirect and host calls,
// returns, traps, and dead code after unconditional branches). Every function is exported as "f<N>", the
// memory as "mem" and the globals as "g<N>"; "env" "host" (i32) -> i32 is imported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wasm_fuzz {

enum VT : uint8_t { I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C };

class Input {
public:
    Input(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool empty() const { return i_ >= n_; }
    uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
    uint32_t below(uint32_t n) { return n ? byte() % n : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 8) | byte();
        return v;
    }
    uint64_t u64() { return (uint64_t{u32()} << 32) | u32(); }

private:
    const uint8_t* p_;
    size_t n_;
    size_t i_ = 0;
};

class ModuleGen {
public:
    // `pressure`: every function also declares a dozen more locals, so that more values are live at once than
    // machine code has registers for (calls and loops then keep them in memory and bring them back).
    // `tables`: the functions also change the table (`table.set`, `table.grow`, `table.fill`, `table.copy`)
    // between the calls made through it, whose index may then lie past its end.
    // `dispatch`: the shapes of a compiled interpreter's dispatch, mixed in: a `br_table` whose selector is a
    // value less a small constant, and loads from a constant plus a shifted index, the index a loaded byte, a
    // masked value or a local that holds one (or anything else).
    explicit ModuleGen(Input& in, bool pressure = false, bool tables = false, bool dispatch = false)
        : in_(in), pressure_(pressure), tables_(tables), dispatch_(dispatch) {}

    std::vector<uint8_t> make() {
        uint32_t nfuncs = 1 + in_.below(4);
        declared_ = std::min<uint32_t>(nfuncs + 1, 3);
        for (uint32_t i = 0; i < nfuncs; ++i) {
            Sig s;
            uint32_t np = in_.below(4), nr = in_.below(3);
            for (uint32_t k = 0; k < np; ++k) s.params.push_back(any_type());
            for (uint32_t k = 0; k < nr; ++k) s.results.push_back(any_type());
            sigs_.push_back(s);
        }
        globals_ = {I32, I64, F64};
        std::vector<std::vector<uint8_t>> bodies;
        for (uint32_t i = 0; i < nfuncs; ++i) bodies.push_back(body(i));

        std::vector<uint8_t> m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
        // types: 0 = the host's, then one per function
        std::vector<uint8_t> sec;
        leb(sec, nfuncs + 1);
        sec.insert(sec.end(), {0x60, 0x01, I32, 0x01, I32});
        for (const Sig& s : sigs_) {
            sec.push_back(0x60);
            vec_types(sec, s.params);
            vec_types(sec, s.results);
        }
        section(m, 1, sec);
        sec.clear();
        leb(sec, 1);
        str(sec, "env");
        str(sec, "host");
        sec.push_back(0x00);
        leb(sec, 0);
        section(m, 2, sec);
        sec.clear();
        leb(sec, nfuncs);
        for (uint32_t i = 0; i < nfuncs; ++i) leb(sec, i + 1);
        section(m, 3, sec);
        sec.clear();
        sec.insert(sec.end(), {0x01, 0x70, 0x00, 0x04});  // table: 4 funcrefs
        section(m, 4, sec);
        sec.clear();
        sec.insert(sec.end(), {0x01, 0x01, 0x01, 0x02});  // memory: 1 page, at most 2
        section(m, 5, sec);
        sec.clear();
        leb(sec, static_cast<uint32_t>(globals_.size()));
        for (VT t : globals_) {
            sec.push_back(t);
            sec.push_back(0x01);
            const_of(sec, t);
            sec.push_back(0x0B);
        }
        section(m, 6, sec);
        sec.clear();
        leb(sec, nfuncs + 1 + static_cast<uint32_t>(globals_.size()));
        for (uint32_t i = 0; i < nfuncs; ++i) {
            str(sec, "f" + std::to_string(i));
            sec.push_back(0x00);
            leb(sec, i + 1);
        }
        str(sec, "mem");
        sec.push_back(0x02);
        leb(sec, 0);
        for (uint32_t i = 0; i < globals_.size(); ++i) {
            str(sec, "g" + std::to_string(i));
            sec.push_back(0x03);
            leb(sec, i);
        }
        section(m, 7, sec);
        sec.clear();
        // elements: table[0..n) = the functions (index 0 is the host import), the rest null
        uint32_t n = declared_;
        sec.insert(sec.end(), {0x01, 0x00, 0x41, 0x00, 0x0B});
        leb(sec, n);
        for (uint32_t i = 0; i < n; ++i) leb(sec, i);
        section(m, 9, sec);
        sec.clear();
        leb(sec, nfuncs);
        for (auto& b : bodies) {
            leb(sec, static_cast<uint32_t>(b.size()));
            sec.insert(sec.end(), b.begin(), b.end());
        }
        section(m, 10, sec);
        return m;
    }

private:
    struct Sig {
        std::vector<VT> params, results;
    };
    struct Ctl {
        uint8_t kind;  // 0 function, 2 block, 3 loop, 4 if
        std::vector<VT> results;
        size_t height;
        bool dead = false;
    };

    Input& in_;
    bool pressure_ = false;
    bool tables_ = false;
    bool dispatch_ = false;
    uint32_t declared_ = 1;  // the functions the element segment names (so `ref.func` may name them)
    std::vector<Sig> sigs_;
    std::vector<VT> globals_;
    // the function being made
    std::vector<uint8_t> c_;
    std::vector<VT> locals_;
    std::vector<VT> stack_;
    std::vector<Ctl> ctl_;
    uint32_t self_ = 0;

    VT any_type() {
        static const VT ts[] = {I32, I64, F32, F64, I32, I64};
        return ts[in_.below(6)];
    }
    static void leb(std::vector<uint8_t>& o, uint32_t v) {
        do {
            uint8_t b = v & 0x7F;
            v >>= 7;
            o.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
        } while (v);
    }
    static void sleb(std::vector<uint8_t>& o, int64_t v) {
        bool more = true;
        while (more) {
            uint8_t b = v & 0x7F;
            v >>= 7;
            more = !((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40)));
            o.push_back(static_cast<uint8_t>(b | (more ? 0x80 : 0)));
        }
    }
    static void str(std::vector<uint8_t>& o, const std::string& s) {
        leb(o, static_cast<uint32_t>(s.size()));
        o.insert(o.end(), s.begin(), s.end());
    }
    static void vec_types(std::vector<uint8_t>& o, const std::vector<VT>& ts) {
        leb(o, static_cast<uint32_t>(ts.size()));
        for (VT t : ts) o.push_back(t);
    }
    static void section(std::vector<uint8_t>& m, uint8_t id, const std::vector<uint8_t>& body) {
        m.push_back(id);
        leb(m, static_cast<uint32_t>(body.size()));
        m.insert(m.end(), body.begin(), body.end());
    }
    // Interesting numbers: small, edges of the type, and random.
    uint64_t number() {
        static const uint64_t edges[] = {0, 1, 2, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFFFFFFFFFF,
                                         0x8000000000000000, 31, 32, 63, 64, 65535, 65536, 65528, 10};
        uint32_t k = in_.below(4);
        if (k == 0) return edges[in_.below(16)];
        if (k == 1) return in_.below(16);
        return in_.u64();
    }
    void const_of(std::vector<uint8_t>& o, VT t) {
        uint64_t v = number();
        switch (t) {
            case I32:
                o.push_back(0x41);
                sleb(o, static_cast<int32_t>(static_cast<uint32_t>(v)));
                break;
            case I64:
                o.push_back(0x42);
                sleb(o, static_cast<int64_t>(v));
                break;
            case F32: {
                o.push_back(0x43);
                uint32_t b = in_.below(3) ? static_cast<uint32_t>(v) : 0x3F800000u * in_.below(2);
                for (int k = 0; k < 4; ++k) o.push_back(static_cast<uint8_t>(b >> (8 * k)));
                break;
            }
            case F64: {
                o.push_back(0x44);
                for (int k = 0; k < 8; ++k) o.push_back(static_cast<uint8_t>(v >> (8 * k)));
                break;
            }
        }
    }
    void op(uint8_t b) { c_.push_back(b); }
    void push(VT t) { stack_.push_back(t); }
    size_t floor() const { return ctl_.back().height; }
    bool top_is(VT t, size_t depth = 0) const {
        return stack_.size() >= floor() + depth + 1 && stack_[stack_.size() - 1 - depth] == t;
    }
    // Puts a value of type t on the stack: a constant, a local or a global.
    void produce(VT t) {
        uint32_t k = in_.below(4);
        if (k == 1) {
            for (uint32_t i = 0; i < locals_.size(); ++i) {
                uint32_t x = (i + in_.byte()) % static_cast<uint32_t>(locals_.size());
                if (locals_[x] == t) {
                    op(0x20);
                    leb(c_, x);
                    push(t);
                    return;
                }
            }
        }
        if (k == 2) {
            for (uint32_t g = 0; g < globals_.size(); ++g) {
                if (globals_[g] == t) {
                    op(0x23);
                    leb(c_, g);
                    push(t);
                    return;
                }
            }
        }
        const_of(c_, t);
        push(t);
    }
    void need(VT t) {
        if (!top_is(t)) produce(t);
    }
    void need2(VT t) {
        if (!(top_is(t) && top_is(t, 1))) {
            produce(t);
            produce(t);
        }
    }
    void pop_n(size_t n) { stack_.resize(stack_.size() - n); }
    // Makes the values above the frame's floor exactly `want` (drops the rest, then pushes what is missing).
    void shape(const std::vector<VT>& want) {
        while (stack_.size() > floor()) {
            size_t have = stack_.size() - floor();
            if (have <= want.size()) {
                bool ok = true;
                for (size_t i = 0; i < have; ++i) ok = ok && stack_[floor() + i] == want[i];
                if (ok) break;
            }
            op(0x1A);
            stack_.pop_back();
        }
        for (size_t i = stack_.size() - floor(); i < want.size(); ++i) produce(want[i]);
    }
    // The types a branch to label `d` carries.
    const std::vector<VT>& label(uint32_t d) const {
        static const std::vector<VT> none;
        const Ctl& c = ctl_[ctl_.size() - 1 - d];
        return c.kind == 3 ? none : c.results;
    }
    // Puts the label's values on top (extra values below are allowed for a branch).
    void branch_values(const std::vector<VT>& ts) {
        bool ok = stack_.size() >= floor() + ts.size();
        for (size_t i = 0; ok && i < ts.size(); ++i) ok = stack_[stack_.size() - ts.size() + i] == ts[i];
        if (!ok)
            for (VT t : ts) produce(t);
    }
    void go_dead() {
        stack_.resize(floor());
        ctl_.back().dead = true;
    }
    // Before leaving a frame: what code after an unconditional branch pushed is dropped (the rest of the
    // frame's stack is polymorphic); otherwise the frame's results are put in place.
    void settle() {
        Ctl& c = ctl_.back();
        if (c.dead) {
            while (stack_.size() > floor()) {
                op(0x1A);
                stack_.pop_back();
            }
        } else {
            shape(c.results);
        }
    }
    void begin_else() {
        settle();
        Ctl& c = ctl_.back();
        op(0x05);
        stack_.resize(c.height);
        c.dead = false;
        c.kind = 5;
    }
    void end_block() {
        if (ctl_.back().kind == 4 && !ctl_.back().results.empty()) begin_else();  // an if with a result needs an else
        settle();
        Ctl c = ctl_.back();
        op(0x0B);
        ctl_.pop_back();
        stack_.resize(c.height);
        for (VT t : c.results) push(t);
    }

    void load_store() {
        static const struct {
            uint8_t op;
            VT t;
            bool store;
            uint8_t align;
        } ms[] = {{0x28, I32, false, 2}, {0x29, I64, false, 3}, {0x2A, F32, false, 2}, {0x2B, F64, false, 3},
                  {0x2C, I32, false, 0}, {0x2D, I32, false, 0}, {0x2E, I32, false, 1}, {0x2F, I32, false, 1},
                  {0x30, I64, false, 0}, {0x31, I64, false, 0}, {0x32, I64, false, 1}, {0x33, I64, false, 1},
                  {0x34, I64, false, 2}, {0x35, I64, false, 2}, {0x36, I32, true, 2},  {0x37, I64, true, 3},
                  {0x38, F32, true, 2},  {0x39, F64, true, 3},  {0x3A, I32, true, 0},  {0x3B, I32, true, 1},
                  {0x3C, I64, true, 0},  {0x3D, I64, true, 1},  {0x3E, I64, true, 2}};
        const auto& x = ms[in_.below(23)];
        if (x.store) {
            if (!(top_is(x.t) && top_is(I32, 1))) {
                address();
                produce(x.t);
            }
            pop_n(2);
        } else {
            if (!top_is(I32)) address();
            pop_n(1);
        }
        op(x.op);
        leb(c_, x.align);
        // Mostly in bounds; now and then at or past the end, or with an offset that overflows 32 bits.
        static const uint32_t offsets[] = {0, 0, 4, 8, 16, 1, 0, 65532, 65535, 0xFFFFFFF0u};
        leb(c_, offsets[in_.below(8) + (in_.below(8) == 0 ? 2 : 0)]);
        if (!x.store) push(x.t);
    }
    // An i32 index as dispatch code makes one (one value pushed): a loaded byte (kept in a local or not), a
    // local, a masked value, or any value.
    void index_value() {
        int32_t local = -1;
        for (uint32_t i = 0; i < locals_.size() && local < 0; ++i) {
            uint32_t x = (i + in_.byte()) % static_cast<uint32_t>(locals_.size());
            if (locals_[x] == I32) local = static_cast<int32_t>(x);
        }
        uint32_t k = in_.below(5);
        if (k <= 1) {
            address();
            op(0x2D);  // i32.load8_u
            leb(c_, 0);
            leb(c_, in_.below(4) ? 0 : 65535);
            if (k == 1 && local >= 0) {
                op(0x22);  // local.tee
                leb(c_, static_cast<uint32_t>(local));
            }
        } else if (k == 2 && local >= 0) {
            op(0x20);
            leb(c_, static_cast<uint32_t>(local));
            push(I32);
        } else if (k == 3) {
            static const int32_t masks[] = {7, 255, 1023, 0x3FFFFFFF};
            produce(I32);
            op(0x41);
            sleb(c_, masks[in_.below(4)]);
            op(0x71);  // i32.and
        } else {
            produce(I32);
        }
    }
    // br_table over labels of one arity and type; its selector an index less a small constant, or any value.
    void br_table(bool less_a_constant) {
        uint32_t d0 = in_.below(static_cast<uint32_t>(ctl_.size()));
        std::vector<uint32_t> ds;
        for (uint32_t d = 0; d < ctl_.size(); ++d)
            if (label(d) == label(d0) && in_.below(2)) ds.push_back(d);
        branch_values(label(d0));
        if (less_a_constant) {
            index_value();
            op(0x41);
            sleb(c_, -static_cast<int32_t>(1 + in_.below(300)));
            op(0x6A);  // i32.add
        } else {
            produce(I32);
        }
        op(0x0E);
        leb(c_, static_cast<uint32_t>(ds.size()));
        for (uint32_t d : ds) leb(c_, d);
        leb(c_, d0);
        go_dead();
    }
    void dispatch_shape(uint32_t k) {
        if (k == 0) return br_table(true);
        // a load from c + (index << s)
        static const uint8_t loads[] = {0x28, 0x29, 0x2C, 0x2D, 0x2E, 0x2F, 0x31, 0x35};
        static const VT types[] = {I32, I64, I32, I32, I32, I32, I64, I64};
        static const int32_t bases[] = {0, 8, 256, 64512, 65532, 65536, 0x7FFFFF00, -1024, -4, -16};
        uint32_t which = in_.below(8);
        index_value();
        op(0x41);
        sleb(c_, static_cast<int32_t>(1 + in_.below(3)));
        op(0x74);  // i32.shl
        op(0x41);
        sleb(c_, in_.below(2) ? static_cast<int32_t>(in_.below(64) * 8) : bases[in_.below(10)]);
        op(0x6A);  // i32.add
        stack_.pop_back();
        op(loads[which]);
        leb(c_, 0);
        static const uint32_t offsets[] = {0, 0, 4, 16, 65535, 0x7FFFFFF0u};
        leb(c_, offsets[in_.below(6)]);
        push(types[which]);
    }
    void address() {
        op(0x41);
        static const int32_t edges[] = {65528, 65532, 65535, 65536, -1, 131064, 131068};
        sleb(c_, in_.below(8) ? static_cast<int32_t>(in_.below(64) * 8 + in_.below(4)) : edges[in_.below(7)]);
        push(I32);
    }

    void numeric() {
        // (opcode, operand type, operand count, result type)
        static const struct {
            uint16_t op;
            VT a;
            uint8_t n;
            VT r;
        } ops[] = {
            {0x45, I32, 1, I32}, {0x46, I32, 2, I32}, {0x48, I32, 2, I32}, {0x49, I32, 2, I32}, {0x4A, I32, 2, I32},
            {0x4D, I32, 2, I32}, {0x4E, I32, 2, I32}, {0x50, I64, 1, I32}, {0x51, I64, 2, I32}, {0x52, I64, 2, I32},
            {0x53, I64, 2, I32}, {0x56, I64, 2, I32}, {0x59, I64, 2, I32}, {0x5B, F32, 2, I32}, {0x5D, F32, 2, I32},
            {0x60, F32, 2, I32}, {0x61, F64, 2, I32}, {0x62, F64, 2, I32}, {0x63, F64, 2, I32}, {0x66, F64, 2, I32},
            {0x67, I32, 1, I32}, {0x68, I32, 1, I32}, {0x69, I32, 1, I32}, {0x6A, I32, 2, I32}, {0x6B, I32, 2, I32},
            {0x6C, I32, 2, I32}, {0x6D, I32, 2, I32}, {0x6E, I32, 2, I32}, {0x6F, I32, 2, I32}, {0x70, I32, 2, I32},
            {0x71, I32, 2, I32}, {0x72, I32, 2, I32}, {0x73, I32, 2, I32}, {0x74, I32, 2, I32}, {0x75, I32, 2, I32},
            {0x76, I32, 2, I32}, {0x77, I32, 2, I32}, {0x78, I32, 2, I32}, {0x79, I64, 1, I64}, {0x7A, I64, 1, I64},
            {0x7B, I64, 1, I64}, {0x7C, I64, 2, I64}, {0x7D, I64, 2, I64}, {0x7E, I64, 2, I64}, {0x7F, I64, 2, I64},
            {0x80, I64, 2, I64}, {0x81, I64, 2, I64}, {0x82, I64, 2, I64}, {0x83, I64, 2, I64}, {0x84, I64, 2, I64},
            {0x85, I64, 2, I64}, {0x86, I64, 2, I64}, {0x87, I64, 2, I64}, {0x88, I64, 2, I64}, {0x89, I64, 2, I64},
            {0x8A, I64, 2, I64}, {0x8B, F32, 1, F32}, {0x8C, F32, 1, F32}, {0x8D, F32, 1, F32}, {0x90, F32, 1, F32},
            {0x91, F32, 1, F32}, {0x92, F32, 2, F32}, {0x93, F32, 2, F32}, {0x94, F32, 2, F32}, {0x95, F32, 2, F32},
            {0x96, F32, 2, F32}, {0x97, F32, 2, F32}, {0x98, F32, 2, F32}, {0x99, F64, 1, F64}, {0x9A, F64, 1, F64},
            {0x9C, F64, 1, F64}, {0x9F, F64, 1, F64}, {0xA0, F64, 2, F64}, {0xA1, F64, 2, F64}, {0xA2, F64, 2, F64},
            {0xA3, F64, 2, F64}, {0xA4, F64, 2, F64}, {0xA5, F64, 2, F64}, {0xA6, F64, 2, F64}, {0xA7, I64, 1, I32},
            {0xA8, F32, 1, I32}, {0xA9, F32, 1, I32}, {0xAA, F64, 1, I32}, {0xAB, F64, 1, I32}, {0xAC, I32, 1, I64},
            {0xAD, I32, 1, I64}, {0xAE, F32, 1, I64}, {0xB1, F64, 1, I64}, {0xB2, I32, 1, F32}, {0xB3, I32, 1, F32},
            {0xB4, I64, 1, F32}, {0xB5, I64, 1, F32}, {0xB6, F64, 1, F32}, {0xB7, I32, 1, F64}, {0xB8, I32, 1, F64},
            {0xB9, I64, 1, F64}, {0xBA, I64, 1, F64}, {0xBB, F32, 1, F64}, {0xBC, F32, 1, I32}, {0xBD, F64, 1, I64},
            {0xBE, I32, 1, F32}, {0xBF, I64, 1, F64}, {0xC0, I32, 1, I32}, {0xC1, I32, 1, I32}, {0xC2, I64, 1, I64},
            {0xC4, I64, 1, I64}, {0xFC00, F32, 1, I32}, {0xFC03, F64, 1, I32}, {0xFC04, F32, 1, I64},
            {0xFC07, F64, 1, I64},
        };
        const auto& x = ops[in_.below(sizeof ops / sizeof ops[0])];
        if (x.n == 1)
            need(x.a);
        else
            need2(x.a);
        pop_n(x.n);
        if (x.op > 0xFF) {
            op(0xFC);
            leb(c_, x.op & 0xFF);
        } else {
            op(static_cast<uint8_t>(x.op));
        }
        push(x.r);
    }

    void call(uint32_t f, bool tail) {
        const Sig& s = sigs_[f];
        for (VT t : s.params) produce(t);
        pop_n(s.params.size());
        op(tail ? 0x12 : 0x10);
        leb(c_, f + 1);
        if (tail) {
            go_dead();
        } else {
            for (VT t : s.results) push(t);
        }
    }

    // A function the element segment names, or null.
    void any_ref() {
        uint32_t f = in_.below(declared_ + 1);
        if (f == declared_) {
            op(0xD0);
            op(0x70);
        } else {
            op(0xD2);
            leb(c_, f);
        }
    }
    void i32_const(uint32_t v) {
        op(0x41);
        sleb(c_, v);
    }
    // Changes some of the table's elements or its size (each may trap when it reaches past the end).
    void change_table(uint32_t k) {
        switch (k) {
            case 0:  // table.set
                i32_const(in_.below(9));
                any_ref();
                op(0x26);
                leb(c_, 0);
                return;
            case 1:  // table.grow, its result dropped
                any_ref();
                i32_const(in_.below(3));
                op(0xFC);
                leb(c_, 15);
                leb(c_, 0);
                op(0x1A);
                return;
            case 2:  // table.fill
                i32_const(in_.below(9));
                any_ref();
                i32_const(in_.below(4));
                op(0xFC);
                leb(c_, 17);
                leb(c_, 0);
                return;
            default:  // table.copy within the table
                i32_const(in_.below(9));
                i32_const(in_.below(9));
                i32_const(in_.below(4));
                op(0xFC);
                leb(c_, 14);
                leb(c_, 0);
                leb(c_, 0);
                return;
        }
    }

    void instruction() {
        uint32_t k = in_.below(tables_ ? 44 : dispatch_ ? 43 : 40);
        if (k >= 40) return tables_ ? change_table(k - 40) : dispatch_shape(k - 40);
        if (k < 8) return numeric();
        if (k < 12) return load_store();
        switch (k) {
            case 12: produce(any_type()); return;
            case 13:
            case 14: {  // local.set / local.tee of whatever local matches the top
                if (stack_.size() <= floor()) return produce(any_type());
                for (uint32_t x = 0; x < locals_.size(); ++x) {
                    if (locals_[x] == stack_.back()) {
                        op(k == 13 ? 0x21 : 0x22);
                        leb(c_, x);
                        if (k == 13) stack_.pop_back();
                        return;
                    }
                }
                return;
            }
            case 15: {  // global.set
                uint32_t g = in_.below(static_cast<uint32_t>(globals_.size()));
                need(globals_[g]);
                op(0x24);
                leb(c_, g);
                stack_.pop_back();
                return;
            }
            case 16:
                if (stack_.size() > floor()) {
                    op(0x1A);
                    stack_.pop_back();
                }
                return;
            case 17: {  // select
                VT t = any_type();
                need2(t);
                produce(I32);
                op(0x1B);
                pop_n(2);
                return;
            }
            case 18:
            case 19:
            case 20: {  // block, loop, if
                if (ctl_.size() > 8) return;
                uint8_t kind = static_cast<uint8_t>(k == 18 ? 2 : k == 19 ? 3 : 4);
                if (kind == 4) {
                    need(I32);
                    stack_.pop_back();
                }
                Ctl c{kind, {}, stack_.size()};
                if (in_.below(2)) c.results.push_back(any_type());
                op(kind);
                if (c.results.empty())
                    op(0x40);
                else
                    op(c.results[0]);
                ctl_.push_back(c);
                return;
            }
            case 21:
            case 22:  // end of the innermost block (an if gets an else first sometimes)
                if (ctl_.size() <= 1) return;
                if (ctl_.back().kind == 4 && in_.below(2))
                    begin_else();
                else
                    end_block();
                return;
            case 23:
            case 24: {  // br, br_if
                uint32_t d = in_.below(static_cast<uint32_t>(ctl_.size()));
                branch_values(label(d));
                if (k == 24) produce(I32);
                op(k == 23 ? 0x0C : 0x0D);
                leb(c_, d);
                if (k == 23) {
                    go_dead();
                } else {
                    stack_.pop_back();
                }
                return;
            }
            case 25: br_table(false); return;
            case 26: {  // return
                branch_values(sigs_[self_].results);
                op(0x0F);
                go_dead();
                return;
            }
            case 27:
            case 28: call(in_.below(static_cast<uint32_t>(sigs_.size())), false); return;
            case 29: {  // call_indirect through the table (may miss, be null or have another type)
                uint32_t f = in_.below(static_cast<uint32_t>(sigs_.size()));
                const Sig& s = sigs_[f];
                for (VT t : s.params) produce(t);
                op(0x41);
                sleb(c_, in_.below(tables_ ? 9 : 5));
                op(0x11);
                leb(c_, f + 1);
                leb(c_, 0);
                pop_n(s.params.size());
                for (VT t : s.results) push(t);
                return;
            }
            case 30: {  // the host function
                need(I32);
                op(0x10);
                leb(c_, 0);
                return;
            }
            case 31:
                op(0x3F);
                leb(c_, 0);
                push(I32);
                return;
            case 32:
                need(I32);
                op(0x40);
                leb(c_, 0);
                return;
            case 33:
                if (in_.below(4) == 0) {
                    op(0x00);
                    go_dead();
                }
                return;
            case 34: {  // a tail call, to a function with this one's results
                if (in_.below(3)) return;
                uint32_t f = in_.below(static_cast<uint32_t>(sigs_.size()));
                call(sigs_[f].results == sigs_[self_].results ? f : self_, true);
                return;
            }
            case 35: {  // a counted loop: the shapes the compilers fuse
                if (ctl_.size() > 8) return;
                uint32_t x = 0;
                bool found = false;
                for (; x < locals_.size(); ++x)
                    if (locals_[x] == I32) {
                        found = true;
                        break;
                    }
                if (!found) return;
                op(0x03);
                op(0x40);
                op(0x20);
                leb(c_, x);
                op(0x41);
                sleb(c_, 1 + static_cast<int32_t>(in_.below(3)));
                op(0x6A);
                op(0x22);
                leb(c_, x);
                op(0x41);
                sleb(c_, static_cast<int32_t>(in_.below(40)));
                op(in_.below(2) ? 0x48 : 0x49);
                op(0x0D);
                leb(c_, 0);
                op(0x0B);
                return;
            }
            default: return numeric();
        }
    }

    std::vector<uint8_t> body(uint32_t f) {
        self_ = f;
        c_.clear();
        stack_.clear();
        ctl_.clear();
        const Sig& s = sigs_[f];
        locals_ = s.params;
        uint32_t extra = in_.below(5) + (pressure_ ? 12 : 0);
        std::vector<VT> decl;
        for (uint32_t i = 0; i < extra; ++i) decl.push_back(any_type());
        leb(c_, extra);
        for (VT t : decl) {
            leb(c_, 1);
            c_.push_back(t);
            locals_.push_back(t);
        }
        ctl_.push_back(Ctl{0, s.results, 0});
        uint32_t steps = 8 + in_.below(120);
        for (uint32_t i = 0; i < steps && !in_.empty(); ++i) {
            instruction();
            if (ctl_.back().dead && in_.below(3) == 0 && ctl_.size() > 1) end_block();
        }
        while (ctl_.size() > 1) end_block();
        settle();
        op(0x0B);
        return c_;
    }
};

}  // namespace wasm_fuzz
