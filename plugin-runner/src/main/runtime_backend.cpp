// The runner's component runtime over wasm/: the engine (fuel and epochs on), compiled and serialised
// components, the linked plugin world and one plugin's store and instance.
#include "runtime_backend.h"

#include "../host/bindings.h"
#include "wasm/component/instance.h"
#include "world_layout.h"

namespace runner {
namespace wc = wasm::component;
using wc::Kind;
using wc::Val;
namespace t = wc::t;

namespace {

// The message and its chain of causes are handed over as separate parts, so the runtime's error
// type stays on this side of the `ComponentEngine` interface while the reader still gets every
// cause.
platform::Error to_platform(const wasm::Error& e) {
    return platform::Error(e.message, e.causes);
}

// Keeps apart a failure that carries a trap and one that carries none: without `e.trap` the code
// stays empty, and a trap other than fuel or interrupt becomes `Other`. So running out of fuel
// gives `OutOfFuel`, while a failed `build_wasi_ctx` whose error has no trap gives no code at all.
GuestFailure to_failure(const wasm::Error& e) {
    std::optional<TrapCode> code;
    if (e.trap) {
        code = *e.trap == wasm::TrapCode::OutOfFuel   ? TrapCode::OutOfFuel
               : *e.trap == wasm::TrapCode::Interrupt ? TrapCode::Interrupt
                                                      : TrapCode::Other;
    }
    return GuestFailure{to_platform(e), code};
}

// The shared pointer lets a `World` and its instances go on using the compiled code after this
// wrapper is gone. `serialize` and `link` cast back to this class without a check, so they accept
// only components made by this adapter's `compile` or `deserialize`.
class Compiled final : public CompiledComponent {
  public:
    explicit Compiled(std::shared_ptr<const wc::CompiledComponent> c) : component(std::move(c)) {}
    std::vector<std::string> imports() const override { return wc::import_names(*component->ast); }
    std::size_t machine_code_made() const override { return machine_code_made(*component); }
    std::shared_ptr<const wc::CompiledComponent> component;

  private:
    // Components nest, so the count walks the whole tree: with two modules of 3 and 4 compiled
    // functions and one nested component whose module has 5, the result is 3 + 4 + 5 = 12.
    static std::size_t machine_code_made(const wc::CompiledComponent& c) {
        std::size_t made = 0;
        for (const wasm::Module& m : c.modules) made += m.machine_code_compiled();
        for (const auto& n : c.nested) made += machine_code_made(*n);
        return made;
    }
};

// The store's limiter: the runner's HostState decides.
class Limiter final : public wasm::ResourceLimiter {
  public:
    explicit Limiter(HostState& state) : state_(state) {}
    // A refusal by HostState becomes an error with its message, never a plain `false`; the growth
    // either goes ahead or fails with that text.
    wasm::Result<bool> memory_growing(std::uint64_t current, std::uint64_t desired,
                                      std::optional<std::uint64_t> maximum) override {
        auto answer = state_.memory_growing(current, desired, maximum);
        if (!answer) return std::unexpected(wasm::Error(answer.error().message));
        return true;
    }
    // Unlike memory growth, the answer of HostState is passed on as it is.
    wasm::Result<bool> table_growing(std::uint64_t current, std::uint64_t desired,
                                     std::optional<std::uint64_t> maximum) override {
        return state_.table_growing(current, desired, maximum);
    }

