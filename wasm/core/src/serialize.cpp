// The serialised form of a compiled module.
//
//   "TVWASMC\0"  magic (8 bytes)
//   u32          format version
//   u32 + bytes  engine version string
//   u8           settings (bit 0 fuel, bit 1 epochs)
//   u64          the interpreter's operator words (`Interp::dispatch_fingerprint`): the code holds them, and
//                another build of the interpreter has other ones
//   u64          payload length
//   u64          checksum of the payload
//   payload      the compiled module's tables and code, then its machine code:
//                u8 sections, each: u8 guarded (code for memories with guard regions) | u64 identity (what the
//                code relies on, the tiering included: `machine_code_identity`) | u32 n | n functions: u32 index |
//                u32 code bytes | u32 relocations | u32 loop entries | u32 access sites | the code (every
//                relocated immediate zero) | relocations (u32 offset, u32 what) | loop entries (u32 position, u32
//                offset) | access sites (u32 offset, u32 stub offset)
//
// All integers little-endian. Loading refuses any difference in the header and any checksum mismatch,
// and reads the payload with bounds checks. Machine code whose identity differs from this build's, processor's,
// kind's or tiering's is left out (its functions are compiled again as they get hot); machine code that does not
// fit the module (an index, offset or relocation out of range) refuses the whole load. Only baseline code is kept.
#include <bit>
#include <algorithm>
#include <cstring>
#include <optional>

#include "internal.h"
#include "native.h"

namespace wasm {
namespace {

constexpr char magic[8] = {'T', 'V', 'W', 'A', 'S', 'M', 'C', '\0'};
constexpr uint32_t format_version = 4;

}  // namespace

uint64_t detail::serialized_checksum(const uint8_t* p, size_t n) {
    // 64-bit multiply-mix over 8-byte words in four independent lanes (so the multiplies overlap); catches
    // damage and truncation, not a cryptographic seal.
    uint64_t h[4] = {0x9E3779B97F4A7C15ull ^ n, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0x85EBCA77C2B2AE63ull};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * k, 8);
            h[k] ^= w * 0xBF58476D1CE4E5B9ull;
            h[k] = (h[k] << 27 | h[k] >> 37) * 0x94D049BB133111EBull;
        }
    }
    uint64_t r = h[0];
    for (int k = 1; k < 4; ++k) r = (r ^ (h[k] * 0xBF58476D1CE4E5B9ull)) * 0x94D049BB133111EBull;
    for (; i < n; ++i) {
        r ^= p[i];
        r *= 0x100000001B3ull;
    }
    r ^= r >> 31;
    r *= 0xD6E8FEB86659FD93ull;
    return r ^ (r >> 32);
}

