// The store's runtime structures: functions, memories, tables, globals, instances, and the budgets (fuel,
// epoch deadline, resource limits) guest code runs under.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wasm/core/error.h"
#include "wasm/core/module.h"
#include "wasm/core/types.h"

namespace wasm {

class Store;
class Instance;
class Memory;
class Table;
class Global;

// What a host function sees of its call: the store and the instance whose code called it (null when the
// host called the function directly). The host function runs on the caller's thread and may block; no guest
// code of the store runs until it returns. It may call back into the store (Store::call).
struct Caller {
    Store& store;
    Instance* instance;
    // An export of the calling instance, e.g. its "memory" or "cabi_realloc".
    Memory* memory(std::string_view name = "memory") const;
    Function* function(std::string_view name) const;
};

// Fills `results` (already sized and typed) from `args`. An error traps the guest with TrapCode::Host unless
// the error already carries a trap code, and comes back out of Store::call with its message and causes.
using HostFunc = std::function<Result<void>(Caller& caller, std::span<const Value> args, std::span<Value> results)>;

namespace detail {
struct Interp;
struct NativeAccess;
struct CompiledFunc;
struct Frame;
class NativeModule;

// A memory's bytes: an ordinary allocation that may move when it grows, or (with guard regions) a reserved
// range of address space, the whole range machine code can reach from the base, of which only the current
// size is accessible; it grows in place and its base never moves.
class MemoryBytes {
public:
    // The reservation of a memory with guard regions: any 32-bit index plus any static offset plus the
    // widest access, rounded up to whole pages.
    static constexpr uint64_t guarded_reach = (uint64_t{1} << 33) + 65536;

    MemoryBytes() = default;
    ~MemoryBytes();
    MemoryBytes(const MemoryBytes&) = delete;
    MemoryBytes& operator=(const MemoryBytes&) = delete;

    uint8_t* data() { return guarded_ ? base_ : bytes_.data(); }
    const uint8_t* data() const { return guarded_ ? base_ : bytes_.data(); }
    uint64_t size() const { return guarded_ ? size_ : bytes_.size(); }
    bool guarded() const { return guarded_; }
    // Turns an empty memory into one with guard regions, laid out for a first size of `first` bytes; false
    // (nothing changed) when the system refuses.
    bool guard(uint64_t first);
    // Grows to `bytes` (zero-filled); false when the system refuses.
    bool grow_to(uint64_t bytes);
    // With guard regions: the pages of [offset, offset + bytes), within the size, are about to be written in
    // full; they are had in one request instead of faulting in one by one.
    void prefault(uint64_t offset, uint64_t bytes);

private:
    std::vector<uint8_t> bytes_;
    uint8_t* base_ = nullptr;
    uint64_t size_ = 0;
    bool guarded_ = false;
    // The whole reservation of a memory with guard regions: from `start_` (at or below the base) on.
    uint8_t* start_ = nullptr;
    uint64_t reserved_ = 0;
};
}  // namespace detail

class Function {
public:
    const FuncType& type() const { return *type_; }
    uint32_t type_id() const { return type_id_; }
    bool is_host() const { return host_ != nullptr; }
    Instance* instance() const { return instance_; }  // null for host functions
    Store& store() const { return *store_; }

private:
    friend class Store;
    friend struct detail::Interp;
    friend struct detail::NativeAccess;
    Store* store_ = nullptr;
    const FuncType* type_ = nullptr;
    uint32_t type_id_ = 0;
    Instance* instance_ = nullptr;
    const detail::CompiledFunc* code_ = nullptr;
    uint32_t index_ = 0;  // a guest function's index among its module's defined functions
    std::unique_ptr<HostFunc> host_;
};

class Memory {
public:
    static constexpr uint64_t page_size = 65536;
    static constexpr uint64_t max_pages = 65536;

    MemoryType type() const { return {{size_pages(), max_}}; }
    uint64_t size_pages() const { return bytes_.size() / page_size; }
    uint64_t size_bytes() const { return bytes_.size(); }
    // Valid until the memory grows (guest code may grow it in any call).
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }

    // Bounds-checked copies; out of range is an error naming the range.
    Result<void> read(uint64_t offset, std::span<uint8_t> out) const;
    Result<void> write(uint64_t offset, std::span<const uint8_t> in);

    // Grows by `delta` pages through the store's limiter: the old size in pages, nullopt when refused, an
    // error when the limiter failed (guest code traps with it).
    Result<std::optional<uint64_t>> grow(uint64_t delta);

private:
    friend class Store;
    friend struct detail::Interp;
    friend struct detail::NativeAccess;
    Store* store_ = nullptr;
    std::optional<uint64_t> max_;
    detail::MemoryBytes bytes_;
};