  private:
    // Only a reference: the HostState belongs to the StoreData, and keeps its address when its
    // unique_ptr is moved, so this stays valid after `take_state` as long as the new owner keeps
    // the state.
    HostState& state_;
};

// The five exports' types as the runner calls them.
struct ExportTypes {
    // These must agree with what the component exports, and with how `Instance` builds arguments
    // and reads results: a change to a signature here needs the same change in the matching call
    // below.
    wc::FuncType init, manifest, keys, load, run;
    ExportTypes() {
        auto s = t::string;
        // The field order matters: `Instance::run` builds each record by position, first the key
        // and then the input.
        auto item = t::record({{"key", s()}, {"input", s()}});
        // A `nullptr` as the first argument of `t::result` means that success carries no value, so
        // `init` and `run` read nothing from an ok result; the error side is a string in all five.
        init = {{{"source", s()}, {"filename", s()}}, {{"", t::result(nullptr, s())}}, false};
        manifest = {{}, {{"", t::result(s(), s())}}, false};
        keys = {{{"computation", s()}}, {{"", t::result(t::list(s()), s())}}, false};
        load = {{{"computation", s()}, {"key", s()}}, {{"", t::result(t::option(s()), s())}}, false};
        run = {{{"computation", s()}, {"items", t::list(item)}}, {{"", t::result(nullptr, s())}}, false};
    }
};

// Built once, on first use, and shared by every instance; `bind` takes pointers into it, which
// hold because the static is never replaced.
const ExportTypes& export_types() {
    static const ExportTypes types;
    return types;
}

struct ExportIndices {
    wc::ExportIndex init, manifest, keys, load, run;
};

// One plugin's store and everything the store points to. The members are declared in dependency
// order: `data_` first, then the limiter that refers to its state, then the store that points to
// both, then the handles made in that store. Destruction runs the other way, so nothing outlives
// what it points to. The store keeps the addresses of `limiter_` and the StoreData, so the object
// must stay where it was built, which `World::instantiate` ensures by making it on the heap.
class Instance final : public PluginInstance {
  public:
    Instance(wasm::Engine& engine, std::unique_ptr<StoreData> data)
        : data_(std::move(data)), limiter_(*data_->state), store_(engine) {
        store_.user_data = data_.get();
        wasm::StoreLimits limits;
        limits.instances = 64;
        limits.memories = 16;
        limits.tables = 64;
        store_.set_limits(limits);
        store_.set_limiter(&limiter_);
        HostState* state = data_->state.get();
        // Continuing moves the deadline by a single tick, so HostState is asked again at each
        // epoch: a deadline at epoch 8 that is continued is next reached at 9. The lambda captures
        // the HostState's own address and not the unique_ptr that holds it.
        store_.set_epoch_deadline_callback([state](wasm::Store&) -> wasm::Result<wasm::DeadlineAction> {
            return check_epoch_deadline(*state) == EpochDecision::Continue
                       ? wasm::DeadlineAction::continue_for(1)
                       : wasm::DeadlineAction::stop();
        });
    }

    wasm::Store& store() { return store_; }
    // Leaves `data_->state` null, so `host_state()` must not be called afterwards; it serves the
    // failure path, where the instance is dropped at once.
    std::unique_ptr<HostState> take_state() { return std::move(data_->state); }

    // Must succeed before any export is called, because the call methods dereference their
    // optional handles unchecked. On a failure the handles after the failing one stay empty, and
    // the caller discards the whole instance.
    wasm::Result<void> bind(const wc::ComponentPre& pre,
                            std::shared_ptr<const wc::CompiledComponent> compiled, const ExportIndices& at) {
        auto instance = wc::ComponentInstance::instantiate(store_, pre, std::move(compiled));
        if (!instance) return std::unexpected(instance.error());
        instance_ = std::move(*instance);
        const ExportTypes& types = export_types();
        struct Slot {
            wc::ExportIndex at;
            const wc::FuncType* type;
            std::optional<wc::ComponentFunc>* out;
        } slots[] = {{at.init, &types.init, &init_},
                     {at.manifest, &types.manifest, &manifest_},
                     {at.keys, &types.keys, &keys_},
                     {at.load, &types.load, &load_},
                     {at.run, &types.run, &run_}};
        for (auto& slot : slots) {
            auto f = instance_->typed_func(pre, slot.at, *slot.type);
            if (!f) return std::unexpected(f.error());
            *slot.out = std::move(*f);
        }
        return {};
    }

    HostState& host_state() override { return *data_->state; }
    void set_fuel(std::uint64_t fuel) override { (void)store_.set_fuel(fuel); }
    void set_epoch_deadline(std::uint64_t ticks) override { store_.set_epoch_deadline(ticks); }

