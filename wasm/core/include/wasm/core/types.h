// The types of core WebAssembly modules and the values that cross between host and guest.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace wasm {

class Function;

enum class ValType : uint8_t {
    I32 = 0x7F,
    I64 = 0x7E,
    F32 = 0x7D,
    F64 = 0x7C,
    V128 = 0x7B,  // decoded only to refuse it by name
    FuncRef = 0x70,
    ExternRef = 0x6F,
};

const char* to_string(ValType t);
inline bool is_ref(ValType t) { return t == ValType::FuncRef || t == ValType::ExternRef; }

struct FuncType {
    std::vector<ValType> params;
    std::vector<ValType> results;
    bool operator==(const FuncType&) const = default;
};

std::string to_string(const FuncType& t);  // "(i32, i64) -> (f32)"

struct Limits {
    uint64_t min = 0;
    std::optional<uint64_t> max;
    bool operator==(const Limits&) const = default;
};

struct MemoryType {
    Limits limits;  // in 64 KiB pages
};

struct TableType {
    ValType elem = ValType::FuncRef;
    Limits limits;  // in elements
};

struct GlobalType {
    ValType type = ValType::I32;
    bool mut = false;
    bool operator==(const GlobalType&) const = default;
};

enum class ExternKind : uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };
const char* to_string(ExternKind k);

struct ImportType {
    std::string module;
    std::string name;
    ExternKind kind = ExternKind::Func;
    FuncType func;      // kind Func
    TableType table;    // kind Table
    MemoryType memory;  // kind Memory
    GlobalType global;  // kind Global
};

struct ExportType {
    std::string name;
    ExternKind kind = ExternKind::Func;
    uint32_t index = 0;  // in the module's index space of that kind
};

// A value as the host sees it. Floats keep their exact bits (NaN payloads included). A funcref is a
// `Function*` (null = nullptr); an externref is an opaque host pointer (null = nullptr).
struct Value {
    ValType type = ValType::I32;
    uint64_t bits = 0;

    static Value i32(uint32_t v) { return {ValType::I32, v}; }
    static Value i64(uint64_t v) { return {ValType::I64, v}; }
    static Value f32(float v) {
        uint32_t b;
        std::memcpy(&b, &v, 4);
        return {ValType::F32, b};
    }
    static Value f64(double v) {
        uint64_t b;
        std::memcpy(&b, &v, 8);
        return {ValType::F64, b};
    }
    static Value f32_bits(uint32_t b) { return {ValType::F32, b}; }
    static Value f64_bits(uint64_t b) { return {ValType::F64, b}; }
    static Value funcref(Function* f) { return {ValType::FuncRef, reinterpret_cast<uintptr_t>(f)}; }
    static Value externref(void* p) { return {ValType::ExternRef, reinterpret_cast<uintptr_t>(p)}; }
    static Value null_of(ValType t) { return {t, 0}; }
    static Value zero_of(ValType t) { return {t, 0}; }

    uint32_t as_i32() const { return static_cast<uint32_t>(bits); }
    uint64_t as_i64() const { return bits; }
    float as_f32() const {
        uint32_t b = static_cast<uint32_t>(bits);
        float v;
        std::memcpy(&v, &b, 4);
        return v;
    }
    double as_f64() const {
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    Function* as_funcref() const { return reinterpret_cast<Function*>(static_cast<uintptr_t>(bits)); }
    void* as_externref() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(bits)); }
    bool is_null() const { return bits == 0; }
};

}  // namespace wasm
