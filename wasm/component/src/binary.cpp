/*
 * Decodes a component binary into a ComponentAst and validates it in the same pass.
 * Decoder::component reads the sections in file order and keeps a Scope whose vectors are the
 * index spaces; a definition is checked against what earlier ones pushed and then appends its own
 * entry, so an index can only reach something already decoded. Nested components and type
 * declarations get a Scope of their own with a parent pointer, which outer aliases follow. Types
 * are shared immutable nodes: check_extern compares them, Rename rebuilds them around other
 * resources, and NameContext recognises them by address, so copying or sharing a node changes what
 * validates. The walks over types draw on one step counter, which decode_component resets.
 */
#include "wasm/component/binary.h"

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "names.h"
#include "platform/utf8.h"
#include "wasm/component/canonical.h"
#include "wasm/core/module.h"

namespace wasm::component {

namespace {

constexpr uint32_t kMaxNesting = 64;     // nested components and type declarators
// Compared with ValType::depth after a composite type is built: 100 levels pass, 101 are refused.
constexpr uint32_t kMaxTypeDepth = 100;  // nesting of one value type
// The test against this limit is `>=`, so a type of exactly 268,435,456 bytes is already refused.
// It is made on the 64-bit size from elem_size64, because a 32-bit size could wrap round and look
// small.
constexpr uint64_t kMaxElemSize = 1u << 28;

// A cursor over bytes it does not own, so the input must outlive it. Each read tests for the end
// first and returns an error instead of running past it. `base` only affects offset(): a section
// body that starts at byte 10 reports 12 after two bytes have been read, which keeps positions
// relative to the enclosing input.
class Reader {
  public:
    Reader(std::span<const uint8_t> b, size_t base = 0) : b_(b), base_(base) {}
    bool eof() const { return pos_ >= b_.size(); }
    size_t remaining() const { return b_.size() - pos_; }
    size_t offset() const { return base_ + pos_; }

