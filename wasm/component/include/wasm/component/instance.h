// Compiled components and their instances in a core store: core instances, aliases, canonical lift and lower
// trampolines, resource built-ins, start functions, post-return, and calls of exported functions.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "wasm/component/binary.h"
#include "wasm/component/canonical.h"
#include "wasm/component/linker.h"
#include "wasm/core/module.h"
#include "wasm/core/store.h"

namespace wasm::component {

// Whether a serialised component carries the component binary it was compiled from (`kept`), or only its
// length and checksum (`left_out`), for a caller that keeps the binary anyway and hands it to the load.
enum class SerializedBinary { kept, left_out };

// A decoded component whose core modules (its own and its nested components') are compiled.
struct CompiledComponent {
    std::shared_ptr<const ComponentAst> ast;
    std::vector<wasm::Module> modules;                             // one per core module definition, in order
    std::vector<std::shared_ptr<const CompiledComponent>> nested;  // one per nested component, in order

    wasm::HeldBytes bytes;  // the component binary (kept on the outermost component only)

    static Result<std::shared_ptr<const CompiledComponent>> compile(wasm::Engine& engine,
                                                                    std::span<const uint8_t> bytes);

    // The serialised form: header (magic, format, engine version), the component binary (or its length and
    // checksum), every core module in its compiled serialised form (which records the engine's settings), and
    // a checksum.
    std::vector<uint8_t> serialize(SerializedBinary binary = SerializedBinary::kept) const;
    // Loads bytes made by serialize(). Bytes from another engine version or other settings, or damaged or
    // truncated bytes, are refused (damage by the checksum, which `Integrity::checked` leaves out for bytes
    // the caller has checked itself; the core modules' own checksums are always left out, as this one covers
    // them).
    static Result<std::shared_ptr<const CompiledComponent>> deserialize(
        wasm::Engine& engine, std::span<const uint8_t> bytes,
        wasm::Integrity integrity = wasm::Integrity::check);
    // The same, taking the bytes over: the core modules run their code in place in this buffer.
    static Result<std::shared_ptr<const CompiledComponent>> deserialize(
        wasm::Engine& engine, std::vector<uint8_t>&& bytes,
        wasm::Integrity integrity = wasm::Integrity::check);
    // The same for bytes held elsewhere (a cache file mapped into memory), which the component keeps alive
    // through their holder. A form made without its binary needs the same binary in `binary` (refused when
    // its length differs, or, under `Integrity::check`, its checksum); with `Integrity::checked` the caller
    // vouches that it is the one. The component keeps that binary's holder too.
    static Result<std::shared_ptr<const CompiledComponent>> deserialize(
        wasm::Engine& engine, const wasm::HeldBytes& serialized, const wasm::HeldBytes& binary,
        wasm::Integrity integrity = wasm::Integrity::check);
};

namespace detail {
struct InstanceState;
struct FuncItem;
}  // namespace detail

// A function exported by a component instance.
class ComponentFunc {
  public:
    const FuncType& type() const;
    // Lowers the arguments, runs the guest, lifts the results and runs post-return. A trap makes the whole
    // component instance unusable. An exception thrown by a host function that the guest called is not
    // passed through the guest's frames: the guest's call is abandoned and the exception is rethrown here.
    Result<std::vector<Val>> call(wasm::Store& store, std::span<const Val> args) const;

  private:
    friend class ComponentInstance;
    std::shared_ptr<detail::FuncItem> item_;
    std::shared_ptr<detail::InstanceState> owner_;
};

class ComponentInstance {
  public:
    // Instantiates the linked component in `store` (start-up code runs under the store's fuel, epoch deadline
    // and limits). The store must outlive the instance's use; store.user_data is what host functions receive.
    static Result<ComponentInstance> instantiate(wasm::Store& store, const ComponentPre& pre,
                                                 std::shared_ptr<const CompiledComponent> compiled);

    // The function at a position found by ComponentPre::instance_export, checked against `expected`.
    Result<ComponentFunc> typed_func(const ComponentPre& pre, ExportIndex at, const FuncType& expected) const;
    // A function the component exports directly (not inside an exported instance), by name; its type is
    // the one the component declares (`ComponentFunc::type`).
    Result<ComponentFunc> func(std::string_view name) const;

    bool poisoned() const;
    HandleTable& handles();

  private:
    std::shared_ptr<detail::InstanceState> state_;
};

inline constexpr const char* kPoisoned = "cannot enter component instance: it trapped earlier";

}  // namespace wasm::component
