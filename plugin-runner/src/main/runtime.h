// What the runner needs of the component runtime, as a narrow interface. The runtime in wasm/ implements it;
// nothing in the runner's core depends on how.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../host/conversions.h"
#include "host_state.h"
#include "platform/error.h"
#include "platform/file.h"

namespace runner {

// How the runtime runs the component's code: on its interpreter, or as machine code once a function is hot
// (where the machine has a compiled tier; elsewhere the interpreter runs it either way).
enum class Tier { interpreter, compiled };

// The runtime's trap codes that the runner tells apart.
enum class TrapCode { OutOfFuel, Interrupt, Other };

// A guest call that trapped, was interrupted or failed inside the runtime.
struct GuestFailure {
    platform::Error error;  // the failure and its causes, outermost first
    std::optional<TrapCode>
        first_trap;  // the first runtime trap found in that chain; none when there is none
};

// An export call: the failure, or the export's own result<T, string>.
template <class T>
using GuestCall = std::expected<std::expected<T, std::string>, GuestFailure>;

// One plugin: its store (which owns the HostState, the WASI context and the resource table) and the instance
// of the runtime component with typed handles on runtime.init and the four computation functions.
class PluginInstance {
  public:
    virtual ~PluginInstance() = default;
    virtual HostState& host_state() = 0;
    // Replaces the store's fuel.
    virtual void set_fuel(std::uint64_t fuel) = 0;
    // The store's epoch deadline, `ticks` after the engine's current epoch.
    virtual void set_epoch_deadline(std::uint64_t ticks) = 0;

    virtual GuestCall<void> init(std::string_view source, std::string_view filename) = 0;
    virtual GuestCall<std::string> manifest() = 0;
    virtual GuestCall<std::vector<std::string>> keys(std::string_view computation) = 0;
    virtual GuestCall<std::optional<std::string>> load(std::string_view computation,
                                                       std::string_view key) = 0;
    virtual GuestCall<void> run(std::string_view computation, const std::vector<RunItem>& items) = 0;
};

struct InstantiateFailure {
    GuestFailure failure;
    std::unique_ptr<HostState> state;  // handed back so that the stop reason can read it
};

// The runtime component linked against WASI and the plugin world, and pre-instantiated once.
//
// Contract with the store it makes: when guest code reaches the store's epoch deadline the runtime calls
// check_epoch_deadline(host_state); Continue moves the deadline one epoch later, Interrupt traps the guest
// with the runtime's interrupt trap (reported as TrapCode::Interrupt). Host functions of the plugin world run
// on the runner's main thread inside the guest call and may block there in call_host until their reply
// arrives; the guest is suspended meanwhile and nothing else needs that thread.
class PluginWorld {
  public:
    virtual ~PluginWorld() = default;
    // Makes a store owning `state` with at most 64 instances, 16 memories and 64 tables, its limiter asking
    // HostState::memory_growing / table_growing, check_epoch_deadline as its epoch callback, fuel `init_fuel`
    // and an epoch deadline one tick ahead; then instantiates the component in it and finds the typed
    // exports.
    virtual std::expected<std::unique_ptr<PluginInstance>, InstantiateFailure> instantiate(
        std::unique_ptr<HostState> state, std::uint64_t init_fuel) = 0;
};

class CompiledComponent {
  public:
    virtual ~CompiledComponent() = default;
    // Full names of the top-level imports, in declaration order.
    virtual std::vector<std::string> imports() const = 0;
    // The functions this process has compiled to machine code for the component so far (none where there is
    // no compiled tier). Its serialised form keeps their code with any that came with it.
    virtual std::size_t machine_code_made() const { return 0; }
};

// The engine: component model, fuel consumption and epoch interruption on.
class ComponentEngine {
  public:
    virtual ~ComponentEngine() = default;
    virtual platform::Result<std::unique_ptr<CompiledComponent>> compile(
        std::span<const std::uint8_t> bytes) = 0;
    // The serialised form, without the component binary: the runner has that file's bytes anyway and hands
    // them to deserialize().
    virtual platform::Result<std::vector<std::uint8_t>> serialize(const CompiledComponent& component) = 0;
    // Loads a serialised component that the runner has authenticated or just made, refusing one that does not
    // fit this engine (version, target, settings) or the component binary `component` (the bytes it was made
    // from); the runtime's own checksum against damage is left out, every other check is made. Runs in place
    // in `serialized` (no copy), whose holder it keeps, as it keeps the binary's.
    virtual platform::Result<std::unique_ptr<CompiledComponent>> deserialize(
        platform::SharedBytes serialized, platform::SharedBytes component) = 0;
    // Builds the linker (WASI, then the plugin world in its fixed order) and pre-instantiates the component.
    virtual platform::Result<std::unique_ptr<PluginWorld>> link(const CompiledComponent& component) = 0;
    // Advances the engine's epoch by one; safe from any thread.
    virtual void increment_epoch() = 0;
    // While held, the compiled tier leaves hot functions as they are instead of optimising them (see
    // wasm::Engine::hold_optimizing): a plugin's init evaluates its source once, and the parser's functions,
    // hot for those milliseconds, would otherwise be compiled again at every start.
    virtual void hold_optimizing(bool /*held*/) {}
};

}  // namespace runner