    // Two layers of failure: a trap or runtime error is returned as the outer GuestFailure,
    // whereas an error the guest itself returned (`disc` not 0) is the inner string. The other
    // four exports follow the same pattern.
    GuestCall<void> init(std::string_view source, std::string_view filename) override {
        auto r = call(*init_, {Val::string(std::string(source)), Val::string(std::string(filename))});
        if (!r) return std::unexpected(r.error());
        if (r->disc != 0) return std::expected<void, std::string>(std::unexpect, error_text(*r));
        return std::expected<void, std::string>();
    }
    GuestCall<std::string> manifest() override {
        auto r = call(*manifest_, {});
        if (!r) return std::unexpected(r.error());
        if (r->disc != 0) return std::expected<std::string, std::string>(std::unexpect, error_text(*r));
        return std::expected<std::string, std::string>(r->items.at(0).s);
    }
    GuestCall<std::vector<std::string>> keys(std::string_view computation) override {
        auto r = call(*keys_, {Val::string(std::string(computation))});
        if (!r) return std::unexpected(r.error());
        using E = std::expected<std::vector<std::string>, std::string>;
        if (r->disc != 0) return E(std::unexpect, error_text(*r));
        std::vector<std::string> out;
        for (const Val& k : r->items.at(0).items) out.push_back(k.s);
        return E(std::move(out));
    }
    GuestCall<std::optional<std::string>> load(std::string_view computation, std::string_view key) override {
        auto r = call(*load_, {Val::string(std::string(computation)), Val::string(std::string(key))});
        if (!r) return std::unexpected(r.error());
        using E = std::expected<std::optional<std::string>, std::string>;
        if (r->disc != 0) return E(std::unexpect, error_text(*r));
        // The ok payload is itself an option: `disc` 0 is none, anything else holds the string as
        // its first item. A guest that returns ok(none) thus gives an empty optional, not an
        // error.
        const Val& option = r->items.at(0);
        return E(option.disc == 0 ? std::nullopt : std::optional<std::string>(option.items.at(0).s));
    }
    GuestCall<void> run(std::string_view computation, const std::vector<RunItem>& items) override {
        std::vector<Val> list;
        list.reserve(items.size());
        for (const RunItem& item : items)
            list.push_back(Val::record({Val::string(item.key), Val::string(item.input)}));
        auto r = call(*run_, {Val::string(std::string(computation)), Val::list(std::move(list))});
        if (!r) return std::unexpected(r.error());
        if (r->disc != 0) return std::expected<void, std::string>(std::unexpect, error_text(*r));
        return std::expected<void, std::string>();
    }

  private:
    static std::string error_text(const Val& result) { return result.items.empty() ? "" : result.items[0].s; }

    // The single way into the guest. It turns the runtime's error into a GuestFailure and takes
    // the one result value each export declares; an empty result list is reported as a failure
    // without a trap code, so that `front()` is never called on it.
    std::expected<Val, GuestFailure> call(const wc::ComponentFunc& f, std::vector<Val> args) {
        auto r = f.call(store_, args);
        if (!r) return std::unexpected(to_failure(r.error()));
        if (r->empty())
            return std::unexpected(GuestFailure{platform::Error("the export gave no result"), {}});
        return std::move(r->front());
    }

    std::unique_ptr<StoreData> data_;
    Limiter limiter_;
    wasm::Store store_;
    std::optional<wc::ComponentInstance> instance_;
    std::optional<wc::ComponentFunc> init_, manifest_, keys_, load_, run_;
};

// Everything needed to make instances repeatedly without linking again. The engine is held by
// plain reference and so must outlive this object; RunnerState declares `engine` before
// `world_pre`, which destroys the world first.
class World final : public PluginWorld {
  public:
    World(wasm::Engine& engine, wc::ComponentPre pre, std::shared_ptr<const wc::CompiledComponent> compiled,
          ExportIndices at)
        : engine_(engine), pre_(std::move(pre)), compiled_(std::move(compiled)), at_(at) {}

    std::expected<std::unique_ptr<PluginInstance>, InstantiateFailure> instantiate(
        std::unique_ptr<HostState> state, std::uint64_t init_fuel) override {
        auto wasi = build_wasi_ctx(*state);
        if (!wasi) {
            // No store exists yet, so the state is still owned here and goes straight back to the
            // caller.
            return std::unexpected(InstantiateFailure{to_failure(wasi.error()), std::move(state)});
        }
        auto data = std::make_unique<StoreData>();
        data->state = std::move(state);
        data->wasi = std::move(*wasi);
        auto instance = std::make_unique<Instance>(engine_, std::move(data));
        (void)instance->store().set_fuel(init_fuel);
        // Fuel and deadline are set before `bind`, since instantiating a component can already run
        // guest code, which then has both limits in place.
        instance->store().set_epoch_deadline(1);
        auto bound = instance->bind(pre_, compiled_, at_);
        if (!bound) {
            // The state is taken out before the instance is destroyed on return; otherwise it
            // would be destroyed with the StoreData, and the caller could not read the stop reason
            // from it.
            return std::unexpected(InstantiateFailure{to_failure(bound.error()), instance->take_state()});
        }
        return std::unique_ptr<PluginInstance>(std::move(instance));
    }