    Result<uint8_t> u8() {
        if (eof()) return fail("unexpected end of input");
        return b_[pos_++];
    }
    Result<uint8_t> peek() const {
        if (eof()) return fail("unexpected end of input");
        return b_[pos_];
    }
    // Reads an unsigned LEB128 number, seven bits per byte with the lowest group first. The bytes
    // E5 8E 26 give 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. Five bytes can carry 35 bits, so
    // the sum is kept in 64 bits and compared with the 32-bit maximum only when the last byte has
    // been seen.
    Result<uint32_t> u32() {
        uint64_t result = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            auto b = u8();
            if (!b) return std::unexpected(b.error());
            result |= static_cast<uint64_t>(*b & 0x7F) << shift;
            if (!(*b & 0x80)) {
                if (result > 0xFFFFFFFFull) return fail("integer too large");
                return static_cast<uint32_t>(result);
            }
        }
        return fail("integer representation too long");
    }
    // A signed 33-bit LEB: value types use its negative range for primitive codes.
    Result<int64_t> s33() {
        int64_t result = 0;
        int shift = 0;
        uint8_t byte = 0;
        do {
            // Five bytes carry 35 bits, enough for a 33-bit number. A sixth is refused before it
            // is read, which also keeps the shift below the width of the result.
            if (shift >= 35) return fail("integer representation too long");
            auto b = u8();
            if (!b) return std::unexpected(b.error());
            byte = *b;
            result |= static_cast<int64_t>(byte & 0x7F) << shift;
            shift += 7;
        } while (byte & 0x80);
        // Bit 0x40 of the last byte is the sign; when it is set, the bits above those read are
        // filled with ones. The single byte 0x7F gives 127 with shift at 7, and or-ing in -128
        // makes it -1. In the same way 0x73 becomes -13.
        if (shift < 64 && (byte & 0x40)) result |= -(static_cast<int64_t>(1) << shift);
        // Five bytes can hold two bits more than the 33 allowed, so the range is tested on the
        // finished number. Callers rely on it: a non-negative result fits in a uint32_t.
        if (result < -(int64_t(1) << 32) || result >= (int64_t(1) << 32)) return fail("integer too large");
        return result;
    }
    // Returns a view into the input, not a copy. The length is compared with what remains rather
    // than added to the position, so a huge `n` cannot overflow the test. On failure the position
    // does not move.
    Result<std::span<const uint8_t>> bytes(size_t n) {
        if (n > remaining()) return fail("unexpected end of input");
        auto s = b_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    // The length prefix counts bytes, not characters. The text is copied, so the result does not
    // depend on the input buffer. An empty name is accepted here; callers that need a non-empty
    // one test for it themselves.
    Result<std::string> name() {
        auto n = u32();
        if (!n) return std::unexpected(n.error());
        auto s = bytes(*n);
        if (!s) return std::unexpected(s.error());
        std::string out(reinterpret_cast<const char*>(s->data()), s->size());
        if (!platform::utf8::valid(out)) return fail("malformed UTF-8 encoding");
        return out;
    }
    // A vector count, refused when the remaining bytes could not hold that many elements.
    Result<uint32_t> count() {
        auto n = u32();
        if (!n) return n;
        // Works because an element of the vectors read this way takes at least one byte. Callers
        // reserve memory by this number, so a short prefix that claims four billion fields fails
        // here and not in the allocator. It is only an upper bound: the elements can still run out
        // while they are being read.
        if (*n > remaining())
            return fail("vector length " + std::to_string(*n) + " exceeds the remaining input");
        return n;
    }

  private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
    size_t base_ = 0;
};

// Evaluates `expr` once, returns its error from the enclosing function or lambda, or moves its
// value into a new local `var`. It expands to several statements, so it needs braces when used
// under an `if` or a `case`, and one name cannot be used twice in a scope because the helper
// variable would be declared twice.
#define TRY(var, expr)                                     \
    auto var##_r = (expr);                                 \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)
// The same early return for results whose value is not needed; a value, if there is one, is
// dropped. The do/while makes it a single statement, so it can follow an `if` without braces.
#define CHECK(expr)                                              \
    do {                                                         \
        auto check_r_ = (expr);                                  \
        if (!check_r_) return std::unexpected(check_r_.error()); \
    } while (0)


Result<Sort> read_core_sort(Reader& r) {
    TRY(b, r.u8());
    switch (b) {
        case 0x00:
            return Sort::CoreFunc;
        case 0x01:
            return Sort::CoreTable;
        case 0x02:
            return Sort::CoreMemory;
        case 0x03:
            return Sort::CoreGlobal;
        case 0x04:
            return Sort::CoreTag;
        case 0x10:
            return Sort::CoreType;
        case 0x11:
            return Sort::CoreModule;
        case 0x12:
            return Sort::CoreInstance;
    }
    return fail("invalid core sort 0x" + [&] {
        const char* h = "0123456789abcdef";
        return std::string{h[b >> 4], h[b & 15]};
    }());
}

Result<Sort> read_sort(Reader& r) {
    TRY(b, r.u8());
    switch (b) {
        case 0x00:
            // 0x00 is a prefix here, so a core sort takes two bytes in this encoding: 0x00 0x11 is
            // a core module, while 0x05 alone is an instance. Inline exports of core instances
            // have no prefix and call read_core_sort directly.
            return read_core_sort(r);
        case 0x01:
            return Sort::Func;
        case 0x02:
            return Sort::Value;
        case 0x03:
            return Sort::Type;
        case 0x04:
            return Sort::Component;
        case 0x05:
            return Sort::Instance;
    }
    return fail("invalid sort " + std::to_string(b));
}


// A label of a record field, variant case, enum tag, flag or parameter.
Result<void> label(const std::string& name, const char* what) {
    if (!names::check_label(name)) return fail(std::string(what) + " `" + name + "` is not in kebab case");
    return {};
}

// Labels are unique regardless of case.
bool same_label(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only ASCII letters are folded. `get-URL` and `get-url` therefore count as one label, and
        // a record that holds both is refused.
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The refusal of a canonical built-in of a feature this runtime does not build.
std::string canon_unsupported(uint8_t op) {
    // The ranges do not overlap, so the order of the tests does not matter: 0x1a falls only in
    // 0x15 to 0x1b and is reported as futures. Opcodes 0x00 to 0x04 do not arrive here, since the
    // canonical section handles them. A number outside the ranges gets the general message,
    // printed in decimal instead of hex.
    const char* feature = nullptr;
    if ((op >= 0x05 && op <= 0x0d) || (op >= 0x1f && op <= 0x25)) feature = "async";
    if (op >= 0x0e && op <= 0x14) feature = "streams (async)";
    if (op >= 0x15 && op <= 0x1b) feature = "futures (async)";
    if (op >= 0x1c && op <= 0x1e) feature = "error contexts";
    if ((op >= 0x26 && op <= 0x2d) || (op >= 0x40 && op <= 0x42)) feature = "threads";
    if (feature)
        return "canonical built-in 0x" + std::string{"0123456789abcdef"[op >> 4], "0123456789abcdef"[op & 15]} +
               " is not supported (" + feature + ")";
    return "invalid canonical function " + std::to_string(op);
}


// ---- core types ----

struct CoreInstanceType {
    std::vector<std::pair<std::string, CoreExternType>> exports;
    // Returns the address of an element, so the pointer holds only as long as the list is not
    // changed. Null means that there is no export of that name.
    const CoreExternType* find(std::string_view n) const {
        for (const auto& [name, t] : exports)
            if (name == n) return &t;
        return nullptr;
    }
};
using CoreInstanceTypeRef = std::shared_ptr<const CoreInstanceType>;

// An entry of a core type index space: a function type or a module type.
struct CoreTypeEntry {
    // Says which of the other two members counts: `func` when false, `module` when true. Both
    // members exist either way, so a reader must test this before using one of them.
    bool is_module = false;
    wasm::FuncType func;
    CoreModuleTypeRef module;
};

const char* core_kind_name(CoreExternType::Kind k) {
    switch (k) {
        case CoreExternType::Kind::Func:
            return "func";
        case CoreExternType::Kind::Table:
            return "table";
        case CoreExternType::Kind::Memory:
            return "memory";
        case CoreExternType::Kind::Global:
            return "global";
        case CoreExternType::Kind::Tag:
            return "tag";
    }
    return "?";
}

// What is given must be at least as large as asked and must not be able to grow beyond the
// promised maximum. For an expected {min 1, max 10}, a found {2, 5} passes, while {2, no maximum}
// fails because it could grow past 10. When no maximum is expected, the found one does not matter.
bool limits_within(const wasm::Limits& found, const wasm::Limits& expected) {
    if (found.min < expected.min) return false;
    if (!expected.max) return true;
    return found.max && *found.max <= *expected.max;
}

// Whether a core item of type `found` can be given where `expected` is imported.
Result<void> check_core_extern(const CoreExternType& found, const CoreExternType& expected) {
    // The kinds are compared first because the branches below read only the member that the kind
    // selects.
    if (found.kind != expected.kind)
        return fail(std::string("expected ") + core_kind_name(expected.kind) + ", found " + core_kind_name(found.kind));
    switch (expected.kind) {
        case CoreExternType::Kind::Func:
        // A tag keeps its signature in `func` as well, so functions and tags share the exact
        // comparison. Only the limits of tables and memories leave room for a difference between
        // the two sides.
        case CoreExternType::Kind::Tag:
            if (!(found.func == expected.func))
                return fail("type mismatch: expected " + wasm::to_string(expected.func) + ", found " +
                            wasm::to_string(found.func));
            return {};
        case CoreExternType::Kind::Table:
            if (found.table.elem != expected.table.elem)
                return fail(std::string("expected table element type ") + wasm::to_string(expected.table.elem) +
                            ", found " + wasm::to_string(found.table.elem));
            if (!limits_within(found.table.limits, expected.table.limits)) return fail("mismatch in table limits");
            return {};
        case CoreExternType::Kind::Memory:
            if (!limits_within(found.memory.limits, expected.memory.limits))
                return fail("mismatch in memory limits");
            return {};
        case CoreExternType::Kind::Global:
            if (found.global.mut != expected.global.mut) return fail("global mutability mismatch");
            if (found.global.type != expected.global.type)
                return fail(std::string("expected global type ") + wasm::to_string(expected.global.type) +
                            ", found " + wasm::to_string(found.global.type));
            return {};
    }
    return {};
}

// Module subtyping: `found` can stand where `expected` is declared when it needs no import that `expected`
// does not promise, and has every export `expected` promises.
Result<void> check_core_module(const CoreModuleType& found, const CoreModuleType& expected) {
    for (const auto& imp : found.imports) {
        const CoreModuleType::Import* e = nullptr;
        for (const auto& x : expected.imports)
            if (x.module == imp.module && x.name == imp.name) e = &x;
        if (!e) return fail("module import `" + imp.module + "` `" + imp.name + "` is not in the expected type");
        // The arguments change places for imports: what the expected type promises to supply must
        // be good enough for what the found module asks for. A promised memory with minimum 2
        // satisfies a found import with minimum 1, but not the other way round.
        if (auto r = check_core_extern(e->type, imp.type); !r)
            return std::unexpected(r.error().context("type mismatch in import `" + imp.module + "::" + imp.name + "`"));
    }
    // Only the expected exports are looked up, so further exports of the found module are ignored.
    for (const auto& [name, t] : expected.exports) {
        const CoreExternType* f = nullptr;
        for (const auto& [n, ft] : found.exports)
            if (n == name) f = &ft;
        if (!f) return fail("module export `" + name + "` is missing");
        if (auto r = check_core_extern(*f, t); !r)
            return std::unexpected(r.error().context("type mismatch in export `" + name + "`"));
    }
    return {};
}

// An index space scope: a component, a component type or an instance type.
struct Scope {
    // The form decides what is allowed inside. Only a Component records the resources it defines,
    // an InstanceType is exempt from the naming check in `declare`, and an outer alias looks at
    // the forms between itself and its target to see whether it leaves a component.
    enum class Form : uint8_t { Component, ComponentType, InstanceType } form = Form::Component;
    // Points at a Scope on the stack of the calling decoder function, which is still running while
    // the inner one is decoded. Null for the outermost component and for the temporary scope of
    // inline exports.
    Scope* parent = nullptr;
    // These vectors are the index spaces: the position of an entry is the index that the binary
    // uses for it. Entries are only appended, because removing or reordering one would change the
    // meaning of later indices. Imports, aliases and exports append here just as definitions do.
    std::vector<TypeDefRef> types;
    std::vector<FuncTypeRef> funcs;
    std::vector<InstanceTypeRef> instances;
    std::vector<ComponentTypeRef> components;
    std::vector<wasm::FuncType> core_funcs;
    std::vector<wasm::TableType> core_tables;
    std::vector<wasm::MemoryType> core_memories;
    std::vector<wasm::GlobalType> core_globals;
    std::vector<wasm::FuncType> core_tags;
    std::vector<CoreModuleTypeRef> core_modules;
    std::vector<CoreInstanceTypeRef> core_instances;
    std::vector<CoreTypeEntry> core_types;
    // Values have no type recorded, only their number, which is enough to check an index.
    uint32_t values = 0;
    std::vector<NamedExtern> imports, exports;
    // Kept in step with `imports` and `exports`: entry i of a key list belongs to entry i of the
    // name list, and `declare` uses that to quote the earlier name in a conflict.
    std::vector<std::string> import_keys, export_keys;  // strongly-unique keys of the names
    // What this scope's imports and exports give a name to: value type nodes and resources. Types of
    // imports may only use names from imports; types of exports names from either.
    std::set<const ValType*> imported_types, exported_types;
    // Filled with the results of name_key, not with plain resource ids, so that one resource
    // reached through two names can be told apart.
    std::set<uint64_t> imported_resources, exported_resources;
    // Resource labels of imported and exported resources, for `[constructor]`, `[method]` and `[static]`.
    std::map<std::string, uint64_t> import_resource_names, export_resource_names;
    std::set<uint64_t> defined_resources;  // by a resource type definition of this component
    bool has_start = false;

    // The number of entries in the space of a sort. An index is in bounds when it is less than
    // this, and callers must test that before calling core_item or item_desc, which index the
    // vectors without a check.
    uint64_t size_of(Sort s) const {
        switch (s) {
            case Sort::Func:
                return funcs.size();
            case Sort::Type:
                return types.size();
            case Sort::Instance:
                return instances.size();
            case Sort::Component:
                return components.size();
            case Sort::CoreFunc:
                return core_funcs.size();
            case Sort::CoreTable:
                return core_tables.size();
            case Sort::CoreMemory:
                return core_memories.size();
            case Sort::CoreGlobal:
                return core_globals.size();
            case Sort::CoreTag:
                return core_tags.size();
            case Sort::CoreModule:
                return core_modules.size();
            case Sort::CoreInstance:
                return core_instances.size();
            case Sort::CoreType:
                return core_types.size();
            case Sort::Value:
                return values;
        }
        return 0;
    }

    // The type of core item `idx` of `sort` (checked against the space's size by the caller).
    CoreExternType core_item(Sort sort, uint32_t idx) const {
        CoreExternType t;
        switch (sort) {
            case Sort::CoreFunc:
                t.kind = CoreExternType::Kind::Func;
                t.func = core_funcs[idx];
                break;
            case Sort::CoreTable:
                t.kind = CoreExternType::Kind::Table;
                t.table = core_tables[idx];
                break;
            case Sort::CoreMemory:
                t.kind = CoreExternType::Kind::Memory;
                t.memory = core_memories[idx];
                break;
            case Sort::CoreGlobal:
                t.kind = CoreExternType::Kind::Global;
                t.global = core_globals[idx];
                break;
            // Stands for CoreTag. Callers must have ruled out core types, modules and instances
            // already, because those would end up here and index the tag space.
            default:
                t.kind = CoreExternType::Kind::Tag;
                t.func = core_tags[idx];
                break;
        }
        return t;
    }
    // The counterpart of core_item: it appends a described item to the space of its kind. An
    // aliased core export gets its index this way.
    void push_core(const CoreExternType& t) {
        switch (t.kind) {
            case CoreExternType::Kind::Func:
                core_funcs.push_back(t.func);
                break;
            case CoreExternType::Kind::Table:
                core_tables.push_back(t.table);
                break;
            case CoreExternType::Kind::Memory:
                core_memories.push_back(t.memory);
                break;
            case CoreExternType::Kind::Global:
                core_globals.push_back(t.global);
                break;
            case CoreExternType::Kind::Tag:
                core_tags.push_back(t.func);
                break;
        }
    }
};

Result<wasm::ValType> core_valtype(Reader& r) {
    TRY(b, r.u8());
    // Only the listed codes pass. The cast works because the enumerators of wasm::ValType have the
    // same numbers as the binary encoding.
    switch (b) {
        case 0x7F:
        case 0x7E:
        case 0x7D:
        case 0x7C:
        case 0x7B:
        case 0x70:
        case 0x6F:
            return static_cast<wasm::ValType>(b);
    }
    return fail("core value type " + std::to_string(b) + " is not supported (GC reference types)");
}

Result<wasm::Limits> core_limits(Reader& r, bool memory) {
    TRY(flags, r.u8());
    // The feature bits are tested one at a time so that each gets its own message. Once the last
    // of these tests has passed, the flags are 0 or 1, and bit 0x01 says that a maximum follows
    // the minimum.
    if (flags & 0x04) return fail("64-bit memories and tables are not supported (memory64)");
    if (flags & 0x08) return fail("custom page sizes are not supported");
    if (flags & 0x02) return fail("shared memories are not supported (threads)");
    if (flags > 0x01) return fail("invalid limits flags");
    wasm::Limits l;
    TRY(min, r.u32());
    l.min = min;
    if (flags & 0x01) {
        TRY(max, r.u32());
        l.max = max;
        if (max < min) return fail("size minimum must not be greater than maximum");
    }
    // 65536 pages of 64 KiB are 4 GiB, the whole range of a 32-bit address. The limit applies to
    // memories only; a table may use the full 32-bit range.
    if (memory && (l.min > 65536 || (l.max && *l.max > 65536)))
        return fail("memory size must be at most 65536 pages (4GiB)");
    return l;
}

// `types` is the type space of the module type being read, not that of the component around it. A
// function or tag refers to its signature by an index into it, and the helper refuses an index
// that names a module type.
Result<CoreExternType> core_externtype(Reader& r, const std::vector<CoreTypeEntry>& types) {
    TRY(kind, r.u8());
    CoreExternType t;
    auto func_type = [&](uint32_t idx) -> Result<wasm::FuncType> {
        if (idx >= types.size()) return fail("type index out of bounds");
        if (types[idx].is_module) return fail("type index " + std::to_string(idx) + " is not a function type");
        return types[idx].func;
    };
    switch (kind) {
        case 0x00: {
            TRY(idx, r.u32());
            TRY(f, func_type(idx));
            t.kind = CoreExternType::Kind::Func;
            t.func = f;
            return t;
        }
        case 0x01: {
            TRY(elem, core_valtype(r));
            if (!wasm::is_ref(elem)) return fail("table element type must be a reference type");
            TRY(l, core_limits(r, false));
            t.kind = CoreExternType::Kind::Table;
            t.table = {elem, l};
            return t;
        }
        case 0x02: {
            TRY(l, core_limits(r, true));
            t.kind = CoreExternType::Kind::Memory;
            t.memory = {l};
            return t;
        }
        case 0x03: {
            TRY(v, core_valtype(r));
            TRY(m, r.u8());
            if (m > 1) return fail("invalid global mutability");
            t.kind = CoreExternType::Kind::Global;
            t.global = {v, m == 1};
            return t;
        }
        case 0x04: {
            TRY(z, r.u8());
            if (z != 0) return fail("invalid tag type");
            TRY(idx, r.u32());
            TRY(f, func_type(idx));
            if (!f.results.empty()) return fail("tag types must not have results");
            t.kind = CoreExternType::Kind::Tag;
            t.func = f;
            return t;
        }
    }
    return fail("invalid core extern type " + std::to_string(kind));
}

Result<wasm::FuncType> core_functype(Reader& r) {
    wasm::FuncType f;
    // The encoding holds two vectors one after the other, parameters before results, so one loop
    // over both lists reads them in order.
    for (auto* list : {&f.params, &f.results}) {
        TRY(n, r.count());
        for (uint32_t k = 0; k < n; ++k) {
            TRY(v, core_valtype(r));
            list->push_back(v);
        }
    }
    return f;
}

// Two-level import names of core modules in components must differ: they are joined into one name.
Result<void> unique_imports(const CoreModuleType& m) {
    // Also needed by check_core_module, which looks for an import by its pair of names and would
    // silently take the last of two equal ones. Applied both to declared module types and to
    // compiled modules.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& i : m.imports)
        if (!seen.insert({i.module, i.name}).second)
            return fail("duplicate import name `" + i.module + ":" + i.name + "`");
    return {};
}

// A core type definition of a component or a component type (`outer` holds the enclosing core types), or of
// a module type (`outer` null: module types cannot nest).
Result<CoreTypeEntry> core_type(Reader& r, const Scope* outer) {
    TRY(form, r.u8());
    CoreTypeEntry out;
    if (form == 0x60) {
        TRY(f, core_functype(r));
        out.func = std::move(f);
        return out;
    }
    // `outer` doubles as the mark of where the type stands. With a null `outer` this branch is
    // skipped and the same byte is refused below, so the recursive call for a local type goes one
    // level deep and no further.
    if (form == 0x50 && outer) {
        auto m = std::make_shared<CoreModuleType>();
        std::vector<CoreTypeEntry> local;  // module types start with an empty type space
        std::set<std::string> export_names;
        TRY(n, r.count());
        for (uint32_t k = 0; k < n; ++k) {
            TRY(decl, r.u8());
            switch (decl) {
                case 0x00: {
                    TRY(module, r.name());
                    TRY(name, r.name());
                    TRY(t, core_externtype(r, local));
                    m->imports.push_back({std::move(module), std::move(name), std::move(t)});
                    break;
                }
                case 0x01: {
                    TRY(t, core_type(r, nullptr));
                    local.push_back(std::move(t));
                    break;
                }
                case 0x02: {
                    TRY(sort, r.u8());
                    TRY(kind, r.u8());
                    // Only an outer alias of a core type is accepted: sort 0x10 with kind 0x01.
                    if (sort != 0x10 || kind != 0x01) return fail("invalid alias in a module type");
                    TRY(count, r.u32());
                    TRY(idx, r.u32());
                    const Scope* target = outer;
                    // A count of 1 means the scope directly around the module type, 2 that scope's
                    // parent, and so on; 0 would be the module type itself and is refused. The
                    // loop stops when the parents run out, so a count of four billion costs no
                    // more than walking the chain once.
                    for (uint32_t c = 1; c < count && target; ++c) target = target->parent;
                    if (count == 0 || !target)
                        return fail("outer count of " + std::to_string(count) + " is too large");
                    if (idx >= target->core_types.size()) return fail("type index out of bounds");
                    if (target->core_types[idx].is_module)
                        return fail("cannot alias a module type into a module type");
                    // The aliased entry is copied into the local space and takes the next index
                    // there, exactly as a type defined in place would.
                    local.push_back(target->core_types[idx]);
                    break;
                }
                case 0x03: {
                    TRY(name, r.name());
                    TRY(t, core_externtype(r, local));
                    if (!export_names.insert(name).second) return fail("export name `" + name + "` already defined");
                    m->exports.emplace_back(std::move(name), std::move(t));
                    break;
                }
                default:
                    return fail("invalid module type declaration " + std::to_string(decl));
            }
        }
        CHECK(unique_imports(*m));
        out.is_module = true;
        out.module = std::move(m);
        return out;
    }
    // Inside a module type, 0x50 is a GC subtype (module types cannot nest).
    return fail("core type form " + std::to_string(form) + " is not supported (GC types)");
}


// ---- component types: renaming resources, subtyping, and names in types ----

// Types are DAGs: one type can be used many times inside another, so walking them can cost far more than
// their bytes. Every walk counts its steps against one budget per decoded component; past it, walks stop
// early and the component is refused.
thread_local uint64_t t_steps = 0;
// Sections and nested components do not get a new allowance: they all draw on the same two million
// steps of the decode that is running on this thread.
constexpr uint64_t kMaxSteps = 2'000'000;
// Counts the call and reports whether the limit is passed, which is first true at call 2,000,001.
// A walk calls it once per node and, when it is true, gives whatever answer ends the walk soonest.
// That answer need not be right, because the section loop of Decoder::component turns a success
// into an error once the counter is over the limit.
bool over_budget() {
    return ++t_steps > kMaxSteps;
}


// Renames resources throughout a type: used for the exports of an instance, whose resources are the
// instantiation arguments' (for the component's imports) or fresh (for those it defines). Unchanged parts are
// shared; each node is renamed once, so that one node stays one node.
class Rename {
  public:
    explicit Rename(std::map<uint64_t, ResourceId> map) : map_(std::move(map)) {}
    // A value type node to replace wherever it occurs (a type import, by the type given for it).
    void seed(const ValType* from, TypeRef to) {
        // Seeds go into the memo table that `val` consults first, so they must be set before the
        // first rename: a type that was already walked is remembered with its old parts. The flag
        // keeps idle() from skipping the work when there are seeds but no resources to rename.
        vals_[from] = std::move(to);
        seeded_ = true;
    }

    // Returns the same pointer when nothing inside changed, so callers detect a change by
    // comparing pointers. Results are remembered by node address, which means a shared node is
    // rebuilt once and its users share the copy; NameContext depends on that. The original types
    // must stay alive while this object is in use, since a freed address could come back as
    // another type.
    TypeRef val(const TypeRef& t) {
        if (over_budget()) return t;
        if (!t || idle()) return t;
        if (auto it = vals_.find(t.get()); it != vals_.end()) return it->second;
        TypeRef out = t;
        switch (t->kind) {
            case Kind::Own:
            case Kind::Borrow:
                if (auto m = map_.find(t->resource.id); m != map_.end()) {
                    auto v = std::make_shared<ValType>(*t);
                    // The identity is replaced as a whole, so the new id brings its own name and
                    // `name_id` with it.
                    v->resource = m->second;
                    out = v;
                }
                break;
            case Kind::List:
            case Kind::Option:
            case Kind::Tuple:
            case Kind::Record:
            case Kind::Variant:
            case Kind::Result: {
                // The copy is made before it is known to be needed, because the children are
                // rewritten in place inside it. It is thrown away when no child changed. A null
                // type, such as that of a case without payload, comes back as null and does not
                // count as a change.
                auto v = std::make_shared<ValType>(*t);
                bool changed = false;
                auto one = [&](TypeRef& x) {
                    auto y = val(x);
                    changed = changed || y != x;
                    x = y;
                };
                for (auto& e : v->elems) one(e);
                for (auto& f : v->fields) one(f.type);
                for (auto& c : v->cases) one(c.type);
                one(v->ok);
                one(v->err);
                if (changed) out = v;
                break;
            }
            default:
                break;
        }
        vals_[t.get()] = out;
        return out;
    }

    // Functions are not remembered themselves, but the value types in them are. Rebuilding the
    // same function twice thus gives two function objects whose parameter types are the same
    // nodes.
    FuncTypeRef func(const FuncTypeRef& f) {
        if (!f || idle()) return f;
        auto v = std::make_shared<FuncType>(*f);
        bool changed = false;
        for (auto* list : {&v->params, &v->results})
            for (auto& p : *list) {
                auto y = val(p.type);
                changed = changed || y != p.type;
                p.type = y;
            }
        return changed ? v : f;
    }

    // Follows the same pattern as `val` for type definitions: look in the memo, rebuild only if
    // the content changed, remember the outcome. Instance and component types reached through a
    // definition are remembered this way, although `instance` and `component` keep no table.
    TypeDefRef def(const TypeDefRef& d) {
        if (over_budget()) return d;
        if (!d || idle()) return d;
        if (auto it = defs_.find(d.get()); it != defs_.end()) return it->second;
        TypeDefRef out = d;
        switch (d->tag) {
            case TypeDef::Tag::Resource:
                if (auto m = map_.find(d->resource.id); m != map_.end()) {
                    auto v = std::make_shared<TypeDef>(*d);
                    v->resource = m->second;
                    // The destructor is an index into the core functions of the component that
                    // defined the resource and means nothing once the definition stands for
                    // another resource, so the copy keeps neither the index nor the mark of a
                    // local definition.
                    v->defined_here = false;
                    v->dtor.reset();
                    out = v;
                }
                break;
            case TypeDef::Tag::Value:
                if (auto y = val(d->value); y != d->value) {
                    auto v = std::make_shared<TypeDef>(*d);
                    v->value = y;
                    out = v;
                }
                break;
            case TypeDef::Tag::Func:
                if (auto y = func(d->func); y != d->func) {
                    auto v = std::make_shared<TypeDef>(*d);
                    v->func = y;
                    out = v;
                }
                break;
            case TypeDef::Tag::Instance:
                if (auto y = instance(d->instance); y != d->instance) {
                    auto v = std::make_shared<TypeDef>(*d);
                    v->instance = y;
                    out = v;
                }
                break;
            case TypeDef::Tag::Component:
                if (auto y = component(d->component); y != d->component) {
                    auto v = std::make_shared<TypeDef>(*d);
                    v->component = y;
                    out = v;
                }
                break;
        }
        defs_[d.get()] = out;
        return out;
    }

    ExternDesc desc(const ExternDesc& d) {
        // The four references are passed on without a look at the tag, because a null one comes
        // back null. The copy above keeps the rest of the descriptor, such as the tag and the
        // `fresh_resource` flag.
        ExternDesc out = d;
        out.func = func(d.func);
        out.instance = instance(d.instance);
        out.component = component(d.component);
        out.type = def(d.type);
        return out;
    }

    InstanceTypeRef instance(const InstanceTypeRef& it) {
        if (over_budget()) return it;
        if (!it || idle()) return it;
        auto v = std::make_shared<InstanceType>(*it);
        bool changed = list(v->exports);
        return changed ? v : it;
    }

    ComponentTypeRef component(const ComponentTypeRef& ct) {
        if (over_budget()) return ct;
        if (!ct || idle()) return ct;
        auto v = std::make_shared<ComponentType>(*ct);
        bool changed = list(v->imports);
        // The call stands on the left of `||` on purpose. The other way round, a change among the
        // imports would skip the call and leave the exports with their old resources.
        changed = list(v->exports) || changed;
        return changed ? v : ct;
    }

  private:
    // With nothing to replace, the walks return their argument at once and copy nothing.
    bool idle() const { return map_.empty() && !seeded_; }
    // Rewrites the descriptors in place, so it must be given the list of a fresh copy and never
    // that of a shared type. Reports whether one of the references it can replace has changed.
    bool list(std::vector<NamedExtern>& l) {
        bool changed = false;
        for (auto& e : l) {
            auto d = desc(e.desc);
            changed = changed || d.func != e.desc.func || d.instance != e.desc.instance ||
                      d.component != e.desc.component || d.type != e.desc.type;
            e.desc = std::move(d);
        }
        return changed;
    }

    std::map<uint64_t, ResourceId> map_;
    std::map<const ValType*, TypeRef> vals_;
    std::map<const TypeDef*, TypeDefRef> defs_;
    bool seeded_ = false;
};

// Binds the abstract resources of an expected type (a component's imports, or a declared type) to the
// resources of what is given for it.
using Binding = std::map<uint64_t, ResourceId>;

// Pass 0 compares parameters and pass 1 results; number, order and names have to agree. The
// binding is read-only here, since a function can use an abstract resource but not introduce it.
// The type export or import that declares the resource must therefore have been checked earlier.
Result<void> check_func_type(const FuncType& found, const FuncType& expected, const Binding& b) {
    if (found.async != expected.async) return fail("expected an async function, found a sync one, or the reverse");
    for (int k = 0; k < 2; ++k) {
        const auto& fl = k == 0 ? found.params : found.results;
        const auto& el = k == 0 ? expected.params : expected.results;
        const char* what = k == 0 ? "parameter" : "result";
        if (fl.size() != el.size())
            return fail(std::string("expected ") + std::to_string(el.size()) + " " + what + "s, found " +
                        std::to_string(fl.size()));
        for (size_t i = 0; i < el.size(); ++i) {
            if (fl[i].name != el[i].name)
                return fail(std::string("expected ") + what + " named `" + el[i].name + "`, found `" + fl[i].name +
                            "`");
            // check_type renames its second argument's resources through the binding.
            if (auto r = check_type(*fl[i].type, *el[i].type, b); !r)
                return std::unexpected(r.error().context(std::string("type mismatch in function ") + what + " `" +
                                                         el[i].name + "`"));
        }
    }
    return {};
}

// Declared ahead because check_typedef and check_extern call each other for nested instance and
// component types.
Result<void> check_extern(const ExternDesc& found, const ExternDesc& expected, Binding& b, uint32_t depth);

Result<void> check_typedef(const TypeDef& found, const ExternDesc& expected_desc, Binding& b, uint32_t depth) {
    const TypeDef& expected = *expected_desc.type;
    if (expected.tag == TypeDef::Tag::Resource) {
        if (found.tag != TypeDef::Tag::Resource) return fail("expected resource, found defined type");
        auto it = b.find(expected.resource.id);
        // An abstract resource is bound the first time its declaration is met. If the expected
        // type declares resource 9 and resource 4 is given for it, b[9] becomes 4, and later uses
        // of 9 in the expected type match only resource 4.
        if (it == b.end() && expected_desc.fresh_resource) {
            b[expected.resource.id] = found.resource;
            return {};
        }
        // Without a binding the expected resource stands for itself, so the same identity must be
        // given.
        ResourceId want = it == b.end() ? expected.resource : it->second;
        if (!(want == found.resource)) return fail("resource types are not the same");
        return {};
    }
    if (found.tag == TypeDef::Tag::Resource) return fail("expected defined type, found resource");
    if (found.tag != expected.tag) return fail("expected a type of another kind");
    switch (expected.tag) {
        case TypeDef::Tag::Value:
            return check_type(*found.value, *expected.value, b);
        case TypeDef::Tag::Func:
            return check_func_type(*found.func, *expected.func, b);
        case TypeDef::Tag::Instance: {
            // The nested types are wrapped in bare descriptors to reuse the comparison in
            // check_extern, with the same binding and one more level of depth.
            ExternDesc f, e;
            f.tag = e.tag = ExternDesc::Tag::Instance;
            f.instance = found.instance;
            e.instance = expected.instance;
            return check_extern(f, e, b, depth + 1);
        }
        case TypeDef::Tag::Component: {
            ExternDesc f, e;
            f.tag = e.tag = ExternDesc::Tag::Component;
            f.component = found.component;
            e.component = expected.component;
            return check_extern(f, e, b, depth + 1);
        }
        default:
            return {};
    }
}

const NamedExtern* find_named(const std::vector<NamedExtern>& l, std::string_view name) {
    for (const auto& e : l)
        if (e.name == name) return &e;
    return nullptr;
}

// Whether `found` can be given where `expected` is declared; binds `expected`'s abstract resources.
Result<void> check_extern(const ExternDesc& found, const ExternDesc& expected, Binding& b, uint32_t depth) {
    // The step budget limits how many nodes are compared and `depth` how deep the recursion goes.
    // Both are needed: a small chain of types can nest deeply, and a shallow type that uses its
    // parts many times can expand enormously.
    if (over_budget()) return fail("component types are too large to validate");
    if (depth > kMaxNesting) return fail("type nesting is too deep");
    if (found.tag != expected.tag)
        return fail(std::string("expected ") + to_string(expected.tag) + ", found " + to_string(found.tag));
    switch (expected.tag) {
        case ExternDesc::Tag::Func:
            return check_func_type(*found.func, *expected.func, b);
        case ExternDesc::Tag::Type:
            return check_typedef(*found.type, expected, b, depth);
        case ExternDesc::Tag::Instance:
            // The exports are visited in the order of the expected type, so a resource export
            // binds its resource before the functions declared after it are compared. Further
            // exports of the found instance are ignored.
            for (const auto& e : expected.instance->exports) {
                const NamedExtern* f = find_named(found.instance->exports, e.name);
                if (!f) return fail("missing expected export `" + e.name + "`");
                if (auto r = check_extern(f->desc, e.desc, b, depth + 1); !r)
                    return std::unexpected(r.error().context("type mismatch in instance export `" + e.name + "`"));
            }
            return {};
        case ExternDesc::Tag::Component: {
            // Contravariant in imports: the expected type's imports must satisfy the found component's.
            Binding before = b;
            // `before` remembers what was bound outside this component type, so that the reversal
            // after this loop touches only the bindings made here. The found component's imports
            // play the expected part in these calls, which is why its abstract resources are the
            // ones that get bound.
            for (const auto& imp : found.component->imports) {
                const NamedExtern* e = find_named(expected.component->imports, imp.name);
                if (!e) return fail("missing expected import `" + imp.name + "`");
                if (auto r = check_extern(e->desc, imp.desc, b, depth + 1); !r)
                    return std::unexpected(r.error().context("type mismatch in import `" + imp.name + "`"));
            }
            // The found component's imported resources are the expected type's: its exports are compared
            // with the expected type's resources read as the found component's.
            for (const auto& [from, to] : b)
                if (!before.count(from)) b[to.id] = ResourceId{from, to.name, 0};
            // If the found component's import declares resource 7 and the expected type's import
            // supplies 4, the loop over the imports binds 7 to 4 and the step above adds 4 to 7.
            // An expected export that mentions 4 is then read as 7 and matches the found export
            // that uses 7.
            for (const auto& e : expected.component->exports) {
                const NamedExtern* f = find_named(found.component->exports, e.name);
                if (!f) return fail("missing expected export `" + e.name + "`");
                if (auto r = check_extern(f->desc, e.desc, b, depth + 1); !r)
                    return std::unexpected(r.error().context("type mismatch in export `" + e.name + "`"));
            }
            return {};
        }
        case ExternDesc::Tag::CoreModule:
            // When either side has no module type there is nothing to compare, and the item passes
            // on its tag alone.
            if (!found.core_module || !expected.core_module) return {};
            return check_core_module(*found.core_module, *expected.core_module);
        case ExternDesc::Tag::Value:
            return fail("values are not supported");
    }
    return {};
}

// The names an import or export may use in its type: records, variants, enums and flags must be nodes that
// an import or export introduced, resources must have been imported or exported.
struct NameContext {
    // Pointers to sets that belong to a Scope, so a context costs nothing to build but must not
    // outlive that Scope. Imports get the imported sets only, exports get both.
    std::vector<const std::set<const ValType*>*> types;
    std::vector<const std::set<uint64_t>*> resources;
    std::set<const ValType*> local_types;  // named inside an instance type being checked
    std::set<uint64_t> local_resources;
    // Looks the node up by address. A second record with identical fields is another node and does
    // not count as named.
    bool has_type(const ValType* t) const {
        if (local_types.count(t)) return true;
        for (const auto* s : types)
            if (s->count(t)) return true;
        return false;
    }
    bool has_resource(uint64_t id) const {
        if (local_resources.count(id)) return true;
        for (const auto* s : resources)
            if (s->count(id)) return true;
        return false;
    }
};

// The number under which a use of a resource is looked up by name. A resource that was imported or
// exported again keeps its `id` but has a `name_id`, and uses through the new name are told from
// uses through the old one by it.
uint64_t name_key(const ResourceId& r) {
    return r.name_id ? r.name_id : r.id;
}

// `top` is true only for the type that is itself being imported or exported: it receives its name
// there, so it need not have one yet. Records, variants, enums and flags further inside must be
// named already. Lists, tuples, options and results may stay anonymous, and only their parts are
// examined. An exported list of records thus fails unless that record was introduced by an import
// or an earlier export.
bool named_ok(const ValType& t, bool top, const NameContext& cx) {
    if (over_budget()) return false;
    switch (t.kind) {
        case Kind::Record:
        case Kind::Variant:
        case Kind::Enum:
        case Kind::Flags:
            if (!top) return cx.has_type(&t);
            break;
        case Kind::Own:
        case Kind::Borrow:
            return cx.has_resource(name_key(t.resource));
        default:
            break;
    }
    for (const auto& e : t.elems)
        if (!named_ok(*e, false, cx)) return false;
    for (const auto& f : t.fields)
        if (!named_ok(*f.type, false, cx)) return false;
    for (const auto& c : t.cases)
        if (c.type && !named_ok(*c.type, false, cx)) return false;
    if (t.ok && !named_ok(*t.ok, false, cx)) return false;
    if (t.err && !named_ok(*t.err, false, cx)) return false;
    return true;
}

// Records the names that a declared item makes available: a resource by its key, a value type by
// its node. An instance passes on the type exports inside it at any depth, so types of an imported
// instance can be used in later declarations. It must be given the descriptor after named_copy, or
// the address recorded would be that of the old node.
void add_names(const ExternDesc& d, std::set<const ValType*>& types, std::set<uint64_t>& resources) {
    if (over_budget()) return;
    if (d.tag == ExternDesc::Tag::Type && d.type) {
        if (d.type->tag == TypeDef::Tag::Resource) resources.insert(name_key(d.type->resource));
        if (d.type->tag == TypeDef::Tag::Value) types.insert(d.type->value.get());
    }
    if (d.tag == ExternDesc::Tag::Instance && d.instance)
        for (const auto& e : d.instance->exports) add_names(e.desc, types, resources);
}

// Applies named_ok to whatever types a descriptor contains. Function types are entered with `top`
// false, because a record used directly as a parameter has to be named as well. Resources,
// components and core modules are accepted without a further look.
bool desc_named_ok(const ExternDesc& d, NameContext& cx) {
    if (over_budget()) return false;
    switch (d.tag) {
        case ExternDesc::Tag::Func:
            for (const auto* list : {&d.func->params, &d.func->results})
                for (const auto& p : *list)
                    if (!named_ok(*p.type, false, cx)) return false;
            return true;
        case ExternDesc::Tag::Type: {
            // A type definition that holds a function or an instance is treated as if that item
            // were declared directly.
            ExternDesc inner;
            switch (d.type->tag) {
                case TypeDef::Tag::Value:
                    return named_ok(*d.type->value, true, cx);
                case TypeDef::Tag::Func:
                    inner.tag = ExternDesc::Tag::Func;
                    inner.func = d.type->func;
                    return desc_named_ok(inner, cx);
                case TypeDef::Tag::Instance:
                    inner.tag = ExternDesc::Tag::Instance;
                    inner.instance = d.type->instance;
                    return desc_named_ok(inner, cx);
                default:
                    return true;
            }
        }
        case ExternDesc::Tag::Instance: {
            // The instance type's own exports name types for its later exports; those names are taken back
            // when its check ends (the context is shared, not copied: types share parts).
            std::vector<const ValType*> added_types;
            std::vector<uint64_t> added_resources;
            bool ok = true;
            for (const auto& e : d.instance->exports) {
                if (!desc_named_ok(e.desc, cx)) {
                    // Breaks out instead of returning, so that the names added so far are still
                    // taken back below.
                    ok = false;
                    break;
                }
                std::set<const ValType*> types;
                std::set<uint64_t> resources;
                add_names(e.desc, types, resources);
                // Only names that were really new are noted for removal. A name that an enclosing
                // instance type had already added must survive the end of this one.
                for (const ValType* t : types)
                    if (cx.local_types.insert(t).second) added_types.push_back(t);
                for (uint64_t r : resources)
                    if (cx.local_resources.insert(r).second) added_resources.push_back(r);
            }
            for (const ValType* t : added_types) cx.local_types.erase(t);
            for (uint64_t r : added_resources) cx.local_resources.erase(r);
            return ok;
        }
        default:
            return true;
    }
}

// A type import or export gives its value type a new identity, the one that carries the name.
// (A resource keeps its identity and gets a new name: `ResourceId::name_id`.)
ExternDesc named_copy(ExternDesc d) {
    // Only the top node is copied; its fields and elements stay the same shared nodes. The copy is
    // what enters the type space, so a function exported later has to use the index made by this
    // declaration, while the index of the original still refers to an unnamed node.
    if (d.tag == ExternDesc::Tag::Type && d.type && d.type->tag == TypeDef::Tag::Value) {
        auto td = std::make_shared<TypeDef>(*d.type);
        td->value = std::make_shared<ValType>(*d.type->value);
        d.type = td;
    }
    // A freshly declared resource is skipped: it has no second name yet, and name_key uses its own
    // id.
    if (d.tag == ExternDesc::Tag::Type && d.type && d.type->tag == TypeDef::Tag::Resource && !d.fresh_resource) {
        auto td = std::make_shared<TypeDef>(*d.type);
        td->resource.name_id = fresh_resource_number();
        d.type = td;
    }
    return d;
}

// Each import or export of an instance type has resources of its own: the type's abstract resources
// (`(sub resource)` exports, also of instances it exports) are made fresh for this use.
void collect_abstract(const InstanceType& it, std::map<uint64_t, ResourceId>& out) {
    // Gathers the abstract resources first and leaves the replacing to Rename, so that uses of a
    // resource in other exports change together with its declaration. The lookup before the
    // assignment keeps one replacement per resource when it is exported more than once.
    if (over_budget()) return;
    for (const auto& e : it.exports) {
        if (e.desc.tag == ExternDesc::Tag::Type && e.desc.fresh_resource && !out.count(e.desc.type->resource.id))
            out[e.desc.type->resource.id] = fresh_resource(e.name);
        if (e.desc.tag == ExternDesc::Tag::Instance && e.desc.instance) collect_abstract(*e.desc.instance, out);
    }
}

// Two imports that use one instance type with an abstract resource would otherwise share that
// resource, and a handle from the first would pass for the second. With resource 5 in the type,
// the first import might get 20 and the second 21, in every signature that mentioned 5.
// Descriptors without such resources are returned as they are, with their nodes still shared.
ExternDesc freshen(const ExternDesc& d) {
    if (d.tag != ExternDesc::Tag::Instance || !d.instance) return d;
    std::map<uint64_t, ResourceId> map;
    collect_abstract(*d.instance, map);
    if (map.empty()) return d;
    Rename rn(std::move(map));
    ExternDesc out = rn.desc(d);
    return out;
}

// The size of an item as if shared parts were written out each time. A function counts 1 for
// itself plus the sizes of its parameter and result types, so one that takes two primitives and
// returns one has size 4. This is what makes a few bytes that double a type again and again
// visible to check_size.
uint64_t desc_size(const ExternDesc& d) {
    switch (d.tag) {
        case ExternDesc::Tag::Func: {
            uint64_t n = 1;
            for (const auto* list : {&d.func->params, &d.func->results})
                for (const auto& p : *list) n += p.type->size;
            return n;
        }
        case ExternDesc::Tag::Type:
            return d.type ? d.type->size : 1;
        case ExternDesc::Tag::Instance:
            return d.instance ? d.instance->size : 1;
        case ExternDesc::Tag::Component:
            return d.component ? d.component->size : 1;
        default:
            return 1;
    }
}

constexpr uint64_t kMaxTypeSize = 1'000'000;

// The limit itself is allowed: a size of 1,000,000 passes and 1,000,001 fails.
Result<void> check_size(uint64_t size) {
    if (size > kMaxTypeSize) return fail("effective type size exceeds the limit of " + std::to_string(kMaxTypeSize));
    return {};
}

// The rules of `[constructor]`, `[method]` and `[static]` names: a function, tied to a resource of the same
// context by its label.
Result<void> check_annotated(const names::ExternName& n, const std::string& name, const ExternDesc& d,
                             const std::map<std::string, uint64_t>& resource_names) {
    using K = names::ExternName::Kind;
    if (n.kind != K::Constructor && n.kind != K::Method && n.kind != K::Static) return {};
    if (d.tag != ExternDesc::Tag::Func) return fail("item named `" + name + "` is not a func");
    const FuncType& f = *d.func;
    // Searches the names of this context for the key of the resource, which is the reverse of how
    // the map is ordered. Because keys come from name_key, a function must use the resource
    // through the index that its import or export made; the same resource reached through another
    // index is not found.
    auto label_of = [&](const ResourceId& r) -> std::optional<std::string> {
        for (const auto& [label, key] : resource_names)
            if (key == name_key(r)) return label;
        return std::nullopt;
    };
    auto expect = [&](const ResourceId& id) -> Result<void> {
        auto label = label_of(id);
        if (!label) return fail("resource used in function does not have a name in this context");
        if (*label != n.resource) return fail("function does not match expected resource name `" + *label + "`");
        return {};
    };
    switch (n.kind) {
        case K::Constructor: {
            if (f.results.size() != 1) return fail("function should return one value");
            const ValType* t = f.results[0].type.get();
            // A constructor may fail, so a `result` is looked through to its success type.
            // `result<own<T>, string>` is judged as `own<T>`; a `result` without a success type is
            // refused by the next test.
            if (t->kind == Kind::Result && t->ok) t = t->ok.get();
            if (t->kind != Kind::Own) return fail("function should return `(own $T)` or `(result (own $T))`");
            return expect(t->resource);
        }
        case K::Method: {
            // The receiver is recognised by both its position and its name: the first parameter
            // has to be called `self` and be a borrow of the resource named in the annotation.
            if (f.params.empty()) return fail("function should have at least one argument");
            if (f.params[0].name != "self") return fail("function should have a first argument called `self`");
            const ValType& t = *f.params[0].type;
            if (t.kind != Kind::Borrow) return fail("function should take a first argument of `(borrow $T)`");
            return expect(t.resource);
        }
        default:
            // Only Static is left here. Its signature need not mention the resource at all, so the
            // check is merely that the label belongs to a resource declared earlier in this
            // context.
            if (!resource_names.count(n.resource)) return fail("static resource name is not known in this context");
            return {};
    }
}

// Whether `pred` holds for the type or for any type inside it.
template <class Pred>
bool any_part(const ValType& t, const Pred& pred) {
    // Over budget the answer is true, the cautious one for the callers here: a function result is
    // treated as if it held a borrow, a lifted or lowered type as if it needed memory, and an
    // alias as if it carried a resource.
    if (over_budget()) return true;
    if (pred(t)) return true;
    for (const auto& e : t.elems)
        if (any_part(*e, pred)) return true;
    for (const auto& f : t.fields)
        if (any_part(*f.type, pred)) return true;
    for (const auto& c : t.cases)
        if (c.type && any_part(*c.type, pred)) return true;
    return (t.ok && any_part(*t.ok, pred)) || (t.err && any_part(*t.err, pred));
}

bool has_list_or_string(const ValType& t) {
    return any_part(t, [](const ValType& x) { return x.kind == Kind::String || x.kind == Kind::List; });
}


// Whether a type refers to a resource (outer aliases may not carry resources into another component).
bool mentions_resource(const ValType& t) {
    return any_part(t, [](const ValType& x) { return x.kind == Kind::Own || x.kind == Kind::Borrow; });
}

// Declared ahead because the versions for definitions and for descriptors call each other.
bool mentions_resource(const TypeDef& d);

bool mentions_resource(const ExternDesc& d) {
    if (over_budget()) return true;
    switch (d.tag) {
        case ExternDesc::Tag::Func:
            for (const auto* list : {&d.func->params, &d.func->results})
                for (const auto& p : *list)
                    if (mentions_resource(*p.type)) return true;
            return false;
        case ExternDesc::Tag::Type:
            // An abstract resource that is declared right here belongs to the type that declares
            // it, so the declaration does not count as a reference to an outside resource.
            return !d.fresh_resource && mentions_resource(*d.type);
        case ExternDesc::Tag::Instance:
            for (const auto& e : d.instance->exports)
                if (mentions_resource(e.desc)) return true;
            return false;
        case ExternDesc::Tag::Component:
            for (const auto* list : {&d.component->imports, &d.component->exports})
                for (const auto& e : *list)
                    if (mentions_resource(e.desc)) return true;
            return false;
        default:
            return false;
    }
}

bool mentions_resource(const TypeDef& d) {
    // Wraps the content in a descriptor so that the overload above does the walking.
    ExternDesc x;
    switch (d.tag) {
        case TypeDef::Tag::Resource:
            return true;
        case TypeDef::Tag::Value:
            return mentions_resource(*d.value);
        case TypeDef::Tag::Func:
            x.tag = ExternDesc::Tag::Func;
            x.func = d.func;
            return mentions_resource(x);
        case TypeDef::Tag::Instance:
            x.tag = ExternDesc::Tag::Instance;
            x.instance = d.instance;
            return mentions_resource(x);
        case TypeDef::Tag::Component:
            x.tag = ExternDesc::Tag::Component;
            x.component = d.component;
            return mentions_resource(x);
    }
    return false;
}

// ---- the decoder ----

// Names a fresh resource after the import or export that declared it, for messages.
void name_resource(ExternDesc& d, const std::string& name) {
    // The definition is shared and immutable, so the name goes into a copy. The identity is
    // unchanged, since comparing resources looks at the id alone.
    if (d.fresh_resource) {
        auto td = std::make_shared<TypeDef>(*d.type);
        td->resource.name = name;
        d.type = td;
    }
}

// What item `idx` of `sort` (already checked against the scope's size) describes as an export; nothing for the
// core sorts other than modules, which cannot be exported from a component.
std::optional<ExternDesc> item_desc(const Scope& s, Sort sort, uint32_t idx) {
    // Builds a plain descriptor of an existing item. It does not mark a resource as fresh: an item
    // that is already in the index space declares nothing new.
    ExternDesc desc;
    switch (sort) {
        case Sort::Func:
            desc.tag = ExternDesc::Tag::Func;
            desc.func = s.funcs[idx];
            break;
        case Sort::Type:
            desc.tag = ExternDesc::Tag::Type;
            desc.type = s.types[idx];
            break;
        case Sort::Instance:
            desc.tag = ExternDesc::Tag::Instance;
            desc.instance = s.instances[idx];
            break;
        case Sort::Component:
            desc.tag = ExternDesc::Tag::Component;
            desc.component = s.components[idx];
            break;
        case Sort::CoreModule:
            desc.tag = ExternDesc::Tag::CoreModule;
            desc.core_module = s.core_modules[idx];
            break;
        case Sort::Value:
            desc.tag = ExternDesc::Tag::Value;
            break;
        default:
            return std::nullopt;
    }
    return desc;
}

// The name as written together with its parsed form. The text is needed for lookups and messages,
// the parsed key for detecting conflicts, and the parsed kind for the annotation rules.
struct ParsedName {
    std::string name;
    names::ExternName parsed;
};

// The recursive decoder. It holds no state besides the typer, which it keeps by reference and
// which must outlive it; everything else is passed along in the Reader and the Scope. A method
// that reads an index checks it against the Scope before use, and the first error ends the whole
// decode.
class Decoder {
  public:
    explicit Decoder(const CoreModuleTyper& typer) : typer_(typer) {}
    Result<std::shared_ptr<const ComponentAst>> component(std::span<const uint8_t> bytes, Scope* parent,
                                                          uint32_t nesting);

  private:
    Result<TypeRef> valtype(Reader& r, Scope& s);
    Result<TypeDefRef> deftype(Reader& r, Scope& s, uint32_t nesting);
    Result<TypeRef> defvaltype(Reader& r, Scope& s, uint8_t op);
    Result<FuncTypeRef> functype(Reader& r, Scope& s, bool async);
    Result<ExternDesc> externtype(Reader& r, Scope& s);
    void add_extern(Scope& s, const ExternDesc& d);
    Result<void> declare(Scope& s, bool is_import, const ParsedName& n, ExternDesc& d);
    Result<InstanceTypeRef> instancetype(Reader& r, Scope& s, uint32_t nesting, bool component,
                                         ComponentTypeRef* comp_out);
    Result<AliasDef> alias(Reader& r, Scope& s, bool in_declarator);
    Result<ParsedName> extern_name(Reader& r);
    Result<TypeDefRef> type_at(Scope& s, uint32_t idx);
    Result<CanonOptions> options(Reader& r, Scope& s);
    Result<void> check_options(const CanonOptions& o, const FuncType& ft, bool lift, const Scope& s);
    Result<InstanceTypeRef> instantiate(Scope& s, const ComponentType& ct,
                                        const std::vector<std::pair<std::string, SortIdx>>& args);

    const CoreModuleTyper& typer_;
};

Result<TypeDefRef> Decoder::type_at(Scope& s, uint32_t idx) {
    if (idx >= s.types.size()) return fail("type index " + std::to_string(idx) + " out of bounds");
    return s.types[idx];
}

// One signed number covers both forms of a value type: negative for a primitive code, otherwise an
// index into the type space. The byte 0x7F reads as -1, and its low seven bits give the opcode
// 0x7F back, which is `bool`. Opcode 0x64 is let through so that defvaltype can refuse it with its
// own message.
Result<TypeRef> Decoder::valtype(Reader& r, Scope& s) {
    TRY(v, r.s33());
    if (v < 0) {
        uint8_t op = static_cast<uint8_t>(v & 0x7F);
        if (op < 0x73 && op != 0x64) return fail("invalid primitive value type " + std::to_string(op));
        return defvaltype(r, s, op);
    }
    // The cast loses nothing, because s33 has limited the number to less than 2^32.
    TRY(td, type_at(s, static_cast<uint32_t>(v)));
    if (td->tag != TypeDef::Tag::Value) return fail("type index " + std::to_string(v) + " is not a defined type");
    return td->value;
}


// Serves primitives that stand directly in a type use as well as the opcodes of type definitions.
// Records, lists and the like can only be reached from a definition, and their parts go through
// `valtype`, which hands on no composite opcode. Nesting is therefore built through earlier type
// indices, and this function does not recurse deeper as a type gets deeper.
Result<TypeRef> Decoder::defvaltype(Reader& r, Scope& s, uint8_t op) {
    TypeRef out;
    switch (op) {
        case 0x7f:
            return t::prim(Kind::Bool);
        case 0x7e:
            return t::prim(Kind::S8);
        case 0x7d:
            return t::prim(Kind::U8);
        case 0x7c:
            return t::prim(Kind::S16);
        case 0x7b:
            return t::prim(Kind::U16);
        case 0x7a:
            return t::prim(Kind::S32);
        case 0x79:
            return t::prim(Kind::U32);
        case 0x78:
            return t::prim(Kind::S64);
        case 0x77:
            return t::prim(Kind::U64);
        case 0x76:
            return t::prim(Kind::F32);
        case 0x75:
            return t::prim(Kind::F64);
        case 0x74:
            return t::prim(Kind::Char);
        case 0x73:
            return t::prim(Kind::String);
        case 0x72: {
            TRY(n, r.count());
            if (n == 0) return fail("record type must have at least one field");
            std::vector<Field> fields;
            fields.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                TRY(name, r.name());
                CHECK(label(name, "record field name"));
                TRY(ty, valtype(r, s));
                // Compared with each earlier field rather than looked up in a set, because names
                // that differ only in case conflict and the message quotes the earlier spelling.
                for (const auto& f : fields)
                    if (same_label(f.name, name))
                        return fail("record field name `" + name + "` conflicts with previous field name `" +
                                    f.name + "`");
                fields.push_back({std::move(name), std::move(ty)});
            }
            out = t::record(std::move(fields));
            break;
        }
        case 0x71: {
            TRY(n, r.count());
            if (n == 0) return fail("variant type must have at least one case");
            std::vector<Case> cases;
            cases.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                TRY(name, r.name());
                CHECK(label(name, "variant case name"));
                TRY(has, r.u8());
                // Stays null for a case without payload, which is how the `Case` type marks one.
                TypeRef ty;
                if (has == 1) {
                    TRY(v, valtype(r, s));
                    ty = std::move(v);
                } else if (has != 0) {
                    return fail("invalid optional type flag");
                }
                TRY(refines, r.u8());
                if (refines != 0) return fail("variant case refinements are not supported");
                for (const auto& c : cases)
                    if (same_label(c.name, name))
                        return fail("variant case name `" + name + "` conflicts with previous case name `" +
                                    c.name + "`");
                cases.push_back({std::move(name), std::move(ty)});
            }
            out = t::variant(std::move(cases));
            break;
        }
        case 0x70: {
            TRY(e, valtype(r, s));
            out = t::list(std::move(e));
            break;
        }
        case 0x67:
            return fail("fixed-length lists are not supported");
        case 0x6f: {
            TRY(n, r.count());
            if (n == 0) return fail("tuple type must have at least one type");
            std::vector<TypeRef> elems;
            elems.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                TRY(e, valtype(r, s));
                elems.push_back(std::move(e));
            }
            out = t::tuple(std::move(elems));
            break;
        }
        case 0x6e:
        case 0x6d: {
            TRY(n, r.count());
            if (n == 0)
                return fail(op == 0x6e ? "flags must have at least one entry"
                                       : "enum type must have at least one variant");
            // The upper limit holds for flags only; an enum may have as many names as the input
            // can hold.
            if (op == 0x6e && n > 32) return fail("cannot have more than 32 flags");
            std::vector<std::string> labels;
            labels.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                TRY(name, r.name());
                CHECK(label(name, op == 0x6e ? "flag name" : "enum tag name"));
                for (const auto& l : labels)
                    if (same_label(l, name))
                        return fail(std::string(op == 0x6e ? "flag name `" : "enum tag name `") + name +
                                    "` conflicts with previous " + (op == 0x6e ? "flag" : "enum tag") +
                                    " name `" + l + "`");
                labels.push_back(std::move(name));
            }
            out = op == 0x6e ? t::flags(std::move(labels)) : t::enum_(std::move(labels));
            break;
        }
        case 0x6b: {
            TRY(e, valtype(r, s));
            out = t::option(std::move(e));
            break;
        }
        case 0x6a: {
            // Two optional types in a row: first the success type, then the error type. Either can
            // be absent and is then null.
            TypeRef parts[2];
            for (auto& p : parts) {
                TRY(has, r.u8());
                if (has == 1) {
                    TRY(v, valtype(r, s));
                    p = std::move(v);
                } else if (has != 0) {
                    return fail("invalid optional type flag");
                }
            }
            out = t::result(parts[0], parts[1]);
            break;
        }
        case 0x69:
        case 0x68: {
            TRY(idx, r.u32());
            TRY(td, type_at(s, idx));
            if (td->tag != TypeDef::Tag::Resource)
                return fail("type index " + std::to_string(idx) + " is not a resource type");
            // A handle takes the resource as the index has it, `name_id` included, so the check of
            // names later sees through which import or export the type was reached. It returns
            // before the limits below, which are meant for types that contain others.
            return op == 0x69 ? t::own(td->resource) : t::borrow(td->resource);
        }
        case 0x66:
        case 0x65:
            return fail("streams and futures are not supported");
        case 0x64:
            return fail("error contexts are not supported");
        case 0x63:
            return fail("maps are not supported");
        default:
            return fail("invalid value type opcode " + std::to_string(op));
    }
    // Checked at each definition, so that a type can only be built from parts that are within the
    // limits already. Depth bounds the recursive walks, the element size bounds the memory layout,
    // and the expanded size catches types that stay small in bytes by using one part many times.
    if (out->depth > kMaxTypeDepth) return fail("type nesting is too deep");
    if (elem_size64(*out) >= kMaxElemSize) return fail("type is too large");
    CHECK(check_size(out->size));
    return out;
}


