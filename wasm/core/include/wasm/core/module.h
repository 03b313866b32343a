// The engine (settings, epoch counter, type registry) and compiled modules: decode, validate, compile,
// serialise and load.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/core/error.h"
#include "wasm/core/types.h"

namespace wasm {

namespace detail {
struct CompiledModule;
struct TypeRegistry;
struct EpochWatch;
struct NativeAccess;
}  // namespace detail

// Settings that change compiled code. Fuel and epochs are recorded in the serialised form, and so is the machine
// code made so far (a function is compiled to it once it is called often enough).
struct Config {
    bool consume_fuel = true;         // count operators against the store's fuel
    bool epoch_interruption = true;   // compare the engine's epoch at function entries and loop back-edges
    // Run functions as x86-64 machine code where this machine allows it; off (or elsewhere) the interpreter
    // runs them. Both give the same results (a NaN's bits included), traps, fuel use and call depth.
    bool native_code = true;
    // With machine code: the calls a function runs on the interpreter before it is compiled (0: compiled at
    // its first call). Code that runs once, such as start-up, then costs no compiling; the two tiers call each
    // other freely.
    uint32_t interpreted_calls = 200;
    // With machine code: the loop back-edges the interpreter takes in a store (counted on across calls, so a
    // function that loops a little in each of many calls gets there too) before the function it is in is
    // compiled and the running call goes on as machine code at that loop's header (0: at the first
    // back-edge). Loop headers are found by their epoch check, so this needs `epoch_interruption`.
    uint32_t interpreted_back_edges = 10'000;
    // With machine code: the calls and loop rounds a function runs as quickly made baseline machine code before
    // the optimising compiler makes it again (registers across the whole function, folding, fused compares and
    // address arithmetic, small calls inlined); a running loop goes on in the new code. 0: optimised at its
    // first compile, in place of the baseline; UINT32_MAX: never. All give the same results, traps, fuel use and
    // call depth.
    uint32_t optimize_after = 1000;
    // With machine code on a system that has them (Linux on x86-64): memories are made with guard regions
    // (their whole reach reserved, only the current size accessible) and machine code checks their accesses
    // by the fault an access beyond the size raises, instead of a compare before each access. Off, or where
    // the reservation is refused, every access is checked explicitly. Both give the same results and traps.
    bool guard_regions = true;
    bool operator==(const Config&) const = default;
};

class Module;

// Whether loading serialised bytes computes their checksum (`check`), or leaves it out because the caller has
// already made sure the bytes are whole (`checked`: a checksum or keyed hash of its own over them). Every other
// check of a load is made either way.
enum class Integrity { check, checked };

// Bytes that stay where they are for as long as `holder` lives: a buffer, or a file mapped into memory.
struct HeldBytes {
    std::span<const uint8_t> bytes;
    std::shared_ptr<const void> holder;
};

// The machine code a serialised module keeps: none; the functions compiled so far (those that ran hot); or every
// function (compiled for the purpose).
enum class MachineCode { none, made, all };

// One engine per process is the usual use. It owns the settings, the shared epoch counter (advanced from any
// thread) and the registry that gives every function type a process-wide id.
class Engine {
public:
    explicit Engine(Config config = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const Config& config() const { return config_; }

    // The epoch: thread-safe; another thread advances it (e.g. every 10 ms).
    void increment_epoch();
    uint64_t current_epoch() const { return epoch_.load(std::memory_order_relaxed); }
    const std::atomic<uint64_t>& epoch_counter() const { return epoch_; }

    // Decode, validate and compile a binary module. Malformed or invalid input, or a feature not built
    // ("SIMD", "exceptions", "threads", "memory64", "multi-memory", "GC"), gives an error.
    Result<Module> compile(std::span<const uint8_t> bytes);

    // Load bytes made by Module::serialize. Bytes from another engine version or other settings, or damaged
    // or truncated bytes, are refused.
    Result<Module> deserialize(std::span<const uint8_t> bytes, Integrity integrity = Integrity::check);
    // The same, taking the bytes over: the module runs its code where it lies in them instead of copying it
    // (the cheap way to load from a cache file read into memory). Refused bytes are left to the caller.
    Result<Module> deserialize(std::vector<uint8_t>&& bytes, Integrity integrity = Integrity::check);
    // The same, running the code where it lies in bytes that the module keeps alive by holding on to their
    // holder (for example a cache file mapped into memory, which then needs no copy and no fresh pages).
    Result<Module> deserialize(HeldBytes held, Integrity integrity = Integrity::check);

    // While a hold is taken (holds count; any thread), baseline code whose count to the optimising compiler
    // runs out (see `Config::optimize_after`) is not optimised then but counts once more, `held_optimize_factor`
    // times as long. Work that runs once, such as a start-up that loads a program into the guest, is then not
    // compiled twice for the little time it is hot; what stays hot after the hold is optimised as usual, and a
    // long computation under the hold still gets there.
    static constexpr uint32_t held_optimize_factor = 64;
    void hold_optimizing() { optimizing_holds_.fetch_add(1, std::memory_order_relaxed); }
    void release_optimizing() { optimizing_holds_.fetch_sub(1, std::memory_order_relaxed); }
    bool optimizing_held() const { return optimizing_holds_.load(std::memory_order_relaxed) != 0; }

    // The canonical id of a function type (equal types, equal ids).
    uint32_t type_id(const FuncType& type);
    const FuncType& type_of(uint32_t id) const;

    // True when this machine runs functions as machine code (x86-64 with a backend for its system).
    static bool native_code_available();

    // The engine's version string written into serialised modules.
    static const char* version();

private:
    friend struct detail::NativeAccess;
    Config config_;
    std::atomic<uint64_t> epoch_{0};
    std::atomic<uint32_t> optimizing_holds_{0};
    std::unique_ptr<detail::TypeRegistry> types_;
    // The machine code running with this engine's epoch, told when it advances.
    std::unique_ptr<detail::EpochWatch> watch_;
};

// A validated, compiled module; immutable and cheap to copy (shared).
class Module {
public:
    Module() = default;

