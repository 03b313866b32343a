#include "wasm/component/binary.h"

#include <cstring>

namespace wasm::component {

namespace {

constexpr uint32_t kMaxNesting = 64;     // nested components and type declarators
constexpr uint32_t kMaxTypeDepth = 100;  // nesting of one value type
constexpr uint64_t kMaxElemSize = 1u << 28;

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
            if (shift >= 35) return fail("integer representation too long");
            auto b = u8();
            if (!b) return std::unexpected(b.error());
            byte = *b;
            result |= static_cast<int64_t>(byte & 0x7F) << shift;
            shift += 7;
        } while (byte & 0x80);
        if (shift < 64 && (byte & 0x40)) result |= -(static_cast<int64_t>(1) << shift);
        if (result < -(int64_t(1) << 32) || result >= (int64_t(1) << 32)) return fail("integer too large");
        return result;
    }
    Result<std::span<const uint8_t>> bytes(size_t n) {
        if (n > remaining()) return fail("unexpected end of input");
        auto s = b_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    Result<std::string> name() {
        auto n = u32();
        if (!n) return std::unexpected(n.error());
        auto s = bytes(*n);
        if (!s) return std::unexpected(s.error());
        std::string out(reinterpret_cast<const char*>(s->data()), s->size());
        if (!valid_utf8(out)) return fail("malformed UTF-8 encoding");
        return out;
    }
    // A vector count, refused when the remaining bytes could not hold that many elements.
    Result<uint32_t> count() {
        auto n = u32();
        if (!n) return n;
        if (*n > remaining())
            return fail("vector length " + std::to_string(*n) + " exceeds the remaining input");
        return n;
    }

    static bool valid_utf8(std::string_view s) {
        size_t i = 0;
        while (i < s.size()) {
            unsigned char c = s[i];
            size_t n;
            uint32_t cp;
            if (c < 0x80) {
                ++i;
                continue;
            }
            if ((c & 0xE0) == 0xC0) {
                n = 1;
                cp = c & 0x1F;
            } else if ((c & 0xF0) == 0xE0) {
                n = 2;
                cp = c & 0x0F;
            } else if ((c & 0xF8) == 0xF0) {
                n = 3;
                cp = c & 0x07;
            } else
                return false;
            for (size_t k = 1; k <= n; ++k) {
                if (i + k >= s.size()) return false;
                unsigned char d = s[i + k];
                if ((d & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (d & 0x3F);
            }
            if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
                cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            i += n + 1;
        }
        return true;
    }

  private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
    size_t base_ = 0;
};

#define TRY(var, expr)                                     \
    auto var##_r = (expr);                                 \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)
#define CHECK(expr)                                              \
    do {                                                         \
        auto check_r_ = (expr);                                  \
        if (!check_r_) return std::unexpected(check_r_.error()); \
    } while (0)

// An index space scope: a component, a component type or an instance type.
struct Scope {
    Scope* parent = nullptr;
    bool is_component = false;
    std::vector<TypeDefRef> types;
    std::vector<FuncTypeRef> funcs;
    std::vector<InstanceTypeRef> instances;
    std::vector<ComponentTypeRef> components;
    uint32_t core_funcs = 0, core_tables = 0, core_memories = 0, core_globals = 0, core_tags = 0,
             core_modules = 0, core_instances = 0, core_types = 0, values = 0;
    std::vector<NamedExtern> imports, exports;

    uint32_t* core_count(Sort s) {
        switch (s) {
            case Sort::CoreFunc:
                return &core_funcs;
            case Sort::CoreTable:
                return &core_tables;
            case Sort::CoreMemory:
                return &core_memories;
            case Sort::CoreGlobal:
                return &core_globals;
            case Sort::CoreTag:
                return &core_tags;
            case Sort::CoreModule:
                return &core_modules;
            case Sort::CoreInstance:
                return &core_instances;
            case Sort::CoreType:
                return &core_types;
            case Sort::Value:
                return &values;
            default:
                return nullptr;
        }
    }
    uint64_t size_of(Sort s) {
        switch (s) {
            case Sort::Func:
                return funcs.size();
            case Sort::Type:
                return types.size();
            case Sort::Instance:
                return instances.size();
            case Sort::Component:
                return components.size();
            default:
                return *core_count(s);
        }
    }
};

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

// Core types are decoded only far enough to skip them safely and count them.
Result<void> skip_core_valtype(Reader& r) {
    TRY(b, r.u8());
    switch (b) {
        case 0x7F:
        case 0x7E:
        case 0x7D:
        case 0x7C:
        case 0x7B:
        case 0x70:
        case 0x6F:
            return {};
    }
    return fail("unsupported core value type " + std::to_string(b));
}

Result<void> skip_limits(Reader& r) {
    TRY(flags, r.u8());
    if (flags > 0x07) return fail("invalid limits flags");
    if (flags & 0x04) return fail("64-bit limits are not supported");
    CHECK(r.u32());
    if (flags & 0x01) CHECK(r.u32());
    return {};
}

Result<void> skip_core_externtype(Reader& r) {
    TRY(kind, r.u8());
    switch (kind) {
        case 0x00:
            CHECK(r.u32());
            return {};
        case 0x01:
            CHECK(skip_core_valtype(r));
            return skip_limits(r);
        case 0x02:
            return skip_limits(r);
        case 0x03: {
            CHECK(skip_core_valtype(r));
            TRY(m, r.u8());
            if (m > 1) return fail("invalid global mutability");
            return {};
        }
        case 0x04: {
            TRY(z, r.u8());
            if (z != 0) return fail("invalid tag type");
            CHECK(r.u32());
            return {};
        }
    }
    return fail("invalid core extern type " + std::to_string(kind));
}

Result<bool> read_core_type(Reader& r, uint32_t nesting) {
    TRY(form, r.u8());
    if (form == 0x60) {
        for (int i = 0; i < 2; ++i) {
            TRY(n, r.count());
            for (uint32_t k = 0; k < n; ++k) CHECK(skip_core_valtype(r));
        }
        return false;
    }
    if (form == 0x50) {
        if (nesting > kMaxNesting) return fail("nesting too deep");
        TRY(n, r.count());
        for (uint32_t k = 0; k < n; ++k) {
            TRY(decl, r.u8());
            switch (decl) {
                case 0x00:
                    CHECK(r.name());
                    CHECK(r.name());
                    CHECK(skip_core_externtype(r));
                    break;
                case 0x01: {
                    TRY(is_module, read_core_type(r, nesting + 1));
                    if (is_module) return fail("module types cannot be declared inside module types");
                    break;
                }
                case 0x02: {
                    TRY(s, r.u8());
                    TRY(k2, r.u8());
                    if (s != 0x10 || k2 != 0x01) return fail("invalid alias in module type");
                    CHECK(r.u32());
                    CHECK(r.u32());
                    break;
                }
                case 0x03:
                    CHECK(r.name());
                    CHECK(skip_core_externtype(r));
                    break;
                default:
                    return fail("invalid module type declaration " + std::to_string(decl));
            }
        }
        return true;
    }
    return fail("unsupported core type form " + std::to_string(form) + " (GC types are not supported)");
}

class Decoder {
  public:
    Result<std::shared_ptr<const ComponentAst>> component(std::span<const uint8_t> bytes, Scope* parent,
                                                          uint32_t nesting);

  private:
    Result<TypeRef> valtype(Reader& r, Scope& s);
    Result<TypeDefRef> deftype(Reader& r, Scope& s, uint32_t nesting);
    Result<TypeRef> defvaltype(Reader& r, Scope& s, uint8_t op);
    Result<FuncTypeRef> functype(Reader& r, Scope& s, bool async);
    Result<ExternDesc> externtype(Reader& r, Scope& s);
    Result<void> add_extern(Scope& s, const ExternDesc& d);
    Result<InstanceTypeRef> instancetype(Reader& r, Scope& s, uint32_t nesting, bool component,
                                         ComponentTypeRef* comp_out);
    Result<AliasDef> alias(Reader& r, Scope& s, bool in_declarator);
    Result<std::string> extern_name(Reader& r);
    Result<TypeDefRef> type_at(Scope& s, uint32_t idx);
};

Result<TypeDefRef> Decoder::type_at(Scope& s, uint32_t idx) {
    if (idx >= s.types.size()) return fail("type index " + std::to_string(idx) + " out of bounds");
    return s.types[idx];
}

Result<TypeRef> Decoder::valtype(Reader& r, Scope& s) {
    TRY(v, r.s33());
    if (v < 0) {
        uint8_t op = static_cast<uint8_t>(v & 0x7F);
        if (op < 0x73) return fail("invalid primitive value type " + std::to_string(op));
        return defvaltype(r, s, op);
    }
    TRY(td, type_at(s, static_cast<uint32_t>(v)));
    if (td->tag != TypeDef::Tag::Value)
        return fail("type index " + std::to_string(v) + " is not a value type");
    return td->value;
}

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
                TRY(ty, valtype(r, s));
                for (const auto& f : fields)
                    if (f.name == name)
                        return fail("record field name `" + name + "` conflicts with a previous field");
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
                TRY(has, r.u8());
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
                    if (c.name == name)
                        return fail("variant case name `" + name + "` conflicts with a previous case");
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
            if (op == 0x6e && n > 32) return fail("cannot have more than 32 flags");
            std::vector<std::string> labels;
            labels.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                TRY(name, r.name());
                for (const auto& l : labels)
                    if (l == name) return fail("name `" + name + "` conflicts with a previous name");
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
    if (out->depth > kMaxTypeDepth) return fail("type nesting is too deep");
    if (elem_size64(*out) >= kMaxElemSize) return fail("type is too large");
    return out;
}

Result<FuncTypeRef> Decoder::functype(Reader& r, Scope& s, bool async) {
    auto f = std::make_shared<FuncType>();
    f->async = async;
    TRY(n, r.count());
    for (uint32_t i = 0; i < n; ++i) {
        TRY(name, r.name());
        TRY(ty, valtype(r, s));
        for (const auto& p : f->params)
            if (p.name == name)
                return fail("function parameter name `" + name + "` conflicts with a previous parameter");
        f->params.push_back({std::move(name), std::move(ty)});
    }
    TRY(form, r.u8());
    if (form == 0x00) {
        TRY(ty, valtype(r, s));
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
    return f;
}

Result<std::string> Decoder::extern_name(Reader& r) {
    TRY(kind, r.u8());
    if (kind > 0x02) return fail("invalid extern name kind " + std::to_string(kind));
    TRY(name, r.name());
    if (name.empty()) return fail("extern name cannot be empty");
    if (kind == 0x02) {
        TRY(n, r.count());
        for (uint32_t i = 0; i < n; ++i) {
            TRY(a, r.u8());
            if (a > 0x02) return fail("invalid extern name attribute");
            CHECK(r.name());
        }
    }
    return name;
}

Result<ExternDesc> Decoder::externtype(Reader& r, Scope& s) {
    TRY(kind, r.u8());
    ExternDesc d;
    switch (kind) {
        case 0x00: {
            TRY(b, r.u8());
            if (b != 0x11) return fail("invalid core module extern type");
            TRY(idx, r.u32());
            if (idx >= s.core_types) return fail("core type index " + std::to_string(idx) + " out of bounds");
            d.tag = ExternDesc::Tag::CoreModule;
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
                d.type = td;
            } else if (bound == 0x01) {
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

Result<void> Decoder::add_extern(Scope& s, const ExternDesc& d) {
    switch (d.tag) {
        case ExternDesc::Tag::CoreModule:
            s.core_modules++;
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
    return {};
}

namespace {
// Names a fresh resource after the import or export that declared it, for messages.
void name_resource(ExternDesc& d, const std::string& name) {
    if (d.fresh_resource) {
        auto td = std::make_shared<TypeDef>(*d.type);
        td->resource.name = name;
        d.type = td;
    }
}

bool names_clash(const std::vector<NamedExtern>& list, const std::string& name) {
    for (const auto& e : list)
        if (e.name == name) return true;
    return false;
}

// What item `idx` of `sort` (already checked against the scope's size) describes as an export; nothing for the
// core sorts other than modules, which cannot be exported from a component.
std::optional<ExternDesc> item_desc(const Scope& s, Sort sort, uint32_t idx) {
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
        case Sort::CoreModule: desc.tag = ExternDesc::Tag::CoreModule; break;
        case Sort::Value: desc.tag = ExternDesc::Tag::Value; break;
        default: return std::nullopt;
    }
    return desc;
}
}  // namespace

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
        d.fresh_resource = false;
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
        CHECK(add_extern(s, d));
        return a;
    }
    if (kind == 0x01) {
        if (in_declarator) return fail("core export aliases are not allowed in a type declaration");
        a.kind = AliasDef::Kind::CoreExport;
        TRY(inst, r.u32());
        TRY(name, r.name());
        a.instance = inst;
        a.name = name;
        if (inst >= s.core_instances)
            return fail("core instance index " + std::to_string(inst) + " out of bounds");
        uint32_t* c = s.core_count(sort);
        if (!c || sort == Sort::CoreType || sort == Sort::CoreModule || sort == Sort::CoreInstance)
            return fail("invalid sort for a core export alias");
        (*c)++;
        return a;
    }
    if (kind == 0x02) {
        a.kind = AliasDef::Kind::Outer;
        TRY(ct, r.u32());
        TRY(idx, r.u32());
        a.outer_count = ct;
        a.outer_index = idx;
        Scope* target = &s;
        for (uint32_t i = 0; i < ct; ++i) {
            target = target->parent;
            if (!target) return fail("invalid outer alias count of " + std::to_string(ct));
        }
        switch (sort) {
            case Sort::Type:
                if (idx >= target->types.size())
                    return fail("type index " + std::to_string(idx) + " out of bounds");
                s.types.push_back(target->types[idx]);
                break;
            case Sort::CoreType:
                if (idx >= target->core_types) return fail("core type index out of bounds");
                s.core_types++;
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
                if (idx >= target->core_modules) return fail("module index out of bounds");
                s.core_modules++;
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
    if (nesting > kMaxNesting) return fail("nesting too deep");
    Scope s;
    s.parent = &parent;
    TRY(n, r.count());
    for (uint32_t i = 0; i < n; ++i) {
        TRY(decl, r.u8());
        switch (decl) {
            case 0x00: {
                TRY(is_module, read_core_type(r, nesting + 1));
                (void)is_module;
                s.core_types++;
                break;
            }
            case 0x01: {
                TRY(td, deftype(r, s, nesting + 1));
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
                if (decl == 0x03 && !component) return fail("imports are not allowed in instance types");
                TRY(name, extern_name(r));
                TRY(d, externtype(r, s));
                name_resource(d, name);
                auto& list = decl == 0x03 ? s.imports : s.exports;
                if (names_clash(list, name))
                    return fail("name `" + name + "` conflicts with previous name `" + name + "`");
                list.push_back({name, d});
                CHECK(add_extern(s, d));
                break;
            }
            default:
                return fail("invalid type declaration " + std::to_string(decl));
        }
    }
    if (component) {
        auto c = std::make_shared<ComponentType>();
        c->imports = std::move(s.imports);
        c->exports = std::move(s.exports);
        *comp_out = c;
        return InstanceTypeRef{};
    }
    auto it = std::make_shared<InstanceType>();
    it->exports = std::move(s.exports);
    return InstanceTypeRef(it);
}

Result<TypeDefRef> Decoder::deftype(Reader& r, Scope& s, uint32_t nesting) {
    TRY(v, r.s33());
    auto td = std::make_shared<TypeDef>();
    if (v >= 0) return fail("invalid type definition");
    uint8_t op = static_cast<uint8_t>(v & 0x7F);
    switch (op) {
        case 0x40:
        case 0x43: {
            TRY(f, functype(r, s, op == 0x43));
            td->tag = TypeDef::Tag::Func;
            td->func = f;
            return td;
        }
        case 0x41: {
            ComponentTypeRef c;
            CHECK(instancetype(r, s, nesting, true, &c));
            td->tag = TypeDef::Tag::Component;
            td->component = c;
            return td;
        }
        case 0x42: {
            TRY(it, instancetype(r, s, nesting, false, nullptr));
            td->tag = TypeDef::Tag::Instance;
            td->instance = it;
            return td;
        }
        case 0x3f: {
            TRY(rep, r.u8());
            if (rep != 0x7F) return fail("resources can only be represented by `i32`");
            TRY(has, r.u8());
            td->tag = TypeDef::Tag::Resource;
            td->resource = fresh_resource("");
            td->defined_here = true;
            if (has == 1) {
                TRY(f, r.u32());
                if (f >= s.core_funcs)
                    return fail("core function index " + std::to_string(f) + " out of bounds");
                td->dtor = f;
            } else if (has != 0) {
                return fail("invalid optional destructor flag");
            }
            return td;
        }
        default: {
            TRY(vt, defvaltype(r, s, op));
            td->tag = TypeDef::Tag::Value;
            td->value = vt;
            return td;
        }
    }
}

Result<CanonOptions> read_options(Reader& r, Scope& s) {
    CanonOptions o;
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
                if (o.memory) return fail("`memory` is specified more than once");
                if (m >= s.core_memories) return fail("memory index " + std::to_string(m) + " out of bounds");
                o.memory = m;
                break;
            }
            case 0x04:
            case 0x05: {
                TRY(f, r.u32());
                auto& slot = op == 0x04 ? o.realloc : o.post_return;
                if (slot) return fail("canonical option specified more than once");
                if (f >= s.core_funcs)
                    return fail("core function index " + std::to_string(f) + " out of bounds");
                slot = f;
                break;
            }
            case 0x06:
            case 0x07:
                return fail("asynchronous canonical options are not supported");
            default:
                return fail("invalid canonical option " + std::to_string(op));
        }
    }
    return o;
}

Result<std::shared_ptr<const ComponentAst>> Decoder::component(std::span<const uint8_t> bytes, Scope* parent,
                                                               uint32_t nesting) {
    if (nesting > kMaxNesting) return fail("nesting too deep");
    static const uint8_t preamble[8] = {0x00, 0x61, 0x73, 0x6D, 0x0d, 0x00, 0x01, 0x00};
    if (bytes.size() < 8 || std::memcmp(bytes.data(), preamble, 4) != 0)
        return fail("magic header not detected");
    if (bytes[6] != 0x01 || bytes[7] != 0x00) return fail("not a component: the layer field is not 1");
    if (bytes[4] != 0x0d || bytes[5] != 0x00) return fail("unknown component version");

    auto ast = std::make_shared<ComponentAst>();
    Scope s;
    s.parent = parent;
    s.is_component = true;
    Reader top(bytes.subspan(8), 8);
    while (!top.eof()) {
        TRY(id, top.u8());
        TRY(size, top.u32());
        size_t base = top.offset();
        TRY(body, top.bytes(size));
        Reader r(body, base);
        auto where = [&](Error e) {
            return e.context("in section " + std::to_string(id) + " at offset " + std::to_string(base));
        };
        auto section = [&]() -> Result<void> {
            switch (id) {
                case 0:
                    CHECK(r.name());
                    (void)r.bytes(r.remaining());
                    return {};
                case 1: {
                    if (body.size() < 8 || body[4] != 0x01 || body[6] != 0x00 || body[7] != 0x00)
                        return fail("core module section does not hold a core module");
                    ast->definitions.push_back(CoreModuleDef{std::vector<uint8_t>(body.begin(), body.end())});
                    s.core_modules++;
                    (void)r.bytes(r.remaining());
                    return {};
                }
                case 2: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        CoreInstanceDef d;
                        TRY(form, r.u8());
                        if (form == 0x00) {
                            TRY(m, r.u32());
                            if (m >= s.core_modules)
                                return fail("module index " + std::to_string(m) + " out of bounds");
                            d.module = m;
                            TRY(k, r.count());
                            for (uint32_t j = 0; j < k; ++j) {
                                TRY(name, r.name());
                                TRY(tag, r.u8());
                                if (tag != 0x12) return fail("only instances can be instantiation arguments");
                                TRY(inst, r.u32());
                                if (inst >= s.core_instances)
                                    return fail("core instance index out of bounds");
                                d.args.emplace_back(std::move(name), inst);
                            }
                        } else if (form == 0x01) {
                            d.instantiate = false;
                            TRY(k, r.count());
                            for (uint32_t j = 0; j < k; ++j) {
                                TRY(name, r.name());
                                TRY(sort, read_core_sort(r));
                                TRY(idx, r.u32());
                                uint32_t* c = s.core_count(sort);
                                if (sort == Sort::CoreType || sort == Sort::CoreModule ||
                                    sort == Sort::CoreInstance)
                                    return fail("invalid sort for an inline core export");
                                if (idx >= *c)
                                    return fail("core index " + std::to_string(idx) + " out of bounds");
                                d.exports.push_back({std::move(name), sort, idx});
                            }
                        } else {
                            return fail("invalid core instance form");
                        }
                        ast->definitions.push_back(std::move(d));
                        s.core_instances++;
                    }
                    return {};
                }
                case 3: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        TRY(is_module, read_core_type(r, nesting + 1));
                        ast->definitions.push_back(CoreTypeDef{is_module});
                        s.core_types++;
                    }
                    return {};
                }
                case 4: {
                    TRY(nested, component(body, &s, nesting + 1));
                    auto ct = std::make_shared<ComponentType>(nested->type());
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
                        auto it = std::make_shared<InstanceType>();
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
                            const auto& ct = s.components[c];
                            // Every import of the component must be supplied.
                            for (const auto& imp : ct->imports) {
                                bool found = false;
                                for (const auto& a : d.items) found = found || a.first == imp.name;
                                if (!found) return fail("missing import named `" + imp.name + "`");
                            }
                            it->exports = ct->exports;
                        } else if (form == 0x01) {
                            d.instantiate = false;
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
                                ExternDesc desc = *item;
                                if (names_clash(it->exports, name))
                                    return fail("export name `" + name + "` conflicts with previous name");
                                it->exports.push_back({name, desc});
                                d.items.push_back({std::move(name), SortIdx{sort, idx}});
                            }
                        } else {
                            return fail("invalid instance form");
                        }
                        s.instances.push_back(it);
                        ast->definitions.push_back(std::move(d));
                    }
                    return {};
                }
                case 6: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        TRY(a, alias(r, s, false));
                        ast->definitions.push_back(std::move(a));
                    }
                    return {};
                }
                case 7: {
                    TRY(n, r.count());
                    for (uint32_t i = 0; i < n; ++i) {
                        TRY(td, deftype(r, s, nesting + 1));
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
                                if (f >= s.core_funcs)
                                    return fail("core function index " + std::to_string(f) +
                                                " out of bounds");
                                TRY(o, read_options(r, s));
                                TRY(ti, r.u32());
                                TRY(td, type_at(s, ti));
                                if (td->tag != TypeDef::Tag::Func)
                                    return fail("type index " + std::to_string(ti) +
                                                " is not a function type");
                                if (td->func->async) return fail("asynchronous functions are not supported");
                                d.kind = CanonDef::Kind::Lift;
                                d.func = f;
                                d.type = ti;
                                d.options = o;
                                s.funcs.push_back(td->func);
                                break;
                            }
                            case 0x01: {
                                TRY(z, r.u8());
                                if (z != 0x00) return fail("invalid canonical lower");
                                TRY(f, r.u32());
                                if (f >= s.funcs.size())
                                    return fail("function index " + std::to_string(f) + " out of bounds");
                                TRY(o, read_options(r, s));
                                d.kind = CanonDef::Kind::Lower;
                                d.func = f;
                                d.options = o;
                                s.core_funcs++;
                                break;
                            }
                            case 0x02:
                            case 0x03:
                            case 0x04: {
                                TRY(ti, r.u32());
                                TRY(td, type_at(s, ti));
                                if (td->tag != TypeDef::Tag::Resource)
                                    return fail("type index " + std::to_string(ti) +
                                                " is not a resource type");
                                if (op != 0x03 && !td->defined_here)
                                    return fail(
                                        "resource.new and resource.rep need a resource defined by this "
                                        "component");
                                d.kind = op == 0x02   ? CanonDef::Kind::ResourceNew
                                         : op == 0x03 ? CanonDef::Kind::ResourceDrop
                                                      : CanonDef::Kind::ResourceRep;
                                d.type = ti;
                                s.core_funcs++;
                                break;
                            }
                            default:
                                return fail("unsupported canonical function " + std::to_string(op));
                        }
                        ast->definitions.push_back(std::move(d));
                    }
                    return {};
                }
                case 9: {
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
                        name_resource(d, name);
                        if (names_clash(s.imports, name))
                            return fail("import name `" + name + "` conflicts with previous name");
                        s.imports.push_back({name, d});
                        CHECK(add_extern(s, d));
                        ast->definitions.push_back(ImportDef{name, d});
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
                        auto item = item_desc(s, sort, idx);
                        if (!item) return fail("core sorts other than modules cannot be exported");
                        ExternDesc desc = *item;
                        if (has == 1) {
                            TRY(asc, externtype(r, s));
                            if (asc.tag != desc.tag)
                                return fail("export `" + name + "` has a type of another kind than its item");
                            if (asc.tag == ExternDesc::Tag::Func) desc.func = asc.func;
                            if (asc.tag == ExternDesc::Tag::Instance) desc.instance = asc.instance;
                        } else if (has != 0) {
                            return fail("invalid optional extern type flag");
                        }
                        if (names_clash(s.exports, name))
                            return fail("export name `" + name + "` conflicts with previous name");
                        s.exports.push_back({name, desc});
                        CHECK(add_extern(s, desc));
                        ast->definitions.push_back(ExportDef{name, SortIdx{sort, idx}, desc});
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
        if (!res) return std::unexpected(where(res.error()));
        if (!r.eof())
            return std::unexpected(
                where(Error("section size mismatch: unexpected data at the end of the section")));
    }
    ast->types = std::move(s.types);
    ast->funcs = std::move(s.funcs);
    ast->instances = std::move(s.instances);
    ast->components = std::move(s.components);
    ast->core_funcs = s.core_funcs;
    ast->core_tables = s.core_tables;
    ast->core_memories = s.core_memories;
    ast->core_globals = s.core_globals;
    ast->core_modules = s.core_modules;
    ast->core_instances = s.core_instances;
    ast->core_types = s.core_types;
    ast->values = s.values;
    ast->imports = std::move(s.imports);
    ast->exports = std::move(s.exports);
    return std::shared_ptr<const ComponentAst>(ast);
}

}  // namespace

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

const NamedExtern* InstanceType::find(std::string_view name) const {
    for (const auto& e : exports)
        if (e.name == name) return &e;
    return nullptr;
}

bool is_component(std::span<const uint8_t> bytes) {
    return bytes.size() >= 8 && bytes[0] == 0x00 && bytes[1] == 0x61 && bytes[2] == 0x73 &&
           bytes[3] == 0x6D && bytes[6] == 0x01 && bytes[7] == 0x00;
}

Result<std::shared_ptr<const ComponentAst>> decode_component(std::span<const uint8_t> bytes) {
    Decoder d;
    return d.component(bytes, nullptr, 0);
}

std::vector<std::string> import_names(const ComponentAst& c) {
    std::vector<std::string> out;
    out.reserve(c.imports.size());
    for (const auto& i : c.imports) out.push_back(i.name);
    return out;
}

}  // namespace wasm::component
