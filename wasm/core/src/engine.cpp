// The engine, the type registry, errors and the module's accessors.
#include <stdexcept>

#include "internal.h"
#include "native.h"

namespace wasm {

// Ties an engine to the modules it compiles and renders errors, traps and types as text. Compiling
// yields a shared compiled module, which the Module accessors then read without changing it.
// Function types are interned in one mutex-guarded registry per engine, so an id from type_id()
// can be turned back with type_of() on that same engine. Epoch increments are passed on to a watch
// object that the engine owns.
const char* trap_message(TrapCode code) {
    switch (code) {
        case TrapCode::Unreachable: return "unreachable";
        case TrapCode::MemoryOutOfBounds: return "out of bounds memory access";
        case TrapCode::TableOutOfBounds: return "out of bounds table access";
        case TrapCode::IntegerOverflow: return "integer overflow";
        case TrapCode::IntegerDivideByZero: return "integer divide by zero";
        case TrapCode::InvalidConversion: return "invalid conversion to integer";
        case TrapCode::IndirectCallTypeMismatch: return "indirect call type mismatch";
        case TrapCode::UndefinedElement: return "undefined element";
        case TrapCode::UninitializedElement: return "uninitialized element";
        case TrapCode::CallStackExhausted: return "call stack exhausted";
        case TrapCode::OutOfFuel: return "all fuel consumed";
        case TrapCode::Interrupt: return "interrupted";
        case TrapCode::Host: return "host function failed";
    }
    return "trap";
}

// Without causes this is the bare message. A single cause is indented but not numbered; several
// are numbered from 0.
std::string Error::long_form() const {
    std::string out = message;
    if (causes.empty()) return out;
    out += "\n\nCaused by:\n";
    if (causes.size() == 1) return out + "    " + causes[0] + "\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
        std::string num = std::to_string(i);
        // Right-aligns the index in five columns: 0 gets four spaces, 12 gets three. The size test
        // matters because the subtraction is unsigned and would wrap for an index of six digits.
        out += std::string(num.size() < 5 ? 5 - num.size() : 0, ' ') + num + ": " + causes[i] + "\n";
    }
    return out;
}

Error make_trap(TrapCode code, std::string detail) {
    // An empty detail falls back to the standard text; the code is recorded either way.
    Error e(detail.empty() ? std::string(trap_message(code)) : std::move(detail));
    e.trap = code;
    return e;
}

const char* to_string(ValType t) {
    switch (t) {
        case ValType::I32: return "i32";
        case ValType::I64: return "i64";
        case ValType::F32: return "f32";
        case ValType::F64: return "f64";
        case ValType::V128: return "v128";
        case ValType::FuncRef: return "funcref";
        case ValType::ExternRef: return "externref";
    }
    return "unknown";
}

const char* to_string(ExternKind k) {
    switch (k) {
        case ExternKind::Func: return "function";
        case ExternKind::Table: return "table";
        case ExternKind::Memory: return "memory";
        case ExternKind::Global: return "global";
    }
    return "unknown";
}

std::string to_string(const FuncType& t) {
    std::string s = "(";
    // The std::string conversion is needed because two C strings cannot be added. Two i32
    // parameters and an i64 result give "(i32, i32) -> (i64)".
    for (size_t i = 0; i < t.params.size(); ++i) s += (i ? ", " : "") + std::string(to_string(t.params[i]));
    s += ") -> (";
    for (size_t i = 0; i < t.results.size(); ++i) s += (i ? ", " : "") + std::string(to_string(t.results[i]));
    return s + ")";
}

Engine::Engine(Config config)
    : config_(config), types_(std::make_unique<detail::TypeRegistry>()), watch_(std::make_unique<detail::EpochWatch>()) {}
Engine::~Engine() = default;

void Engine::increment_epoch() {
    // fetch_add returns the old value, so adding 1 gives the epoch this call produced, even when
    // other threads increment at the same time.
    uint64_t now = epoch_.fetch_add(1, std::memory_order_seq_cst) + 1;
    watch_->advanced(now);
}

bool Engine::native_code_available() { return detail::native_available(); }

const char* Engine::version() { return "tovrin-wasm-core 11"; }

uint32_t Engine::type_id(const FuncType& type) {
    // Held across both lookup and insertion, so two threads cannot register the same signature
    // twice.
    std::lock_guard lock(types_->mutex);
    auto key = std::make_pair(type.params, type.results);
    auto it = types_->ids.find(key);
    if (it != types_->ids.end()) return it->second;
    // The id is the type's position in the deque, so it must be read before push_back: the first
    // type gets 0.
    uint32_t id = static_cast<uint32_t>(types_->types.size());
    types_->types.push_back(type);
    types_->ids.emplace(std::move(key), id);
    return id;
}

const FuncType& Engine::type_of(uint32_t id) const {
    std::lock_guard lock(types_->mutex);
    // The reference outlives the lock, which works because appending to a deque leaves its
    // elements in place. An unknown id throws std::out_of_range.
    return types_->types.at(id);
}

Result<Module> Engine::compile(std::span<const uint8_t> bytes) {
    auto m = detail::compile_module(*this, bytes);
    // A decoding or validation error is handed on before any machine code is attempted.
    if (!m) return std::unexpected(m.error());
    // Without machine code (another processor, or the system refused) the interpreter runs the module.
    if (config_.native_code && detail::native_available()) (void)detail::compile_native(**m);
    return Module(std::move(*m));
}

bool Module::has_native_code() const { return impl_ && impl_->native != nullptr; }

size_t Module::machine_code_loaded() const {
    if (!impl_) return 0;
    // Adds the explicitly checked and the guard-region variants; either may be absent and then
    // counts as 0.
    return (impl_->native ? impl_->native->loaded() : 0) + (impl_->native_guarded ? impl_->native_guarded->loaded() : 0);
}

size_t Module::defined_functions() const { return impl_ ? impl_->funcs.size() : 0; }

size_t Module::machine_code_compiled() const {
    if (!impl_) return 0;
    return (impl_->native ? impl_->native->compiled() : 0) +
           (impl_->native_guarded ? impl_->native_guarded->compiled() : 0);
}

size_t Module::machine_code_optimized() const {
    if (!impl_) return 0;
    return (impl_->native ? impl_->native->optimized() : 0) +
           (impl_->native_guarded ? impl_->native_guarded->optimized() : 0);
}

// Unlike the counters above, this and the accessors below dereference impl_ without a null check.
const std::vector<ImportType>& Module::imports() const { return impl_->imports; }
const std::vector<ExportType>& Module::exports() const { return impl_->exports; }

// Linear search that returns a copy, so the result stays valid after the module is gone.
std::optional<ExportType> Module::find_export(std::string_view name) const {
    for (const auto& e : impl_->exports)
        if (e.name == name) return e;
    return std::nullopt;
}

// Two steps: function index (imports first) to type index, then to the type. With func_types {2,
// 0}, function 1 has types[0]. These are the module's own type indices, not type_id() values.
const FuncType& Module::func_type(uint32_t index) const { return impl_->types.at(impl_->func_types.at(index)); }
TableType Module::table_type(uint32_t index) const { return impl_->tables.at(index); }
MemoryType Module::memory_type(uint32_t index) const { return impl_->memories.at(index); }
GlobalType Module::global_type(uint32_t index) const { return impl_->globals.at(index); }

}  // namespace wasm
