// Helpers for tests that run the real JS-runtime components built in plugin-runtime/dist.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wasm/component/instance.h"

namespace wasi_test {

using wasm::component::Kind;
using wasm::component::ResourceId;
using wasm::component::TypeRef;
using wasm::component::Val;
using wasm::component::ValType;

// An error with its causes on one line.
inline std::string chain(const wasm::Error& e) {
    std::string all = e.message;
    for (const auto& c : e.causes) all += " | " + c;
    return all;
}

inline std::optional<std::vector<uint8_t>> read_component(const std::string& name) {
    std::ifstream in(std::string(PLUGIN_DIST) + "/" + name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool is_wasi(const std::string& name) { return name.rfind("wasi:", 0) == 0; }

// A copy of `t` with the component's resources replaced by the host's.
inline TypeRef rebind(const TypeRef& t, const std::map<uint64_t, ResourceId>& map) {
    if (!t) return t;
    auto out = std::make_shared<ValType>(*t);
    if (t->kind == Kind::Own || t->kind == Kind::Borrow) {
        if (auto it = map.find(t->resource.id); it != map.end()) out->resource = it->second;
    }
    for (auto& f : out->fields) f.type = rebind(f.type, map);
    for (auto& e : out->elems) e = rebind(e, map);
    for (auto& c : out->cases) c.type = rebind(c.type, map);
    out->ok = rebind(t->ok, map);
    out->err = rebind(t->err, map);
    return out;
}

// The plain value of a type: ok of a result, none, empty lists and strings, zeroes, the first case.
inline Val plain_value(const ValType& t) {
    switch (t.kind) {
    case Kind::Bool: return Val::bool_(false);
    case Kind::String: return Val::string("");
    case Kind::List: return Val::list({});
    case Kind::Option: return Val::none();
    case Kind::Result: return Val::ok(t.ok ? std::optional<Val>(plain_value(*t.ok)) : std::nullopt);
    case Kind::Record:
    case Kind::Tuple: {
        std::vector<Val> items;
        for (const auto& f : t.fields) items.push_back(plain_value(*f.type));
        for (const auto& e : t.elems) items.push_back(plain_value(*e));
        Val v = t.kind == Kind::Record ? Val::record(std::move(items)) : Val::tuple(std::move(items));
        return v;
    }
    case Kind::Variant:
        return Val::variant(0, t.cases[0].type ? std::optional<Val>(plain_value(*t.cases[0].type)) : std::nullopt);
    case Kind::Enum: return Val::enum_(0);
    case Kind::Flags: return Val::flags(0);
    case Kind::F32: return Val::f32(0);
    case Kind::F64: return Val::f64(0);
    case Kind::Char: return Val::char_('a');
    default: {
        Val v;
        v.kind = t.kind;
        return v;
    }
    }
}

}  // namespace wasi_test