class Table {
public:
    TableType type() const { return {elem_, {elems_.size(), max_}}; }
    uint64_t size() const { return elems_.size(); }
    // Elements as values of the table's element type; out of range is an error.
    Result<Value> get(uint64_t index) const;
    Result<void> set(uint64_t index, Value v);
    // Grows by `delta` elements filled with `init` through the store's limiter (as Memory::grow).
    Result<std::optional<uint64_t>> grow(uint64_t delta, Value init);

private:
    friend class Store;
    friend struct detail::Interp;
    friend struct detail::NativeAccess;
    Store* store_ = nullptr;
    ValType elem_ = ValType::FuncRef;
    std::optional<uint64_t> max_;
    std::vector<void*> elems_;  // Function* or externref pointer; null = nullptr
    // `elems_`'s storage and size as machine code reads them, set again whenever `elems_` is resized.
    void* const* elems_data_ = nullptr;
    uint64_t elems_size_ = 0;
    void resized() {
        elems_data_ = elems_.data();
        elems_size_ = elems_.size();
    }
};

class Global {
public:
    GlobalType type() const { return type_; }
    Value get() const { return {type_.type, bits_}; }
    // Refuses an immutable global or a value of another type.
    Result<void> set(Value v);

private:
    friend class Store;
    friend struct detail::Interp;
    friend struct detail::NativeAccess;
    GlobalType type_;
    uint64_t bits_ = 0;
};

// An item an instance imports or exports.
struct Extern {
    ExternKind kind = ExternKind::Func;
    void* ptr = nullptr;

    static Extern func(Function* f) { return {ExternKind::Func, f}; }
    static Extern table(Table* t) { return {ExternKind::Table, t}; }
    static Extern memory(Memory* m) { return {ExternKind::Memory, m}; }
    static Extern global(Global* g) { return {ExternKind::Global, g}; }
    Function* as_func() const { return kind == ExternKind::Func ? static_cast<Function*>(ptr) : nullptr; }
    Table* as_table() const { return kind == ExternKind::Table ? static_cast<Table*>(ptr) : nullptr; }
    Memory* as_memory() const { return kind == ExternKind::Memory ? static_cast<Memory*>(ptr) : nullptr; }
    Global* as_global() const { return kind == ExternKind::Global ? static_cast<Global*>(ptr) : nullptr; }
};

class Instance {
public:
    const Module& module() const { return module_; }
    std::optional<Extern> get_export(std::string_view name) const;
    Function* get_func(std::string_view name) const;
    Memory* get_memory(std::string_view name) const;
    Table* get_table(std::string_view name) const;
    Global* get_global(std::string_view name) const;
    // Exports in the module's order.
    const std::vector<std::pair<std::string, Extern>>& exports() const { return exports_; }

    // Index spaces (imports first).
    const std::vector<Function*>& funcs() const { return funcs_; }
    const std::vector<Table*>& tables() const { return tables_; }
    const std::vector<Memory*>& memories() const { return memories_; }
    const std::vector<Global*>& globals() const { return globals_; }

private:
    friend class Store;
    friend struct detail::Interp;
    friend struct detail::NativeAccess;
    Module module_;
    std::vector<Function*> funcs_;
    std::vector<Table*> tables_;
    std::vector<Memory*> memories_;
    std::vector<Global*> globals_;
    std::vector<std::pair<std::string, Extern>> exports_;
    std::vector<std::vector<void*>> elem_segments_;  // dropped = emptied
    std::vector<bool> data_dropped_;
    // The module's machine code this instance runs: the one made for its memory's kind (with or without
    // guard regions); null when the module runs on the interpreter.
    detail::NativeModule* native_ = nullptr;
};

// Decides every memory and table growth (initial sizes at instantiation included). Answers true to allow,
// false to refuse (memory.grow gives -1, instantiation fails), or an error that traps the running code.
class ResourceLimiter {
public:
    virtual ~ResourceLimiter() = default;
    virtual Result<bool> memory_growing(uint64_t current_bytes, uint64_t desired_bytes,
                                        std::optional<uint64_t> maximum_bytes) = 0;
    virtual Result<bool> table_growing(uint64_t current, uint64_t desired, std::optional<uint64_t> maximum) = 0;
};

// Counts the store refuses to go beyond, and the depth of guest calls.
struct StoreLimits {
    uint32_t instances = 10000;
    uint32_t memories = 10000;
    uint32_t tables = 10000;
    uint32_t max_call_depth = 50000;       // frames; deeper recursion traps "call stack exhausted"
    uint32_t value_stack_slots = 1u << 21;  // 8-byte slots for locals and operands of all frames
    // Besides, where this system runs machine code: the native stack of the thread that calls in. Each call
    // counts for 8 bytes per slot of its frame (parameters, locals, operands) and 8 more, on every tier alike,
    // within the thread's stack less 256 KiB (a quarter of a smaller one) for host functions and the runtime;
    // running out traps "call stack exhausted" at the same depth whichever tier runs the code.
};