Result<FuncTypeRef> Decoder::functype(Reader& r, Scope& s, bool async) {
    if (async) return fail("asynchronous function types are not supported (async)");
    auto f = std::make_shared<FuncType>();
    TRY(n, r.count());
    for (uint32_t i = 0; i < n; ++i) {
        TRY(name, r.name());
        if (name.empty()) return fail("function parameter name cannot be empty");
        CHECK(label(name, "function parameter name"));
        TRY(ty, valtype(r, s));
        // Parameter names are unique without regard to case, as record fields are. Names in the
        // older form of the result list below get no such check.
        for (const auto& p : f->params)
            if (same_label(p.name, name))
                return fail("function parameter name `" + name + "` conflicts with previous parameter name `" +
                            p.name + "`");
        f->params.push_back({std::move(name), std::move(ty)});
    }
    TRY(form, r.u8());
    if (form == 0x00) {
        TRY(ty, valtype(r, s));
        // The usual single result has an empty name, which check_func_type compares like any other
        // name.
        f->results.push_back({"", std::move(ty)});
    } else if (form == 0x01) {
        // Current binaries write 0x01 0x00 for no result; older ones a list of named results.
        TRY(m, r.count());
        for (uint32_t i = 0; i < m; ++i) {
            TRY(name, r.name());
            TRY(ty, valtype(r, s));
            f->results.push_back({std::move(name), std::move(ty)});
        }
    } else {
        return fail("invalid function result list");
    }
    // A borrow is only lent for the length of a call, so it cannot be handed back as a result. The
    // search goes through the whole type, so `option<borrow<T>>` is refused as well.
    for (const auto& res : f->results) {
        if (any_part(*res.type, [](const ValType& x) { return x.kind == Kind::Borrow; }))
            return fail("function result cannot contain a `borrow` type");
    }
    // A descriptor is made only to let desc_size add up the signature. Each parameter type may be
    // within the limit while their sum is not.
    ExternDesc d;
    d.tag = ExternDesc::Tag::Func;
    d.func = f;
    CHECK(check_size(desc_size(d)));
    return f;
}