  private:
    wasm::Engine& engine_;
    wc::ComponentPre pre_;
    std::shared_ptr<const wc::CompiledComponent> compiled_;
    ExportIndices at_;
};

class Engine final : public ComponentEngine {
  public:
    // The tier changes only whether native code is made; fuel and epoch interruption are on for
    // both, so the limits on a call do not depend on it.
    explicit Engine(Tier tier)
        : engine_(wasm::Config{
              .consume_fuel = true, .epoch_interruption = true, .native_code = tier == Tier::compiled}) {}

    platform::Result<std::unique_ptr<CompiledComponent>> compile(
        std::span<const std::uint8_t> bytes) override {
        auto c = wc::CompiledComponent::compile(engine_, bytes);
        if (!c) return std::unexpected(to_platform(c.error()));
        return std::make_unique<Compiled>(std::move(*c));
    }
    platform::Result<std::vector<std::uint8_t>> serialize(const CompiledComponent& component) override {
        // With the binary left out, the output cannot be loaded alone: `deserialize` needs the
        // same component's bytes as its second argument.
        return static_cast<const Compiled&>(component).component->serialize(wc::SerializedBinary::left_out);
    }
    platform::Result<std::unique_ptr<CompiledComponent>> deserialize(
        platform::SharedBytes serialized, platform::SharedBytes component) override {
        auto c = wc::CompiledComponent::deserialize(
            engine_, wasm::HeldBytes{serialized.bytes, serialized.holder},
            wasm::HeldBytes{component.bytes, component.holder}, wasm::Integrity::checked);
        if (!c) return std::unexpected(to_platform(c.error()));
        return std::make_unique<Compiled>(std::move(*c));
    }
    // The order is fixed: the host's interfaces go into the linker first, because
    // `instantiate_pre` resolves the component's imports against them; then the exports are looked
    // up, so a component lacking one fails here and not when a plugin is loaded.
    platform::Result<std::unique_ptr<PluginWorld>> link(const CompiledComponent& component) override {
        const auto& compiled = static_cast<const Compiled&>(component).component;
        wc::Linker linker;
        if (auto added = add_world_to_linker(linker); !added)
            return std::unexpected(to_platform(added.error()));
        auto pre = linker.instantiate_pre(compiled->ast);
        if (!pre) return std::unexpected(to_platform(pre.error()));
        // The comparator `std::less<>` is part of the type `find_world_exports` takes, and lets it
        // search by string_view without building a string.
        std::map<std::string, std::vector<std::string>, std::less<>> instances;
        for (const auto& e : compiled->ast->exports) {
            // Exports that are not instances are skipped. An instance with no exports still gets
            // an entry, so its error names the missing function and not a missing instance.
            if (!e.desc.instance) continue;
            auto& names = instances[e.name];
            for (const auto& item : e.desc.instance->exports) names.push_back(item.name);
        }
        // Used only for its check and its error texts; the indices for the calls come from
        // `pre->instance_export` below.
        auto positions = find_world_exports(instances);
        if (!positions) return std::unexpected(positions.error());
        auto index = [&](std::string_view instance,
                         std::string_view name) -> platform::Result<wc::ExportIndex> {
            auto at = pre->instance_export(instance, name);
            if (!at) return std::unexpected(to_platform(at.error()));
            return *at;
        };
        ExportIndices at;
        struct {
            std::string_view instance, name;
            wc::ExportIndex* out;
        } wanted[] = {{kRuntimeInstance, "init", &at.init},
                      {kComputationsInstance, "manifest", &at.manifest},
                      {kComputationsInstance, "keys", &at.keys},
                      {kComputationsInstance, "load", &at.load},
                      {kComputationsInstance, "run", &at.run}};
        for (auto& w : wanted) {
            auto i = index(w.instance, w.name);
            if (!i) return std::unexpected(i.error());
            *w.out = *i;
        }
        // `compiled` is copied as a shared pointer, so the world remains usable after the
        // `CompiledComponent` it was linked from is destroyed.
        return std::make_unique<World>(engine_, std::move(*pre), compiled, at);
    }
    void increment_epoch() override { engine_.increment_epoch(); }
    void hold_optimizing(bool held) override {
        if (held)
            engine_.hold_optimizing();
        else
            engine_.release_optimizing();
    }

  private:
    wasm::Engine engine_;
};

}  // namespace

platform::Result<std::shared_ptr<ComponentEngine>> make_component_engine(Tier tier) {
    return std::make_shared<Engine>(tier);
}

}  // namespace runner