// What the epoch-deadline callback answers: go on until `delta` more ticks have passed, or interrupt.
struct DeadlineAction {
    bool interrupt = false;
    uint64_t delta = 1;
    static DeadlineAction continue_for(uint64_t delta) { return {false, delta}; }
    static DeadlineAction stop() { return {true, 0}; }
};

using EpochDeadlineCallback = std::function<Result<DeadlineAction>(Store&)>;

// Owns everything instantiated in it; not thread-safe (one thread runs a store), except that the engine's
// epoch may be advanced from another thread.
class Store {
public:
    explicit Store(Engine& engine);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Engine& engine() const { return *engine_; }

    // Fuel: one unit per operator executed. Errors when the engine does not consume fuel.
    Result<void> set_fuel(uint64_t fuel);
    Result<uint64_t> get_fuel() const;

    // Guest code reaching a check point once the engine's epoch is at or past current + `ticks` calls the
    // deadline callback (or traps with Interrupt when there is none).
    void set_epoch_deadline(uint64_t ticks);
    void set_epoch_deadline_callback(EpochDeadlineCallback callback);
    uint64_t epoch_deadline() const { return epoch_deadline_; }

    void set_limits(const StoreLimits& limits) { limits_ = limits; }
    const StoreLimits& limits() const { return limits_; }
    // Not owned; null means growth is decided by the types' maxima alone.
    void set_limiter(ResourceLimiter* limiter) { limiter_ = limiter; }
    ResourceLimiter* limiter() const { return limiter_; }

    // Free slot for the embedder (e.g. its host state).
    void* user_data = nullptr;

    Function* create_host_function(FuncType type, HostFunc fn);
    Result<Memory*> create_memory(MemoryType type);
    Result<Table*> create_table(TableType type, Value init);
    Result<Global*> create_global(GlobalType type, Value init);

    // Instantiates with imports in the module's import order; runs the start function. Errors on a missing,
    // mistyped or foreign-store import, a limit, or a trap in start-up (segments written before it stay).
    Result<Instance*> instantiate(const Module& module, std::span<const Extern> imports);

    // Calls a function of this store with typed arguments; gives its results or the failure (traps carry
    // Error::trap).
    Result<std::vector<Value>> call(Function* func, std::span<const Value> args);

    // Counts of what the store holds (for limits).
    size_t instance_count() const { return instances_.size(); }
    size_t memory_count() const { return memories_.size(); }
    size_t table_count() const { return tables_.size(); }

private:
    friend struct detail::Interp;
    friend struct detail::NativeAccess;
    friend class Memory;
    friend class Table;
    Result<bool> ask_memory(uint64_t cur, uint64_t desired, std::optional<uint64_t> max);
    Result<bool> ask_table(uint64_t cur, uint64_t desired, std::optional<uint64_t> max);
    Result<Memory*> new_memory(MemoryType type);
    Result<Table*> new_table(TableType type, void* init);

    Engine* engine_;
    uint64_t fuel_ = 0;
    uint64_t epoch_deadline_ = UINT64_MAX;  // no deadline until one is set
    EpochDeadlineCallback deadline_cb_;
    StoreLimits limits_;
    ResourceLimiter* limiter_ = nullptr;

    std::vector<std::unique_ptr<Function>> funcs_;
    std::vector<std::unique_ptr<Memory>> memories_;
    std::vector<std::unique_ptr<Table>> tables_;
    std::vector<std::unique_ptr<Global>> globals_;
    std::vector<std::unique_ptr<Instance>> instances_;

    // Value stack and call frames, shared by nested calls (host → guest → host → guest).
    std::unique_ptr<uint64_t[]> stack_;
    std::unique_ptr<detail::Frame[]> frames_;
    uint64_t* stack_top_ = nullptr;  // first free slot while a host function runs
    uint32_t depth_ = 0;             // frames in use across nested calls
    // Native stack bytes the guest frames may still count for, on every tier alike: each call takes its
    // function's charge (at least its machine code's frame) and gives it back when it returns, and a call
    // that finds too little left traps "call stack exhausted", at the same depth whichever tier runs it.
    // Never more than the value stack's bytes, which a frame takes less of than its charge.
    uint64_t stack_left_ = 0;
    uint32_t nesting_ = 0;           // host→guest re-entries
    // Loop back-edges the interpreter takes before it hands the running call to machine code, counted on from
    // one run to the next (-1: none counted yet); see `Config::interpreted_back_edges`.
    int64_t back_edges_left_ = -1;
};

}  // namespace wasm