Result<ParsedName> Decoder::extern_name(Reader& r) {
    TRY(kind, r.u8());
    if (kind > 0x02) return fail("invalid extern name kind " + std::to_string(kind));
    TRY(name, r.name());
    if (kind == 0x02) {
        // Kind 0x02 puts a list of attributes after the name. An empty list is accepted and leaves
        // an ordinary name.
        TRY(n, r.count());
        if (n > 0) return fail("import and export name attributes (implements, versionsuffix, external-id) are not supported");
    }
    if (name.empty()) return fail("name cannot be empty");
    TRY(parsed, names::parse_extern_name(name));
    return ParsedName{std::move(name), std::move(parsed)};
}

// Turns an import, export or ascription into a descriptor by looking up the index it contains.
// Nothing is added to the scope here; `declare` does that, after it has given resources and value
// types their own identity.
Result<ExternDesc> Decoder::externtype(Reader& r, Scope& s) {
    TRY(kind, r.u8());
    ExternDesc d;
    switch (kind) {
        case 0x00: {
            TRY(b, r.u8());
            if (b != 0x11) return fail("invalid core module extern type");
            TRY(idx, r.u32());
            if (idx >= s.core_types.size())
                return fail("core type index " + std::to_string(idx) + " out of bounds");
            if (!s.core_types[idx].is_module)
                return fail("core type index " + std::to_string(idx) + " is not a module type");
            d.tag = ExternDesc::Tag::CoreModule;
            d.core_module = s.core_types[idx].module;
            return d;
        }
        case 0x01: {
            TRY(idx, r.u32());
            TRY(td, type_at(s, idx));
            if (td->tag != TypeDef::Tag::Func)
                return fail("type index " + std::to_string(idx) + " is not a function type");
            d.tag = ExternDesc::Tag::Func;
            d.func = td->func;
            return d;
        }
        case 0x02:
            return fail("value imports and exports are not supported");
        case 0x03: {
            TRY(bound, r.u8());
            d.tag = ExternDesc::Tag::Type;
            if (bound == 0x00) {
                TRY(idx, r.u32());
                TRY(td, type_at(s, idx));
                // An equality bound: the declared type is the one at this index, with the same
                // resource or value type.
                d.type = td;
            } else if (bound == 0x01) {
                // A `(sub resource)` bound introduces an unknown resource, so it gets an identity
                // of its own straight away. The name is empty because this function does not know
                // it; name_resource fills it in. The flag later tells check_typedef that this
                // resource may be bound to whatever is given.
                auto td = std::make_shared<TypeDef>();
                td->tag = TypeDef::Tag::Resource;
                td->resource = fresh_resource("");
                d.type = td;
                d.fresh_resource = true;
            } else {
                return fail("invalid type bound");
            }
            return d;
        }
        case 0x04: {
            TRY(idx, r.u32());
            TRY(td, type_at(s, idx));
            if (td->tag != TypeDef::Tag::Component)
                return fail("type index " + std::to_string(idx) + " is not a component type");
            d.tag = ExternDesc::Tag::Component;
            d.component = td->component;
            return d;
        }
        case 0x05: {
            TRY(idx, r.u32());
            TRY(td, type_at(s, idx));
            if (td->tag != TypeDef::Tag::Instance)
                return fail("type index " + std::to_string(idx) + " is not an instance type");
            d.tag = ExternDesc::Tag::Instance;
            d.instance = td->instance;
            return d;
        }
    }
    return fail("invalid extern type " + std::to_string(kind));
}

