// The value and function types of components, and the structural check that the linker runs when it
// matches a component's imports against what the host registered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wasm/core/error.h"

namespace wasm::component {

enum class Kind : uint8_t {
    Bool,
    S8,
    U8,
    S16,
    U16,
    S32,
    U32,
    S64,
    U64,
    F32,
    F64,
    Char,
    String,
    List,
    Record,
    Tuple,
    Variant,
    Enum,
    Flags,
    Option,
    Result,
    Own,
    Borrow,
};

const char* to_string(Kind k);

struct ValType;
using TypeRef = std::shared_ptr<const ValType>;

struct Field {
    std::string name;
    TypeRef type;
};

struct Case {
    std::string name;
    TypeRef type;  // null: the case carries nothing
};

// The identity of a resource type. Host resources and the abstract resources a component declares draw
// their ids from one process-wide counter, so two ids are equal only for the same resource.
struct ResourceId {
    uint64_t id = 0;
    std::string name;  // for messages
    // The export or import through which a component refers to the resource (its own type index for it),
    // when not `id`: what decides whether a type may be exported. Not part of the identity.
    uint64_t name_id = 0;
    bool operator==(const ResourceId& o) const { return id == o.id; }
};
ResourceId fresh_resource(std::string name);
// A fresh number from the same counter, for `ResourceId::name_id`.
uint64_t fresh_resource_number();

struct ValType {
    Kind kind = Kind::Bool;
    std::vector<Field> fields;        // Record
    std::vector<TypeRef> elems;       // List (1), Tuple, Option (1)
    std::vector<Case> cases;          // Variant
    std::vector<std::string> labels;  // Enum, Flags
    TypeRef ok, err;                  // Result (either may be null)
    ResourceId resource;              // Own, Borrow
    uint32_t depth = 1;               // nesting depth, bounded when decoded
    uint64_t size = 1;                // nodes of the fully expanded type (saturating), bounded when decoded
};

// Constructors for host code.
namespace t {
TypeRef prim(Kind k);
inline TypeRef bool_() {
    return prim(Kind::Bool);
}
inline TypeRef u8() {
    return prim(Kind::U8);
}
inline TypeRef s8() {
    return prim(Kind::S8);
}
inline TypeRef u16() {
    return prim(Kind::U16);
}
inline TypeRef s16() {
    return prim(Kind::S16);
}
inline TypeRef u32() {
    return prim(Kind::U32);
}
inline TypeRef s32() {
    return prim(Kind::S32);
}
inline TypeRef u64() {
    return prim(Kind::U64);
}
inline TypeRef s64() {
    return prim(Kind::S64);
}
inline TypeRef f32() {
    return prim(Kind::F32);
}
inline TypeRef f64() {
    return prim(Kind::F64);
}
inline TypeRef char_() {
    return prim(Kind::Char);
}
inline TypeRef string() {
    return prim(Kind::String);
}
TypeRef list(TypeRef elem);
TypeRef record(std::vector<Field> fields);
TypeRef tuple(std::vector<TypeRef> elems);
TypeRef variant(std::vector<Case> cases);
TypeRef enum_(std::vector<std::string> labels);
TypeRef flags(std::vector<std::string> labels);
TypeRef option(TypeRef elem);
TypeRef result(TypeRef ok, TypeRef err);
TypeRef own(ResourceId r);
TypeRef borrow(ResourceId r);
}  // namespace t

// The type's name as written in WIT, e.g. "option<record { start: u32, end: u32 }>".
std::string to_string(const ValType& t);

struct FuncType {
    std::vector<Field> params;
    std::vector<Field> results;  // zero or one unnamed result; older binaries may name several
    bool async = false;
};
using FuncTypeRef = std::shared_ptr<const FuncType>;
std::string to_string(const FuncType& f);

// Canonical ABI layout facts.
uint32_t alignment(const ValType& t);
uint32_t elem_size(const ValType& t);
uint64_t elem_size64(const ValType& t);  // unbounded, for validation
// Number of flat core values the type takes, and the core types themselves (0x7F i32, 0x7E i64,
// 0x7D f32, 0x7C f64 as in wasm::ValType).
// At most `cap` values are produced: callers only need to know whether the limit of 16 is passed.
std::vector<uint8_t> flatten(const ValType& t, size_t cap = 17);

// How a component's abstract resources map onto host resources while one component is linked.
using ResourceMap = std::map<uint64_t, ResourceId>;

// Structural check of a value type that the component declares (`found`) against the host's
// (`expected`). Resources compare by identity after mapping the component's abstract resources.
Result<void> check_type(const ValType& expected, const ValType& found, const ResourceMap& resources);

// Checks a function: parameters as one tuple, then results, each failure under
// "type mismatch with parameters" / "type mismatch with results".
Result<void> check_func(const FuncType& expected, const FuncType& found, const ResourceMap& resources);

}  // namespace wasm::component