namespace {

uint64_t checksum(const uint8_t* p, size_t n) { return detail::serialized_checksum(p, n); }

struct Writer {
    std::vector<uint8_t> out;
    void u8(uint8_t v) { out.push_back(v); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    void bytes(std::span<const uint8_t> b) {
        u32(static_cast<uint32_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    void types(const std::vector<ValType>& v) {
        u32(static_cast<uint32_t>(v.size()));
        for (ValType t : v) u8(static_cast<uint8_t>(t));
    }
    void functype(const FuncType& t) {
        types(t.params);
        types(t.results);
    }
    void limits(const Limits& l) {
        u64(l.min);
        u8(l.max ? 1 : 0);
        u64(l.max.value_or(0));
    }
    void expr(const detail::ConstExpr& e) {
        u32(static_cast<uint32_t>(e.size()));
        for (const auto& c : e) {
            u8(c.op);
            u64(c.imm);
        }
    }
};

struct LoadFailure {};

struct Loader {
    const uint8_t* p;
    const uint8_t* end;
    void need(size_t n) {
        if (static_cast<size_t>(end - p) < n) throw LoadFailure{};
    }
    uint8_t u8() {
        need(1);
        return *p++;
    }
    uint32_t u32() {
        need(4);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
        p += 4;
        return v;
    }
    uint64_t u64() {
        need(8);
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        p += 8;
        return v;
    }
    uint32_t count(size_t min_item) {
        uint32_t n = u32();
        if (min_item && static_cast<size_t>(end - p) / min_item < n) throw LoadFailure{};
        return n;
    }
    std::string str() {
        uint32_t n = count(1);
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    }
    std::span<const uint8_t> bytes() {
        uint32_t n = count(1);
        std::span<const uint8_t> b(p, n);
        p += n;
        return b;
    }
    ValType valtype() {
        uint8_t b = u8();
        switch (b) {
            case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x70: case 0x6F: return static_cast<ValType>(b);
            default: throw LoadFailure{};
        }
    }
    std::vector<ValType> types() {
        uint32_t n = count(1);
        std::vector<ValType> v;
        for (uint32_t i = 0; i < n; ++i) v.push_back(valtype());
        return v;
    }
    FuncType functype() {
        FuncType t;
        t.params = types();
        t.results = types();
        return t;
    }
    Limits limits() {
        Limits l;
        l.min = u64();
        bool has = u8();
        uint64_t m = u64();
        if (has) l.max = m;
        return l;
    }
    detail::ConstExpr expr() {
        uint32_t n = count(9);
        detail::ConstExpr e;
        for (uint32_t i = 0; i < n; ++i) {
            detail::ConstOp c;
            c.op = u8();
            c.imm = u64();
            e.push_back(c);
        }
        return e;
    }
};

void write_machine_code(Writer& w, const detail::CompiledModule& m, MachineCode which) {
    std::vector<const detail::NativeModule*> kinds;
    for (const auto* nm : {m.native.get(), m.native_guarded.get()})
        // Optimised code is never kept: a module whose functions are all optimised keeps none.
        if (nm && which != MachineCode::none && nm->tiering() != detail::Tiering::optimized &&
            detail::machine_code_identity(nm->guarded(), nm->tiering()) != 0)
            kinds.push_back(nm);
    w.u8(static_cast<uint8_t>(kinds.size()));
    detail::PortableCode f;
    for (const detail::NativeModule* nm : kinds) {
        std::vector<uint32_t> indices;
        if (which == MachineCode::all) {
            for (uint32_t i = 0; i < m.funcs.size(); ++i) indices.push_back(i);
        } else {
            indices = nm->functions_with_code();
        }
        w.u8(nm->guarded() ? 1 : 0);
        w.u64(detail::machine_code_identity(nm->guarded(), nm->tiering()));
        size_t count_at = w.out.size();
        w.u32(0);
        uint32_t n = 0;
        for (uint32_t i : indices) {
            if (!detail::compile_portable(m, i, *nm, f)) continue;  // it stays on the interpreter there too
            ++n;
            w.u32(f.index);
            w.u32(static_cast<uint32_t>(f.code.size()));
            w.u32(static_cast<uint32_t>(f.relocs.size()));
            w.u32(static_cast<uint32_t>(f.loops.size()));
            w.u32(static_cast<uint32_t>(f.sites.size()));
            w.out.insert(w.out.end(), f.code.begin(), f.code.end());
            for (const auto& r : f.relocs) {
                w.u32(r.at);
                w.u32(r.what);
            }
            for (const auto& pairs : {&f.loops, &f.sites})
                for (auto [a, b] : *pairs) {
                    w.u32(a);
                    w.u32(b);
                }
        }
        for (int k = 0; k < 4; ++k) w.out[count_at + k] = static_cast<uint8_t>(n >> (8 * k));
    }
}

// The machine code sections (see the top): each kind's functions, with whether they fit this build.
struct LoadedMachineCode {
    bool guarded;
    bool fits;
    std::vector<detail::PortableCode> funcs;
};

std::vector<LoadedMachineCode> read_machine_code(Loader& r, detail::Tiering tiering) {
    std::vector<LoadedMachineCode> out;
    uint8_t sections = r.u8();
    if (sections > 2) throw LoadFailure{};
    for (uint8_t k = 0; k < sections; ++k) {
        LoadedMachineCode s;
        uint8_t guarded = r.u8();
        if (guarded > 1) throw LoadFailure{};
        s.guarded = guarded;
        uint64_t identity = r.u64();
        s.fits = identity != 0 && identity == detail::machine_code_identity(s.guarded, tiering);
        uint32_t n = r.count(20);
        for (uint32_t i = 0; i < n; ++i) {
            detail::PortableCode f;
            f.index = r.u32();
            uint32_t bytes = r.u32(), relocs = r.u32(), loops = r.u32(), sites = r.u32();
            r.need(bytes);
            // A view of the bytes being loaded, which outlive the load (the code is copied when placed).
            f.code = std::span<const uint8_t>(r.p, bytes);
            r.p += bytes;
            // Eight bytes each, all of them within what is left (so skipping them cannot run past the end).
            if (static_cast<size_t>(r.end - r.p) / 8 < size_t{relocs} + loops + sites) throw LoadFailure{};
            if (s.fits) {
                f.relocs.resize(relocs);
                for (auto& x : f.relocs) x = {r.u32(), r.u32()};
                f.loops.resize(loops);
                for (auto& x : f.loops) x = {r.u32(), r.u32()};
                f.sites.resize(sites);
                for (auto& x : f.sites) x = {r.u32(), r.u32()};
                s.funcs.push_back(std::move(f));
            } else {
                r.p += (size_t{relocs} + loops + sites) * 8;
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

std::vector<uint8_t> Module::serialize(MachineCode which) const {
    const detail::CompiledModule& m = *impl_;
    Writer w;
    w.u32(static_cast<uint32_t>(m.types.size()));
    for (const auto& t : m.types) w.functype(t);
    w.u32(static_cast<uint32_t>(m.func_types.size()));
    for (uint32_t t : m.func_types) w.u32(t);
    w.u32(m.num_imported_funcs);
    w.u32(m.num_imported_tables);
    w.u32(m.num_imported_memories);
    w.u32(m.num_imported_globals);
    w.u32(static_cast<uint32_t>(m.tables.size()));
    for (const auto& t : m.tables) {
        w.u8(static_cast<uint8_t>(t.elem));
        w.limits(t.limits);
    }
    w.u32(static_cast<uint32_t>(m.memories.size()));
    for (const auto& t : m.memories) w.limits(t.limits);
    w.u32(static_cast<uint32_t>(m.globals.size()));
    for (const auto& g : m.globals) {
        w.u8(static_cast<uint8_t>(g.type));
        w.u8(g.mut);
    }
    w.u32(static_cast<uint32_t>(m.global_defs.size()));
    for (const auto& g : m.global_defs) {
        w.u8(static_cast<uint8_t>(g.type.type));
        w.u8(g.type.mut);
        w.expr(g.init);
    }
    w.u32(static_cast<uint32_t>(m.imports.size()));
    for (const auto& i : m.imports) {
        w.str(i.module);
        w.str(i.name);
        w.u8(static_cast<uint8_t>(i.kind));
        w.functype(i.func);
        w.u8(static_cast<uint8_t>(i.table.elem));
        w.limits(i.table.limits);
        w.limits(i.memory.limits);
        w.u8(static_cast<uint8_t>(i.global.type));
        w.u8(i.global.mut);
    }
    w.u32(static_cast<uint32_t>(m.exports.size()));
    for (const auto& e : m.exports) {
        w.str(e.name);
        w.u8(static_cast<uint8_t>(e.kind));
        w.u32(e.index);
    }
    w.u32(static_cast<uint32_t>(m.elems.size()));
    for (const auto& s : m.elems) {
        w.u8(static_cast<uint8_t>(s.mode));
        w.u32(s.table);
        w.expr(s.offset);
        w.u8(static_cast<uint8_t>(s.type));
        w.u32(static_cast<uint32_t>(s.inits.size()));
        for (const auto& e : s.inits) w.expr(e);
    }
    w.u32(static_cast<uint32_t>(m.datas.size()));
    for (const auto& s : m.datas) {
        w.u8(static_cast<uint8_t>(s.mode));
        w.u32(s.memory);
        w.expr(s.offset);
        w.bytes(s.bytes);
    }
    w.u8(m.start ? 1 : 0);
    w.u32(m.start.value_or(0));
    w.u32(static_cast<uint32_t>(m.funcs.size()));
    uint64_t total_words = 0;
    for (const auto& f : m.funcs) {
        w.u32(f.type_index);
        w.u32(f.num_params);
        w.u32(f.num_results);
        w.u32(f.num_locals);
        w.u32(f.max_height);
        w.u32(f.code_offset);
        w.u32(f.code_size);
        total_words = std::max<uint64_t>(total_words, uint64_t{f.code_offset} + f.code_size);
    }
    w.u64(total_words);
    // Padding so that the code words start 8-byte aligned from the start of the serialised bytes, which lets
    // a loader that owns those bytes run the code where it lies.
    size_t header_size = 8 + 4 + 4 + std::strlen(Engine::version()) + 1 + 8 + 8 + 8;
    size_t pad = (8 - (header_size + w.out.size() + 1) % 8) % 8;
    w.u8(static_cast<uint8_t>(pad));
    w.out.insert(w.out.end(), pad, 0);
    size_t at = w.out.size();
    w.out.resize(at + total_words * 4);
    const uint32_t* words = m.funcs.empty() ? nullptr : m.funcs[0].code - m.funcs[0].code_offset;
    if constexpr (std::endian::native == std::endian::little) {
        if (total_words) std::memcpy(w.out.data() + at, words, total_words * 4);
    } else {
        for (size_t i = 0; i < total_words; ++i)
            for (int k = 0; k < 4; ++k) w.out[at + i * 4 + k] = static_cast<uint8_t>(words[i] >> (8 * k));
    }
    write_machine_code(w, m, which);

    Writer h;
    h.out.insert(h.out.end(), magic, magic + 8);
    h.u32(format_version);
    h.str(Engine::version());
    h.u8(static_cast<uint8_t>((m.config.consume_fuel ? 1 : 0) | (m.config.epoch_interruption ? 2 : 0)));
    h.u64(detail::Interp::dispatch_fingerprint());
    h.u64(w.out.size());
    h.u64(checksum(w.out.data(), w.out.size()));
    h.out.insert(h.out.end(), w.out.begin(), w.out.end());
    return std::move(h.out);
}

namespace {

// Loads `bytes`; when `adopt` holds those same bytes, or `held` holds on to them, the module runs its code in
// place (taking the vector over, or keeping the holder).
Result<Module> load(Engine& engine, std::span<const uint8_t> bytes, std::vector<uint8_t>* adopt,
                    const std::shared_ptr<const void>* held, Integrity integrity) {
    const bool in_place = adopt != nullptr || held != nullptr;
    const Config& config_ = engine.config();
    auto version = [] { return std::string(Engine::version()); };
    Loader hl{bytes.data(), bytes.data() + bytes.size()};
    try {
        hl.need(8);
        if (std::memcmp(hl.p, magic, 8) != 0) return fail("not a serialised module (bad magic)");
        hl.p += 8;
        if (hl.u32() != format_version) return fail("serialised module has another format version");
        std::string ver = hl.str();
        if (ver != version())
            return fail("serialised module was made by engine \"" + ver + "\", this is \"" + version() + "\"");
        uint8_t settings = hl.u8();
        if (settings > 3 || ((settings & 1) != 0) != config_.consume_fuel ||
            ((settings & 2) != 0) != config_.epoch_interruption)
            return fail("serialised module was compiled with other settings (fuel or epoch interruption)");
        if (hl.u64() != detail::Interp::dispatch_fingerprint())
            return fail("serialised module was made by another build of the engine");
        uint64_t len = hl.u64();
        uint64_t sum = hl.u64();
        if (static_cast<uint64_t>(hl.end - hl.p) != len) return fail("serialised module is truncated or has extra bytes");
        if (integrity == Integrity::check && checksum(hl.p, len) != sum)
            return fail("serialised module is damaged (checksum mismatch)");
    } catch (const LoadFailure&) {
        return fail("serialised module is truncated");
    }

    auto mp = std::make_shared<detail::CompiledModule>();
    detail::CompiledModule& m = *mp;
    m.engine = &engine;
    m.config = config_;
    Loader r{hl.p, hl.end};
    std::optional<size_t> in_place_at;
    std::vector<LoadedMachineCode> machine_code;
    try {
        uint32_t n = r.count(8);
        for (uint32_t i = 0; i < n; ++i) m.types.push_back(r.functype());
        n = r.count(4);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t t = r.u32();
            if (t >= m.types.size()) throw LoadFailure{};
            m.func_types.push_back(t);
        }
        m.num_imported_funcs = r.u32();
        m.num_imported_tables = r.u32();
        m.num_imported_memories = r.u32();
        m.num_imported_globals = r.u32();
        n = r.count(18);
        for (uint32_t i = 0; i < n; ++i) {
            TableType t;
            t.elem = r.valtype();
            t.limits = r.limits();
            m.tables.push_back(t);
        }
        n = r.count(17);
        for (uint32_t i = 0; i < n; ++i) m.memories.push_back({r.limits()});
        n = r.count(2);
        for (uint32_t i = 0; i < n; ++i) {
            GlobalType g;
            g.type = r.valtype();
            g.mut = r.u8() != 0;
            m.globals.push_back(g);
        }
        n = r.count(6);
        for (uint32_t i = 0; i < n; ++i) {
            detail::GlobalDef g;
            g.type.type = r.valtype();
            g.type.mut = r.u8() != 0;
            g.init = r.expr();
            m.global_defs.push_back(std::move(g));
        }
        n = r.count(10);
        for (uint32_t i = 0; i < n; ++i) {
            ImportType imp;
            imp.module = r.str();
            imp.name = r.str();
            uint8_t k = r.u8();
            if (k > 3) throw LoadFailure{};
            imp.kind = static_cast<ExternKind>(k);
            imp.func = r.functype();
            uint8_t te = r.u8();
            imp.table.elem = static_cast<ValType>(te);
            imp.table.limits = r.limits();
            imp.memory.limits = r.limits();
            imp.global.type = static_cast<ValType>(r.u8());
            imp.global.mut = r.u8() != 0;
            m.imports.push_back(std::move(imp));
        }
        n = r.count(9);
        for (uint32_t i = 0; i < n; ++i) {
            ExportType e;
            e.name = r.str();
            uint8_t k = r.u8();
            if (k > 3) throw LoadFailure{};
            e.kind = static_cast<ExternKind>(k);
            e.index = r.u32();
            m.exports.push_back(std::move(e));
        }
        n = r.count(14);
        for (uint32_t i = 0; i < n; ++i) {
            detail::ElemSegment s;
            uint8_t mode = r.u8();
            if (mode > 2) throw LoadFailure{};
            s.mode = static_cast<detail::SegmentMode>(mode);
            s.table = r.u32();
            s.offset = r.expr();
            s.type = r.valtype();
            uint32_t k = r.count(4);
            s.inits.reserve(k);
            for (uint32_t j = 0; j < k; ++j) s.inits.push_back(r.expr());
            m.elems.push_back(std::move(s));
        }
        n = r.count(13);
        m.datas.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            detail::DataSegment s;
            uint8_t mode = r.u8();
            if (mode > 2) throw LoadFailure{};
            s.mode = static_cast<detail::SegmentMode>(mode);
            s.memory = r.u32();
            s.offset = r.expr();
            // Loaded in place, the segment stays in the adopted bytes; otherwise it is copied.
            std::span<const uint8_t> b = r.bytes();
            if (in_place)
                s.bytes = b;
            else
                s.own(b.data(), b.size());
            m.datas.push_back(std::move(s));
        }
        bool has_start = r.u8() != 0;
        uint32_t start = r.u32();
        if (has_start) m.start = start;
        n = r.count(28);
        m.funcs.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            auto& f = m.funcs[i];
            f.type_index = r.u32();
            f.num_params = r.u32();
            f.num_results = r.u32();
            f.num_locals = r.u32();
            f.max_height = r.u32();
            f.code_offset = r.u32();
            f.code_size = r.u32();
            if (f.type_index >= m.types.size()) throw LoadFailure{};
        }
        uint64_t total_words = r.u64();
        uint8_t pad = r.u8();
        if (pad >= 8) throw LoadFailure{};
        r.need(pad);
        r.p += pad;
        if (static_cast<uint64_t>(r.end - r.p) / 4 < total_words) throw LoadFailure{};
        // Every function's code lies inside the code block and ends there (a function's last word is its
        // final return, so a well-formed function is never empty), after the previous function's, as the
        // engine lays them out: the compiled tier finds the function that runs a word by its position.
        uint64_t previous_end = 0;
        for (const auto& f : m.funcs) {
            if (f.code_size == 0 || uint64_t{f.code_offset} + f.code_size > total_words) throw LoadFailure{};
            if (f.code_offset < previous_end) throw LoadFailure{};
            previous_end = uint64_t{f.code_offset} + f.code_size;
        }
        const uint8_t* code = r.p;
        r.p += total_words * 4;
        machine_code = read_machine_code(r, detail::tiering_of(config_));
        if (in_place && std::endian::native == std::endian::little &&
            reinterpret_cast<uintptr_t>(code) % alignof(uint32_t) == 0) {
            // Run the code where it lies: no copy, no per-function allocation.
            in_place_at = static_cast<size_t>(code - bytes.data());
        } else {
            m.code_words.resize(total_words);
            if constexpr (std::endian::native == std::endian::little) {
                if (total_words) std::memcpy(m.code_words.data(), code, total_words * 4);
            } else {
                for (size_t k = 0; k < total_words; ++k) {
                    uint32_t v = 0;
                    for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(code[k * 4 + b]) << (8 * b);
                    m.code_words[k] = v;
                }
            }
            m.link_code(m.code_words.data());
        }
        if (r.p != r.end) throw LoadFailure{};
        // Cross-checks that keep a consistent-looking payload from indexing out of its own tables.
        if (m.num_imported_funcs + m.funcs.size() != m.func_types.size() || m.num_imported_tables > m.tables.size() ||
            m.num_imported_memories > m.memories.size() || m.num_imported_globals > m.globals.size() ||
            m.num_imported_globals + m.global_defs.size() != m.globals.size() ||
            (m.start && *m.start >= m.func_types.size()))
            throw LoadFailure{};
    } catch (const LoadFailure&) {
        return fail("serialised module is malformed");
    } catch (const std::bad_alloc&) {
        return fail("serialised module is malformed");
    }
    for (const FuncType& t : m.types) m.type_ids.push_back(engine.type_id(t));
    // Machine code that fits this build, processor and kind of memory is placed as it is; any other is made
    // again from the loaded code as functions get hot.
    if (config_.native_code && detail::native_available() && detail::compile_native(m)) {
        for (const LoadedMachineCode& s : machine_code) {
            detail::NativeModule* nm = s.guarded ? m.native_guarded.get() : m.native.get();
            if (!s.fits || !nm) continue;
            if (!nm->adopt(m, s.funcs)) return fail("serialised module is malformed (its machine code does not fit it)");
        }
    }
    if (in_place) {
        // Taken over only once everything checked out, so a refused load leaves the caller's bytes alone (a
        // vector keeps its buffer when it is moved). The data segments point into them even when the code had
        // to be copied.
        m.adopted = held ? *held : std::make_shared<const std::vector<uint8_t>>(std::move(*adopt));
        if (in_place_at) m.link_code(reinterpret_cast<const uint32_t*>(bytes.data() + *in_place_at));
    }
    return Module(std::move(mp));
}

}  // namespace

Result<Module> Engine::deserialize(std::span<const uint8_t> bytes, Integrity integrity) {
    return load(*this, bytes, nullptr, nullptr, integrity);
}

Result<Module> Engine::deserialize(std::vector<uint8_t>&& bytes, Integrity integrity) {
    std::span<const uint8_t> view(bytes.data(), bytes.size());
    return load(*this, view, &bytes, nullptr, integrity);
}

Result<Module> Engine::deserialize(HeldBytes held, Integrity integrity) {
    if (!held.holder) return fail("serialised module bytes without a holder");
    return load(*this, held.bytes, nullptr, &held.holder, integrity);
}

}  // namespace wasm