// Gives a declared or aliased item the next index in the space of its kind. The descriptor must be
// in its final form, because later indices refer to exactly the node that is stored here.
void Decoder::add_extern(Scope& s, const ExternDesc& d) {
    switch (d.tag) {
        case ExternDesc::Tag::CoreModule:
            s.core_modules.push_back(d.core_module);
            break;
        case ExternDesc::Tag::Func:
            s.funcs.push_back(d.func);
            break;
        case ExternDesc::Tag::Value:
            s.values++;
            break;
        case ExternDesc::Tag::Type:
            s.types.push_back(d.type);
            break;
        case ExternDesc::Tag::Component:
            s.components.push_back(d.component);
            break;
        case ExternDesc::Tag::Instance:
            s.instances.push_back(d.instance);
            break;
    }
}

// Adds an import or export to a scope: its name (strongly unique, annotations matching the scope's
// resources), and what its type may refer to. `d` becomes the declared form (a type gets its named identity).
Result<void> Decoder::declare(Scope& s, bool is_import, const ParsedName& n, ExternDesc& d) {
    // The order of the steps below matters. Abstract resources are made fresh first, so that
    // checks and records see the final ones. The names in the type are checked before its own are
    // added, so a declaration cannot justify itself. The named copy is made before anything is
    // recorded, so the name sets and the index space hold the same node.
    const std::string& name = n.name;
    using K = names::ExternName::Kind;
    // These name forms say where an import can be found, which has no meaning for an export.
    if (!is_import && (n.parsed.kind == K::Url || n.parsed.kind == K::Dependency || n.parsed.kind == K::Integrity))
        return fail("`" + name + "` is not a valid export name");
    d = freshen(d);
    auto& keys = is_import ? s.import_keys : s.export_keys;
    auto& list = is_import ? s.imports : s.exports;
    const char* what = is_import ? "import" : "export";
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == n.parsed.key)
            return fail(std::string(what) + " name `" + name + "` conflicts with previous name `" + list[i].name + "`");
    // An instance type may be "temporarily invalid"; components and component types are checked here.
    bool check_names = s.form != Scope::Form::InstanceType;
    if (check_names) {
        // An import may rely only on names from other imports, because whoever supplies it has not
        // seen the exports yet. An export may rely on both.
        NameContext cx;
        cx.types.push_back(&s.imported_types);
        cx.resources.push_back(&s.imported_resources);
        if (!is_import) {
            cx.types.push_back(&s.exported_types);
            cx.resources.push_back(&s.exported_resources);
        }
        if (!desc_named_ok(d, cx))
            return fail(std::string(to_string(d.tag)) + " not valid to be used as " + what);
    }
    auto& resource_names = is_import ? s.import_resource_names : s.export_resource_names;
    // Looks at the resources declared so far on the same side, so a method must come after the
    // import or export of its resource.
    CHECK(check_annotated(n.parsed, name, d, resource_names));
    name_resource(d, name);
    d = named_copy(std::move(d));
    // Remembered under the label that annotated names refer to: after exporting the resource
    // `file`, the name `[method]file.read` finds it here. The key recorded is the one named_copy
    // has just assigned, so this must follow it.
    if (d.tag == ExternDesc::Tag::Type && d.type->tag == TypeDef::Tag::Resource)
        resource_names[n.parsed.kind == names::ExternName::Kind::Label ? name : n.parsed.key] =
            name_key(d.type->resource);
    add_names(d, is_import ? s.imported_types : s.exported_types,
              is_import ? s.imported_resources : s.exported_resources);
    keys.push_back(n.parsed.key);
    // The list gets a copy of the descriptor and the index space gets the references in it, so
    // both point at the same type nodes.
    list.push_back({name, d});
    add_extern(s, d);
    return {};
}