    const std::vector<ImportType>& imports() const;
    const std::vector<ExportType>& exports() const;
    // Type of an export looked up by name.
    std::optional<ExportType> find_export(std::string_view name) const;
    // The function type of function `index` of the module's function index space.
    const FuncType& func_type(uint32_t index) const;
    // Declared types of the other index spaces (imports first).
    TableType table_type(uint32_t index) const;
    MemoryType memory_type(uint32_t index) const;
    GlobalType global_type(uint32_t index) const;

    // The serialised form: header (magic, format, engine version, settings), payload, checksum. With the
    // compiled tier it keeps `which` machine code, which a load into a build, processor and kind of memory
    // that fit takes as it is (otherwise it is left out and functions are compiled again as they get hot).
    // Machine code is run as it comes: serialised bytes must come from a source the caller trusts.
    std::vector<uint8_t> serialize(MachineCode which = MachineCode::made) const;

    bool valid() const { return impl_ != nullptr; }
    // True when its functions run as machine code (Config::native_code on a machine that allows it).
    bool has_native_code() const;
    // Functions (of either kind of memory) with machine code: those that came with the serialised form, and
    // those compiled in this process since the module was compiled or loaded.
    size_t machine_code_loaded() const;
    // The functions the module defines (not imports).
    size_t defined_functions() const;
    size_t machine_code_compiled() const;
    // Functions whose baseline machine code has been made again by the optimising compiler since the module was
    // compiled or loaded (see `Config::optimize_after`).
    size_t machine_code_optimized() const;
    const detail::CompiledModule& impl() const { return *impl_; }

    explicit Module(std::shared_ptr<const detail::CompiledModule> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<const detail::CompiledModule> impl_;
};

}  // namespace wasm