// Reads one alias and appends its target to the matching index space. `in_declarator` is true
// inside component and instance types, where fewer sorts are allowed. The returned AliasDef
// repeats the indices for the list of definitions; the type declarations that call this drop it.
Result<AliasDef> Decoder::alias(Reader& r, Scope& s, bool in_declarator) {
    AliasDef a;
    TRY(sort, read_sort(r));
    a.sort = sort;
    TRY(kind, r.u8());
    if (kind == 0x00) {
        a.kind = AliasDef::Kind::Export;
        TRY(inst, r.u32());
        TRY(name, r.name());
        a.instance = inst;
        a.name = name;
        if (inst >= s.instances.size())
            return fail("instance index " + std::to_string(inst) + " out of bounds");
        const auto& it = s.instances[inst];
        const NamedExtern* e = it ? it->find(name) : nullptr;
        if (!e) return fail("instance " + std::to_string(inst) + " has no export named `" + name + "`");
        ExternDesc d = e->desc;
        // The export may have declared an abstract resource, but the alias only refers to it. Left
        // set, the flag would make later code treat the alias as a new declaration that can be
        // bound again.
        d.fresh_resource = false;
        // The sort written in the alias must agree with what the instance exports under that name,
        // since the sort decides which index space the binary expects to grow.
        bool ok = (sort == Sort::Func && d.tag == ExternDesc::Tag::Func) ||
                  (sort == Sort::Type && d.tag == ExternDesc::Tag::Type) ||
                  (sort == Sort::Instance && d.tag == ExternDesc::Tag::Instance) ||
                  (sort == Sort::Component && d.tag == ExternDesc::Tag::Component) ||
                  (sort == Sort::CoreModule && d.tag == ExternDesc::Tag::CoreModule) ||
                  (sort == Sort::Value && d.tag == ExternDesc::Tag::Value);
        if (!ok)
            return fail("export `" + name + "` of instance " + std::to_string(inst) + " is not a " +
                        to_string(sort));
        if (in_declarator && sort != Sort::Type && sort != Sort::Instance)
            return fail("only type and instance exports can be aliased in a type declaration");
        add_extern(s, d);
        return a;
    }
    if (kind == 0x01) {
        if (in_declarator) return fail("core export aliases are not allowed in a type declaration");
        a.kind = AliasDef::Kind::CoreExport;
        TRY(inst, r.u32());
        TRY(name, r.name());
        a.instance = inst;
        a.name = name;
        if (inst >= s.core_instances.size())
            return fail("core instance index " + std::to_string(inst) + " out of bounds");
        if (sort != Sort::CoreFunc && sort != Sort::CoreTable && sort != Sort::CoreMemory &&
            sort != Sort::CoreGlobal && sort != Sort::CoreTag)
            return fail("invalid sort for a core export alias");
        const CoreExternType* t = s.core_instances[inst]->find(name);
        if (!t) return fail("core instance " + std::to_string(inst) + " has no export named `" + name + "`");
        // Only the kind of this descriptor is used: the sort is translated so that it can be
        // compared with the export and named in the message.
        CoreExternType want;
        want.kind = sort == Sort::CoreFunc     ? CoreExternType::Kind::Func
                    : sort == Sort::CoreTable  ? CoreExternType::Kind::Table
                    : sort == Sort::CoreMemory ? CoreExternType::Kind::Memory
                    : sort == Sort::CoreGlobal ? CoreExternType::Kind::Global
                                               : CoreExternType::Kind::Tag;
        if (t->kind != want.kind)
            return fail("export `" + name + "` for core instance " + std::to_string(inst) + " is not a " +
                        core_kind_name(want.kind));
        s.push_core(*t);
        return a;
    }
    if (kind == 0x02) {
        a.kind = AliasDef::Kind::Outer;
        TRY(ct, r.u32());
        TRY(idx, r.u32());
        a.outer_count = ct;
        a.outer_index = idx;
        // A count of 0 is this scope, 1 its parent, and so on. The loop ends with an error as soon
        // as the parents run out, so a huge count is cheap.
        Scope* target = &s;
        for (uint32_t i = 0; i < ct; ++i) {
            target = target->parent;
            if (!target) return fail("invalid outer alias count of " + std::to_string(ct));
        }
        switch (sort) {
            case Sort::Type: {
                if (idx >= target->types.size())
                    return fail("type index " + std::to_string(idx) + " out of bounds");
                const auto& td = target->types[idx];
                // A resource belongs to the component that defines or imports it: an outer alias may name it
                // only inside that component's own type declarations.
                if (ct > 0 && mentions_resource(*td)) {
                    // Walks from this scope up to the target, the target left out, and looks for a
                    // component on the way. An instance type declared inside component C may name
                    // a resource of C, because only a type scope lies between; a component nested
                    // in C may not, because its own scope is a Component.
                    bool crosses = false;
                    for (Scope* x = &s; x != target; x = x->parent) crosses = crosses || x->form == Scope::Form::Component;
                    if (crosses) return fail("refers to resources not defined in the current component");
                }
                s.types.push_back(td);
                break;
            }
            case Sort::CoreType:
                if (idx >= target->core_types.size()) return fail("core type index out of bounds");
                s.core_types.push_back(target->core_types[idx]);
                break;
            case Sort::Component:
                if (in_declarator)
                    return fail("only type aliases may be outer aliases in a type declaration");
                if (idx >= target->components.size()) return fail("component index out of bounds");
                s.components.push_back(target->components[idx]);
                break;
            case Sort::CoreModule:
                if (in_declarator)
                    return fail("only type aliases may be outer aliases in a type declaration");
                if (idx >= target->core_modules.size()) return fail("module index out of bounds");
                s.core_modules.push_back(target->core_modules[idx]);
                break;
            default:
                return fail("invalid sort for an outer alias");
        }
        return a;
    }
    return fail("invalid alias kind " + std::to_string(kind));
}

Result<InstanceTypeRef> Decoder::instancetype(Reader& r, Scope& parent, uint32_t nesting, bool component,
                                              ComponentTypeRef* comp_out) {
    // The limit counts nested components and nested type declarations together, since both pass
    // the same counter on. It bounds the recursion between this function, `deftype` and
    // `component`.
    if (nesting > kMaxNesting) return fail("nesting too deep");
    // The declarations get index spaces of their own, starting empty. Only the imports, the
    // exports and their size survive the call; local types live on as far as an export refers to
    // them.
    Scope s;
    s.parent = &parent;
    s.form = component ? Scope::Form::ComponentType : Scope::Form::InstanceType;
    TRY(n, r.count());
    for (uint32_t i = 0; i < n; ++i) {
        TRY(decl, r.u8());
        switch (decl) {
            case 0x00: {
                TRY(t, core_type(r, &s));
                s.core_types.push_back(std::move(t));
                break;
            }
            case 0x01: {
                TRY(td, deftype(r, s, nesting + 1));
                // A definition has a destructor and a representation, which a mere type cannot
                // have. Types declare abstract resources instead, through an export or import with
                // a resource bound.
                if (td->tag == TypeDef::Tag::Resource)
                    return fail("resources can only be defined within a concrete component");
                s.types.push_back(td);
                break;
            }
            case 0x02:
                CHECK(alias(r, s, true));
                break;
            case 0x03:
            case 0x04: {
                // Both kinds of type share this decoder, and an import declaration is the one
                // thing that only a component type may contain.
                if (decl == 0x03 && !component) return fail("imports are not allowed in instance types");
                TRY(name, extern_name(r));
                TRY(d, externtype(r, s));
                CHECK(declare(s, decl == 0x03, name, d));
                break;
            }
            default:
                return fail("invalid type declaration " + std::to_string(decl));
        }
    }
    // Starts at 1 for the type itself, so that even an empty one counts when it is used many
    // times.
    uint64_t size = 1;
    for (const auto& e : s.imports) size += desc_size(e.desc);
    for (const auto& e : s.exports) size += desc_size(e.desc);
    CHECK(check_size(size));
    if (component) {
        auto c = std::make_shared<ComponentType>();
        c->imports = std::move(s.imports);
        c->exports = std::move(s.exports);
        c->size = size;
        *comp_out = c;
        // A component type is handed back through `comp_out`, which must not be null in that case.
        // The returned reference is null and callers use only its success.
        return InstanceTypeRef{};
    }
    auto it = std::make_shared<InstanceType>();
    it->exports = std::move(s.exports);
    it->size = size;
    return InstanceTypeRef(it);
}

Result<TypeDefRef> Decoder::deftype(Reader& r, Scope& s, uint32_t nesting) {
    // Every form of a type definition starts with one opcode byte (resources use 0x3f, which a signed
    // reading would take for a positive type index).
    TRY(op, r.u8());
    auto td = std::make_shared<TypeDef>();
    if (op < 0x3e || op > 0x7f) return fail("invalid type definition opcode " + std::to_string(op));
    switch (op) {
        case 0x3e:
            return fail("resources with asynchronous destructors are not supported (async)");
        case 0x40:
        case 0x43: {
            TRY(f, functype(r, s, op == 0x43));
            td->tag = TypeDef::Tag::Func;
            td->func = f;
            ExternDesc d;
            // Function, component and instance types pass their expanded size on to the
            // definition, because desc_size reads it from there when the type is exported.
            d.tag = ExternDesc::Tag::Func;
            d.func = f;
            td->size = desc_size(d);
            return td;
        }
        case 0x41: {
            ComponentTypeRef c;
            CHECK(instancetype(r, s, nesting, true, &c));
            td->tag = TypeDef::Tag::Component;
            td->component = c;
            td->size = c->size;
            return td;
        }
        case 0x42: {
            TRY(it, instancetype(r, s, nesting, false, nullptr));
            td->tag = TypeDef::Tag::Instance;
            td->instance = it;
            td->size = it->size;
            return td;
        }
        case 0x3f: {
            TRY(rep, r.u8());
            if (rep == 0x7E) return fail("resources represented by `i64` are not supported (memory64)");
            if (rep != 0x7F) return fail("resources can only be represented by `i32`");
            TRY(has, r.u8());
            td->tag = TypeDef::Tag::Resource;
            // Each resource definition gets a new identity when it is decoded, so two definitions
            // with the same bytes are still different types. The name stays empty until an export
            // provides one.
            td->resource = fresh_resource("");
            td->defined_here = true;
            if (has == 1) {
                TRY(f, r.u32());
                if (f >= s.core_funcs.size())
                    return fail("core function index " + std::to_string(f) + " out of bounds");
                // A destructor receives the representation, one i32, and returns nothing. The
                // function must already be in the index space, so it has to be defined or aliased
                // before the resource type.
                wasm::FuncType want{{wasm::ValType::I32}, {}};
                if (!(s.core_funcs[f] == want))
                    return fail("wrong signature for a destructor: expected " + wasm::to_string(want) + ", found " +
                                wasm::to_string(s.core_funcs[f]));
                td->dtor = f;
            } else if (has != 0) {
                return fail("invalid optional destructor flag");
            }
            // Remembered for the canonical built-ins: only the component that defines a resource
            // may create handles to it or look at its representation.
            if (s.form == Scope::Form::Component) s.defined_resources.insert(td->resource.id);
            return td;
        }
        default: {
            // The remaining opcodes describe value types and were read as a plain byte, so they
            // are passed on without going through the signed form that `valtype` reads.
            TRY(vt, defvaltype(r, s, op));
            td->tag = TypeDef::Tag::Value;
            td->value = vt;
            td->size = vt->size;
            return td;
        }
    }
}

Result<CanonOptions> Decoder::options(Reader& r, Scope& s) {
    CanonOptions o;
    // The encoding has a default and so cannot show by itself whether it was given. This flag
    // catches a second one, even one that repeats the first.
    bool have_enc = false;
    TRY(n, r.count());
    for (uint32_t i = 0; i < n; ++i) {
        TRY(op, r.u8());
        switch (op) {
            case 0x00:
            case 0x01:
            case 0x02:
                if (have_enc) return fail("canonical encoding option conflicts with another");
                have_enc = true;
                o.encoding = op == 0   ? StringEncoding::Utf8
                             : op == 1 ? StringEncoding::Utf16
                                       : StringEncoding::Latin1Utf16;
                break;
            case 0x03: {
                TRY(m, r.u32());
                if (o.memory) return fail("canonical option `memory` is specified more than once");
                if (m >= s.core_memories.size())
                    return fail("memory index " + std::to_string(m) + " out of bounds");
                o.memory = m;
                break;
            }
            case 0x04:
            case 0x05: {
                TRY(f, r.u32());
                // Both options name a core function and follow the same rules, so one reference
                // selects the field to fill. Whether the signature fits is left to check_options,
                // because for `post-return` it depends on the lifted type.
                auto& slot = op == 0x04 ? o.realloc : o.post_return;
                if (slot)
                    return fail(std::string("canonical option `") + (op == 0x04 ? "realloc" : "post-return") +
                                "` is specified more than once");
                if (f >= s.core_funcs.size())
                    return fail("core function index " + std::to_string(f) + " out of bounds");
                slot = f;
                break;
            }
            case 0x06:
            case 0x07:
                return fail("asynchronous canonical options are not supported (async)");
            case 0x08:
            case 0x09:
                return fail("the `core-type` and `gc` canonical options are not supported (GC)");
            default:
                return fail("invalid canonical option " + std::to_string(op));
        }
    }
    return o;
}

// The options a lift or lower needs for its type, and the signatures of the functions the options name.
Result<void> Decoder::check_options(const CanonOptions& o, const FuncType& ft, bool lift, const Scope& s) {
    bool param_ls = false, result_ls = false;
    size_t param_flat = 0, result_flat = 0;
    for (const auto& p : ft.params) {
        param_ls = param_ls || has_list_or_string(*p.type);
        // flatten stops at 17 values per type, so the sum may be lower than the true one but still
        // exceeds 16 whenever a single type does. That is enough, since the sum is only compared
        // with the limits.
        param_flat += flatten(*p.type).size();
    }
    for (const auto& p : ft.results) {
        result_ls = result_ls || has_list_or_string(*p.type);
        result_flat += flatten(*p.type).size();
    }
    // Memory is needed for strings and lists, whose contents lie there, and also when there are
    // too many flat values to pass directly, so that they travel through memory. A function with
    // 17 u32 parameters needs it although no string is involved.
    bool memory = param_ls || result_ls || result_flat > kMaxFlatResults || param_flat > kMaxFlatParams;
    // `realloc` serves data that is copied into the memory of this component. For a lifted
    // function these are the arguments; for a lowered one, the strings and lists of its results.
    bool realloc = lift ? (param_ls || param_flat > kMaxFlatParams) : result_ls;
    if (o.realloc && !o.memory) return fail("canonical option `memory` is required when `realloc` is given");
    if (memory && !o.memory) return fail("canonical option `memory` is required");
    if (realloc && !o.realloc) return fail("canonical option `realloc` is required");
    if (o.realloc) {
        // Four i32 and an i32 result: old pointer, old size, alignment and new size, giving the
        // new pointer.
        wasm::FuncType want{{wasm::ValType::I32, wasm::ValType::I32, wasm::ValType::I32, wasm::ValType::I32},
                            {wasm::ValType::I32}};
        if (!(s.core_funcs[*o.realloc] == want))
            return fail("canonical option `realloc` uses a core function with an incorrect signature");
    }
    if (o.post_return) {
        if (!lift) return fail("canonical option `post-return` cannot be used when lowering a function");
        // It is called with what the lifted core function returned, so its parameters are that
        // function's core results, and it returns nothing itself.
        wasm::FuncType want{core_signature(ft, false).results, {}};
        if (!(s.core_funcs[*o.post_return] == want))
            return fail("canonical option `post-return` uses a core function with an incorrect signature");
    }
    return {};
}

// Checks the arguments of an instantiation against the component's imports and gives the instance's type:
// the component's exports, with its imported resources replaced by the arguments' and the resources it
// defines made fresh for this instance.
// Seeds `rn` with the value types that `imported` (an import's declared type) takes from `given` (the
// argument's type): a type import, or the type exports of an imported instance, by name.
void seed_imported_types(Rename& rn, const ExternDesc& imported, const ExternDesc& given) {
    // Pairs the two descriptors recursively. Without the seeds, a record that the component
    // imports and uses in an export would remain the component's own node, and the importer could
    // not recognise it as the record it had passed in. Resources are left alone here, since the
    // binding covers them.
    if (over_budget()) return;
    if (imported.tag == ExternDesc::Tag::Type && given.tag == ExternDesc::Tag::Type) {
        if (imported.type->tag == TypeDef::Tag::Value && given.type->tag == TypeDef::Tag::Value)
            rn.seed(imported.type->value.get(), given.type->value);
        return;
    }
    if (imported.tag != ExternDesc::Tag::Instance || given.tag != ExternDesc::Tag::Instance) return;
    if (!imported.instance || !given.instance) return;
    std::map<std::string_view, const ExternDesc*> by_name;
    // Views and pointers into the given instance type, which stays alive for the whole call. The
    // map replaces a search through the exports for each imported name.
    for (const auto& e : given.instance->exports) by_name.emplace(e.name, &e.desc);
    for (const auto& e : imported.instance->exports)
        if (auto g = by_name.find(e.name); g != by_name.end()) seed_imported_types(rn, e.desc, *g->second);
}

Result<InstanceTypeRef> Decoder::instantiate(Scope& s, const ComponentType& ct,
                                             const std::vector<std::pair<std::string, SortIdx>>& args) {
    // One binding serves all the imports in order, so a resource given for one import is also the
    // one expected by later imports that mention it.
    Binding b;
    for (const auto& imp : ct.imports) {
        const SortIdx* arg = nullptr;
        for (const auto& a : args)
            if (a.first == imp.name) arg = &a.second;
        // An import without an argument is an error, whereas an argument that matches no import is
        // passed over.
        if (!arg) return fail("missing import named `" + imp.name + "`");
        auto desc = item_desc(s, arg->sort, arg->index);
        if (!desc) return fail("instantiation argument `" + imp.name + "` is a core item other than a module");
        if (auto r = check_extern(*desc, imp.desc, b, 0); !r)
            return std::unexpected(r.error().context("type mismatch for component instantiation argument `" +
                                                     imp.name + "`"));
    }
    // Starts with the bound imports, so that a resource the component imports and exports again is
    // the argument's resource in the instance type. A resource export that is not bound gets a new
    // identity: instantiating the same component twice gives two distinct types, say 30 and 31 for
    // its resource 12.
    std::map<uint64_t, ResourceId> renames = b;
    for (const auto& e : ct.exports) {
        if (e.desc.tag != ExternDesc::Tag::Type || e.desc.type->tag != TypeDef::Tag::Resource) continue;
        const ResourceId& id = e.desc.type->resource;
        if (renames.count(id.id)) continue;
        auto fresh = fresh_resource(e.name);
        renames[id.id] = fresh;
    }
    Rename rn(std::move(renames));
    // Types the component imports by equality, itself or as exports of the instances it imports, are the
    // arguments' types in what it exports.
    for (const auto& imp : ct.imports)
        for (const auto& a : args)
            if (a.first == imp.name)
                if (auto desc = item_desc(s, a.second.sort, a.second.index)) seed_imported_types(rn, imp.desc, *desc);
    auto it = std::make_shared<InstanceType>();
    // One Rename handles the whole list of exports, so a type that two exports share is still a
    // single node afterwards. The seeds must be complete by now, because results are remembered
    // from the first export on.
    for (const auto& e : ct.exports) it->exports.push_back({e.name, rn.desc(e.desc)});
    for (const auto& e : it->exports) it->size += desc_size(e.desc);
    return InstanceTypeRef(it);
}

Result<std::shared_ptr<const ComponentAst>> Decoder::component(std::span<const uint8_t> bytes, Scope* parent,
                                                               uint32_t nesting) {
    // Counts component in component as well as types declared on the way down, which is why both
    // callers add one.
    if (nesting > kMaxNesting) return fail("nesting too deep");
    static const uint8_t preamble[8] = {0x00, 0x61, 0x73, 0x6D, 0x0d, 0x00, 0x01, 0x00};
    // Only the first four bytes are compared as a block. The layer is examined next and the
    // version last, so a core module is reported as something that is not a component instead of
    // as an unknown version.
    if (bytes.size() < 8 || std::memcmp(bytes.data(), preamble, 4) != 0)
        return fail("magic header not detected");
    if (bytes[6] != 0x01 || bytes[7] != 0x00) return fail("not a component: the layer field is not 1");
    if (bytes[4] != 0x0d || bytes[5] != 0x00) return fail("unknown component version");

    auto ast = std::make_shared<ComponentAst>();
    Scope s;
    s.parent = parent;
    s.form = Scope::Form::Component;
    // Skips the preamble but keeps counting from the start of this component. A nested component
    // starts again at 0, and the context of its enclosing section tells where it lies.
    Reader top(bytes.subspan(8), 8);
    while (!top.eof()) {
        TRY(id, top.u8());
        TRY(size, top.u32());
        size_t base = top.offset();
        TRY(body, top.bytes(size));
        // The section gets a reader limited to its own bytes, so a faulty count inside it cannot
        // reach into the next section.
        Reader r(body, base);
        auto where = [&](Error e) {
            return e.context("in section " + std::to_string(id) + " at offset " + std::to_string(base));
        };
        // Wrapped in a lambda so that the early returns of TRY and CHECK leave the section and not
        // the whole function. The code after it can then add the section and its offset to any
        // error.
        auto section = [&]() -> Result<void> {
            switch (id) {
                case 0:
                    // A custom section needs a well-formed name; its content is ignored and merely
                    // skipped, so that the test for leftover bytes passes.
                    CHECK(r.name());
                    (void)r.bytes(r.remaining());
                    return {};
                case 1: {
                    if (body.size() < 8 || body[4] != 0x01 || body[6] != 0x00 || body[7] != 0x00)
                        return fail("core module section does not hold a core module");
                    // The module is handed over complete, with its preamble. The typer checks it
                    // and returns its imports and exports, which is what later instantiations are
                    // matched against.
                    auto type = typer_(body);
                    if (!type)
                        return std::unexpected(type.error().context("failed to compile a core module of the component"));
                    CHECK(unique_imports(**type));
                    // Definitions are listed in the order in which they were decoded, beside the
                    // pushes into the index spaces. For core modules only the size in bytes is
                    // kept here, not the code.
                    ast->definitions.push_back(CoreModuleDef{body.size()});
                    s.core_modules.push_back(*type);
                    (void)r.bytes(r.remaining());
                    return {};
                }
                case 2: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        CoreInstanceDef d;
                        auto type = std::make_shared<CoreInstanceType>();
                        TRY(form, r.u8());
                        if (form == 0x00) {
                            TRY(m, r.u32());
                            if (m >= s.core_modules.size())
                                return fail("module index " + std::to_string(m) + " out of bounds");
                            d.module = m;
                            TRY(k, r.count());
                            for (uint32_t j = 0; j < k; ++j) {
                                TRY(name, r.name());
                                TRY(tag, r.u8());
                                if (tag != 0x12) return fail("only instances can be instantiation arguments");
                                TRY(inst, r.u32());
                                if (inst >= s.core_instances.size())
                                    return fail("core instance index out of bounds");
                                for (const auto& a : d.args)
                                    if (a.first == name)
                                        return fail("duplicate module instantiation argument named `" + name + "`");
                                d.args.emplace_back(std::move(name), inst);
                            }
                            const CoreModuleType& mt = *s.core_modules[m];
                            // A core import has two names: the first selects an argument, which is
                            // an instance, and the second one of its exports. Each import of the
                            // module must be satisfied, while an argument that no import asks for
                            // is not an error.
                            for (const auto& imp : mt.imports) {
                                const CoreInstanceType* from = nullptr;
                                for (const auto& [name, inst] : d.args)
                                    if (name == imp.module) from = s.core_instances[inst].get();
                                if (!from)
                                    return fail("missing module instantiation argument named `" + imp.module + "`");
                                const CoreExternType* e = from->find(imp.name);
                                if (!e)
                                    return fail("module instantiation argument `" + imp.module +
                                                "` does not export an item named `" + imp.name + "`");
                                if (auto c = check_core_extern(*e, imp.type); !c)
                                    return std::unexpected(c.error().context(
                                        "type mismatch in import `" + imp.module + "::" + imp.name + "`"));
                            }
                            type->exports = mt.exports;
                        } else if (form == 0x01) {
                            // The second form creates an instance without running a module: it
                            // only bundles items that exist already under new names.
                            d.instantiate = false;
                            TRY(k, r.count());
                            for (uint32_t j = 0; j < k; ++j) {
                                TRY(name, r.name());
                                TRY(sort, read_core_sort(r));
                                TRY(idx, r.u32());
                                // These sorts have no place among the exports of an instance, and
                                // core_item could not describe them either.
                                if (sort == Sort::CoreType || sort == Sort::CoreModule ||
                                    sort == Sort::CoreInstance)
                                    return fail("invalid sort for an inline core export");
                                if (idx >= s.size_of(sort))
                                    return fail("core index " + std::to_string(idx) + " out of bounds");
                                if (type->find(name)) return fail("export name `" + name + "` already defined");
                                type->exports.emplace_back(name, s.core_item(sort, idx));
                                d.exports.push_back({std::move(name), sort, idx});
                            }
                        } else {
                            return fail("invalid core instance form");
                        }
                        ast->definitions.push_back(std::move(d));
                        s.core_instances.push_back(type);
                    }
                    return {};
                }
                case 3: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        TRY(t, core_type(r, &s));
                        ast->definitions.push_back(CoreTypeDef{t.is_module});
                        s.core_types.push_back(std::move(t));
                    }
                    return {};
                }
                case 4: {
                    // The nested component sees this scope as its parent, and so only what was
                    // decoded before it. Its aliases can therefore not refer to later definitions.
                    TRY(nested, component(body, &s, nesting + 1));
                    auto ct = std::make_shared<ComponentType>(nested->type());
                    // The sizes are added up here so that an instance or type that mentions this
                    // component is charged for all of it.
                    for (const auto& e : ct->imports) ct->size += desc_size(e.desc);
                    for (const auto& e : ct->exports) ct->size += desc_size(e.desc);
                    s.components.push_back(ct);
                    ast->definitions.push_back(NestedComponentDef{nested});
                    (void)r.bytes(r.remaining());
                    return {};
                }
                case 5: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        InstanceDef d;
                        TRY(form, r.u8());
                        InstanceTypeRef type;
                        if (form == 0x00) {
                            TRY(c, r.u32());
                            if (c >= s.components.size())
                                return fail("component index " + std::to_string(c) + " out of bounds");
                            d.component = c;
                            TRY(k, r.count());
                            for (uint32_t j = 0; j < k; ++j) {
                                TRY(name, r.name());
                                TRY(sort, read_sort(r));
                                TRY(idx, r.u32());
                                if (idx >= s.size_of(sort))
                                    return fail(std::string(to_string(sort)) + " index " +
                                                std::to_string(idx) + " out of bounds");
                                for (const auto& a : d.items)
                                    if (a.first == name)
                                        return fail("instantiation argument `" + name +
                                                    "` conflicts with previous argument");
                                d.items.push_back({std::move(name), SortIdx{sort, idx}});
                            }
                            // The arguments are checked and the type of the instance is worked out
                            // here, but nothing runs.
                            TRY(it, instantiate(s, *s.components[c], d.items));
                            type = it;
                        } else if (form == 0x01) {
                            d.instantiate = false;
                            // The inline exports form an instance type of their own.
                            Scope local;
                            // This scope only collects names, keys and resource labels, which
                            // keeps the duplicate and annotation checks apart from those of the
                            // component. The indices of the items are looked up in the enclosing
                            // scope.
                            local.form = Scope::Form::InstanceType;
                            TRY(k, r.count());
                            for (uint32_t j = 0; j < k; ++j) {
                                TRY(name, extern_name(r));
                                TRY(sort, read_sort(r));
                                TRY(idx, r.u32());
                                if (idx >= s.size_of(sort))
                                    return fail(std::string(to_string(sort)) + " index " +
                                                std::to_string(idx) + " out of bounds");
                                auto item = item_desc(s, sort, idx);
                                if (!item) return fail("invalid sort for an inline export");
                                // Types exported from the bundle get an identity of their own, as
                                // in any other export. The list of items below still holds the
                                // original index.
                                ExternDesc desc = named_copy(*item);
                                for (const auto& key : local.export_keys)
                                    if (key == name.parsed.key)
                                        return fail("export name `" + name.name + "` already defined");
                                CHECK(check_annotated(name.parsed, name.name, desc, local.export_resource_names));
                                if (desc.tag == ExternDesc::Tag::Type && desc.type->tag == TypeDef::Tag::Resource)
                                    local.export_resource_names[name.name] = name_key(desc.type->resource);
                                local.export_keys.push_back(name.parsed.key);
                                local.exports.push_back({name.name, desc});
                                d.items.push_back({name.name, SortIdx{sort, idx}});
                            }
                            auto it = std::make_shared<InstanceType>();
                            it->exports = std::move(local.exports);
                            for (const auto& e : it->exports) it->size += desc_size(e.desc);
                            type = it;
                        } else {
                            return fail("invalid instance form");
                        }
                        // Applies to both forms: exports can repeat a large type many times, so
                        // the sum is tested even though the single parts were within the limit.
                        CHECK(check_size(type->size));
                        s.instances.push_back(type);
                        ast->definitions.push_back(std::move(d));
                    }
                    return {};
                }
                case 6: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        // The alias has already added its target to the index space when this
                        // returns; only the record for the list of definitions is left to store.
                        TRY(a, alias(r, s, false));
                        ast->definitions.push_back(std::move(a));
                    }
                    return {};
                }
                case 7: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        TRY(td, deftype(r, s, nesting + 1));
                        // The index has to be taken before the push, while the size of the vector
                        // is still the index that the new type will get.
                        ast->definitions.push_back(TypeDefinition{static_cast<uint32_t>(s.types.size())});
                        s.types.push_back(td);
                    }
                    return {};
                }
                case 8: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        CanonDef d;
                        TRY(op, r.u8());
                        switch (op) {
                            case 0x00: {
                                TRY(z, r.u8());
                                if (z != 0x00) return fail("invalid canonical lift");
                                TRY(f, r.u32());
                                if (f >= s.core_funcs.size())
                                    return fail("core function index " + std::to_string(f) + " out of bounds");
                                TRY(o, options(r, s));
                                TRY(ti, r.u32());
                                TRY(td, type_at(s, ti));
                                if (td->tag != TypeDef::Tag::Func)
                                    return fail("type index " + std::to_string(ti) + " is not a function type");
                                // Must come before the signature is compared, since it gives the
                                // clearer message when memory or `realloc` is missing.
                                CHECK(check_options(o, *td->func, true, s));
                                // The core signature is derived from the component type, and the
                                // core function must match it exactly. The two sides differ in how
                                // values that do not fit are passed, which is what the second
                                // argument selects: false for lifting, true for lowering.
                                auto sig = core_signature(*td->func, false);
                                if (!(s.core_funcs[f] == sig))
                                    return fail("lowered function type " + wasm::to_string(s.core_funcs[f]) +
                                                " does not match the lifted type's core signature " +
                                                wasm::to_string(sig));
                                d.kind = CanonDef::Kind::Lift;
                                d.func = f;
                                d.type = ti;
                                d.options = o;
                                // Lifting makes a component function out of a core one, so the
                                // function space grows. Lowering does the reverse and appends to
                                // the core functions.
                                s.funcs.push_back(td->func);
                                break;
                            }
                            case 0x01: {
                                TRY(z, r.u8());
                                if (z != 0x00) return fail("invalid canonical lower");
                                TRY(f, r.u32());
                                if (f >= s.funcs.size())
                                    return fail("function index " + std::to_string(f) + " out of bounds");
                                TRY(o, options(r, s));
                                CHECK(check_options(o, *s.funcs[f], false, s));
                                d.kind = CanonDef::Kind::Lower;
                                d.func = f;
                                d.options = o;
                                s.core_funcs.push_back(core_signature(*s.funcs[f], true));
                                break;
                            }
                            case 0x02:
                            case 0x03:
                            case 0x04: {
                                TRY(ti, r.u32());
                                TRY(td, type_at(s, ti));
                                if (td->tag != TypeDef::Tag::Resource)
                                    return fail("type index " + std::to_string(ti) + " is not a resource type");
                                // Dropping a handle is open to any component that can name the
                                // resource. Creating one or reading its representation is not, so
                                // an imported resource is refused for those two.
                                if (op != 0x03 && !s.defined_resources.count(td->resource.id))
                                    return fail(
                                        "resource.new and resource.rep need a resource defined by this "
                                        "component");
                                d.kind = op == 0x02   ? CanonDef::Kind::ResourceNew
                                         : op == 0x03 ? CanonDef::Kind::ResourceDrop
                                                      : CanonDef::Kind::ResourceRep;
                                d.type = ti;
                                // Creating takes a representation and returns a handle, reading
                                // takes a handle and returns the representation: both map i32 to
                                // i32. Dropping returns nothing, so its result list stays empty.
                                wasm::FuncType sig{{wasm::ValType::I32}, {}};
                                if (op != 0x03) sig.results.push_back(wasm::ValType::I32);
                                s.core_funcs.push_back(sig);
                                break;
                            }
                            default:
                                return fail(canon_unsupported(op));
                        }
                        ast->definitions.push_back(std::move(d));
                    }
                    return {};
                }
                case 9: {
                    if (s.has_start) return fail("component cannot have more than one start function");
                    s.has_start = true;
                    StartDef d;
                    TRY(f, r.u32());
                    if (f >= s.funcs.size())
                        return fail("function index " + std::to_string(f) + " out of bounds");
                    TRY(k, r.count());
                    for (uint32_t j = 0; j < k; ++j) {
                        TRY(v, r.u32());
                        if (v >= s.values) return fail("value index out of bounds");
                        d.args.push_back(v);
                    }
                    TRY(res, r.u32());
                    // Only the number of arguments and results is compared with the function type;
                    // the results then join the value space and receive the next value indices.
                    if (k != s.funcs[f]->params.size() || res != s.funcs[f]->results.size())
                        return fail("start function arity does not match its type");
                    d.func = f;
                    d.results = res;
                    s.values += res;
                    ast->definitions.push_back(std::move(d));
                    return {};
                }
                case 10: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        TRY(name, extern_name(r));
                        TRY(d, externtype(r, s));
                        // `declare` changes the descriptor, giving resources and value types their
                        // own identity, and the changed one is what the definition must store. It
                        // also gives the import its index.
                        CHECK(declare(s, true, name, d));
                        ast->definitions.push_back(ImportDef{name.name, d});
                    }
                    return {};
                }
                case 11: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        TRY(name, extern_name(r));
                        TRY(sort, read_sort(r));
                        TRY(idx, r.u32());
                        if (idx >= s.size_of(sort))
                            return fail(std::string(to_string(sort)) + " index " + std::to_string(idx) +
                                        " out of bounds");
                        TRY(has, r.u8());
                        // The item is looked up after its index was checked. Core functions,
                        // tables and the like give no descriptor, because they can leave a
                        // component only when lifted.
                        auto item = item_desc(s, sort, idx);
                        if (!item) return fail("core sorts other than modules cannot be exported");
                        ExternDesc desc = *item;
                        if (has == 1) {
                            TRY(asc, externtype(r, s));
                            // The binding is used for this one comparison and then dropped; what
                            // the ascription means for the exported type is worked out below.
                            Binding b;
                            if (auto c = check_extern(desc, asc, b, 0); !c)
                                return std::unexpected(
                                    c.error().context("type mismatch in export `" + name.name + "`"));
                            // The ascribed type is what the export's users see; the item stays as defined.
                            if (asc.tag == ExternDesc::Tag::Func) desc.func = asc.func;
                            if (asc.tag == ExternDesc::Tag::Instance) desc.instance = asc.instance;
                            if (asc.tag == ExternDesc::Tag::Component) desc.component = asc.component;
                            // A resource ascribed by equality is already known to be the same one,
                            // so the item's own definition can stay.
                            if (asc.tag == ExternDesc::Tag::Type && asc.type->tag != TypeDef::Tag::Resource)
                                desc.type = asc.type;
                            if (asc.tag == ExternDesc::Tag::Type && asc.fresh_resource) {
                                // Ascribed `(sub resource)`: an abstract resource of its own, backed by the item.
                                auto td = std::make_shared<TypeDef>(*desc.type);
                                td->resource = asc.type->resource;
                                td->defined_here = false;
                                desc.type = td;
                            }
                        } else if (has != 0) {
                            return fail("invalid optional extern type flag");
                        }
                        // An export also appends to the index space. Later definitions can refer
                        // to the exported item through this new index, and types have to be used
                        // through it if they are to count as named in further exports. The
                        // definition keeps the original index beside it.
                        CHECK(declare(s, false, name, desc));
                        ast->definitions.push_back(ExportDef{name.name, SortIdx{sort, idx}, desc});
                    }
                    return {};
                }
                case 12:
                    return fail("value definitions are not supported");
                default:
                    return fail("unknown section id " + std::to_string(id));
            }
        };
        auto res = section();
        // The walks over types may have stopped early with a made-up answer, so a section that
        // seems valid is refused once the counter has passed the limit. An error found before
        // stays as it is.
        if (res && t_steps > kMaxSteps) res = fail("component types are too large to validate");
        if (!res) return std::unexpected(where(res.error()));
        // The declared size must be used up exactly. Sections with free content skip their rest
        // themselves, so bytes left over mean that a count and the size disagree.
        if (!r.eof())
            return std::unexpected(
                where(Error("section size mismatch: unexpected data at the end of the section")));
    }
    // The scope is not used after this point, so its lists are moved out. Of the core spaces and
    // the values only the sizes are kept.
    ast->types = std::move(s.types);
    ast->funcs = std::move(s.funcs);
    ast->instances = std::move(s.instances);
    ast->components = std::move(s.components);
    ast->core_funcs = static_cast<uint32_t>(s.core_funcs.size());
    ast->core_tables = static_cast<uint32_t>(s.core_tables.size());
    ast->core_memories = static_cast<uint32_t>(s.core_memories.size());
    ast->core_globals = static_cast<uint32_t>(s.core_globals.size());
    ast->core_modules = static_cast<uint32_t>(s.core_modules.size());
    ast->core_instances = static_cast<uint32_t>(s.core_instances.size());
    ast->core_types = static_cast<uint32_t>(s.core_types.size());
    ast->values = s.values;
    ast->imports = std::move(s.imports);
    ast->exports = std::move(s.exports);
    return std::shared_ptr<const ComponentAst>(ast);
}

}  // namespace

// Reduces a compiled module to the types of its imports and exports, the form in which the decoder
// checks instantiations.
CoreModuleTypeRef core_module_type(const wasm::Module& m) {
    auto out = std::make_shared<CoreModuleType>();
    // Needed for exports only: an export names its item by kind and index, and the type has to be
    // fetched from the module. The imports below carry their types with them.
    auto convert = [&](wasm::ExternKind kind, uint32_t index, CoreExternType& t) {
        switch (kind) {
            case wasm::ExternKind::Func:
                t.kind = CoreExternType::Kind::Func;
                t.func = m.func_type(index);
                break;
            case wasm::ExternKind::Table:
                t.kind = CoreExternType::Kind::Table;
                t.table = m.table_type(index);
                break;
            case wasm::ExternKind::Memory:
                t.kind = CoreExternType::Kind::Memory;
                t.memory = m.memory_type(index);
                break;
            case wasm::ExternKind::Global:
                t.kind = CoreExternType::Kind::Global;
                t.global = m.global_type(index);
                break;
        }
    };
    for (const auto& imp : m.imports()) {
        CoreExternType t;
        switch (imp.kind) {
            case wasm::ExternKind::Func:
                t.kind = CoreExternType::Kind::Func;
                t.func = imp.func;
                break;
            case wasm::ExternKind::Table:
                t.kind = CoreExternType::Kind::Table;
                t.table = imp.table;
                break;
            case wasm::ExternKind::Memory:
                t.kind = CoreExternType::Kind::Memory;
                t.memory = imp.memory;
                break;
            case wasm::ExternKind::Global:
                t.kind = CoreExternType::Kind::Global;
                t.global = imp.global;
                break;
        }
        out->imports.push_back({imp.module, imp.name, t});
    }
    for (const auto& e : m.exports()) {
        CoreExternType t;
        convert(e.kind, e.index, t);
        out->exports.emplace_back(e.name, t);
    }
    return out;
}


const char* to_string(Sort s) {
    switch (s) {
        case Sort::CoreFunc:
            return "core func";
        case Sort::CoreTable:
            return "core table";
        case Sort::CoreMemory:
            return "core memory";
        case Sort::CoreGlobal:
            return "core global";
        case Sort::CoreTag:
            return "core tag";
        case Sort::CoreType:
            return "core type";
        case Sort::CoreModule:
            return "core module";
        case Sort::CoreInstance:
            return "core instance";
        case Sort::Func:
            return "func";
        case Sort::Value:
            return "value";
        case Sort::Type:
            return "type";
        case Sort::Component:
            return "component";
        case Sort::Instance:
            return "instance";
    }
    return "?";
}

const char* to_string(ExternDesc::Tag t) {
    switch (t) {
        case ExternDesc::Tag::CoreModule:
            return "core module";
        case ExternDesc::Tag::Func:
            return "func";
        case ExternDesc::Tag::Value:
            return "value";
        case ExternDesc::Tag::Type:
            return "type";
        case ExternDesc::Tag::Component:
            return "component";
        case ExternDesc::Tag::Instance:
            return "instance";
    }
    return "?";
}

// A linear search that returns a pointer into `exports`, or null. The pointer is valid as long as
// the instance type lives and its list is not changed.
const NamedExtern* InstanceType::find(std::string_view name) const {
    for (const auto& e : exports)
        if (e.name == name) return &e;
    return nullptr;
}

// Tells a component from a core module by the magic bytes and the layer field. The version bytes
// are not examined, so a component of another version still counts as one here and gets the more
// precise error from decode_component.
bool is_component(std::span<const uint8_t> bytes) {
    return bytes.size() >= 8 && bytes[0] == 0x00 && bytes[1] == 0x61 && bytes[2] == 0x73 &&
           bytes[3] == 0x6D && bytes[6] == 0x01 && bytes[7] == 0x00;
}

Result<std::shared_ptr<const ComponentAst>> decode_component(std::span<const uint8_t> bytes,
                                                             const CoreModuleTyper& core_modules) {
    Decoder d(core_modules);
    // The step counter belongs to the thread and keeps its value between calls, so it must be
    // reset here; otherwise a decode would inherit the steps of the one before. Nested components
    // do not pass through this function and keep counting.
    t_steps = 0;
    return d.component(bytes, nullptr, 0);
}

Result<std::shared_ptr<const ComponentAst>> decode_component(std::span<const uint8_t> bytes) {
    // For callers without an engine of their own. It lives only for this call, and the typer below
    // refers to it, so neither may be kept. The result holds types and sizes but no compiled code.
    wasm::Engine engine(wasm::Config{false, false});
    CoreModuleTyper typer = [&](std::span<const uint8_t> module) -> Result<CoreModuleTypeRef> {
        auto m = engine.compile(module);
        if (!m) return std::unexpected(m.error());
        return core_module_type(*m);
    };
    return decode_component(bytes, typer);
}

// The names appear in the order in which the binary declares the imports and are copied, so the
// list does not depend on the AST afterwards.
std::vector<std::string> import_names(const ComponentAst& c) {
    std::vector<std::string> out;
    out.reserve(c.imports.size());
    for (const auto& i : c.imports) out.push_back(i.name);
    return out;
}

}  // namespace wasm::component
