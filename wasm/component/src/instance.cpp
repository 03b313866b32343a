/*
 * Runs compiled components: a single pass over a component's definitions builds its index spaces,
 * instantiates its core modules and wires lifted and lowered functions between component instances
 * and the host. Calls meet in `call_item`, which enters the callee, lowers the arguments into its
 * memory, runs the core function and lifts the results; a lowered import does the mirror image on
 * the caller's side and then goes through `call_item` too. `InstanceState` is shared by all of
 * this and holds the poison flag, a pending host exception, the resources and the scopes. The rest
 * compiles a component, serialises it with its core modules and loads it again, which relies on
 * core modules being visited in the same depth-first order everywhere.
 */
#include "wasm/component/instance.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace wasm::component {

namespace detail {

struct RtInstance;

// A component as a value: what to instantiate and the scope it closes over. Both pointers are
// borrowed; scopes stay alive through `InstanceState::scopes`. A null `image` marks a component
// that was not supplied, and instantiating it is refused.
struct RtComponent {
    const CompiledComponent* image = nullptr;
    struct RtScope* parent = nullptr;  // the scope it was defined in, for outer aliases
};

// One entry of a run-time index space or export map. `tag` says which of the other fields is
// meaningful. The default is a type with `resource` 0, meaning it names no resource, and `bind`
// skips such an item.
struct RtItem {
    ExternDesc::Tag tag = ExternDesc::Tag::Type;
    std::shared_ptr<FuncItem> func;
    std::shared_ptr<RtInstance> instance;
    RtComponent component;
    const wasm::Module* module = nullptr;
    uint64_t resource = 0;  // a resource type: the resource of this run
};

// The exports of an instance by name. `std::less<>` lets `ComponentInstance::func` look up a
// `string_view` without building a string.
struct RtInstance {
    std::map<std::string, RtItem, std::less<>> items;
};

// A component instance at run time: its parent (the instance whose `instance` definition created it),
// whether one of its functions is running, its handles, and the resources its types name.
struct InstanceNode {
    // Owned upwards: a child keeps its parent alive, and no field here points down to children.
    // `enter` and `ancestor_of` walk this chain.
    std::shared_ptr<InstanceNode> parent;
    // Set by `enter` and cleared by the destructor of `Entered`, so it is true just while a call
    // holds the instance.
    bool entered = false;
    HandleTable handles;
    // The resources of its decoded types (by their ids there) -> the resources of this run.
    ResourceMap resources;
    // The resources of this run it defines: it is lent them as their representations.
    std::set<uint64_t> implemented;
};

// A resource type of this run. Each instance of a component that defines a resource makes a resource of
// its own, with that instance's destructor.
struct RtResource {
    // Borrowed; the node is owned by its scope, which lives as long as the `InstanceState` holding
    // this record.
    InstanceNode* impl = nullptr;  // null for a host resource
    // Null when the resource has no destructor, in which case dropping an own handle runs no guest
    // code.
    wasm::Function* dtor = nullptr;
    std::shared_ptr<const HostResourceDef> host;
};

// A callable in one of two forms: either `host` is set, or `core` and `owner` are. `call_item`
// tests `host` first and reads the remaining fields when it is null.
struct FuncItem {
    FuncTypeRef type;  // as the component that holds this item declares it
    std::shared_ptr<const HostFuncDef> host;
    // A lifted function of a core instance, with its canonical options.
    wasm::Function* core = nullptr;
    // These three come from canonical options and stay null when the option is absent. Without
    // `memory` the call gets no guest memory at all; without `realloc` it fails once a value needs
    // space allocated in the guest.
    wasm::Memory* memory = nullptr;
    wasm::Function* realloc = nullptr;
    wasm::Function* post_return = nullptr;
    StringEncoding encoding = StringEncoding::Utf8;
    // The component instance that lifted this function.
    std::shared_ptr<InstanceNode> owner;
};

// What all instances of one top-level instantiation share. Host closures and every `ComponentFunc`
// handed out hold it by `shared_ptr`, so it outlives the `ComponentInstance` if a function is
// still kept.
struct InstanceState {
    wasm::Store* store = nullptr;
    // Set when a call fails after its callee was entered, since guest state may then be half
    // updated. It covers the whole tree of instances, and nothing here clears it.
    bool poisoned = false;
    std::exception_ptr fault;  // a host function's exception, raised again after the guest has unwound
    // Holds host resources, put in before instantiation, as well as those added by
    // `define_resource`. `destroy` looks up the destructor here.
    std::map<uint64_t, RtResource> resources;  // by their ids in this run
    std::shared_ptr<InstanceNode> root;
    std::shared_ptr<RtInstance> exports;
    std::shared_ptr<const CompiledComponent> compiled;  // backs the core instances
    // Every component instance's index spaces: a nested component exported from one instance and
    // instantiated later reads its defining scope (outer aliases), so scopes live as long as the state.
    std::vector<std::shared_ptr<struct RtScope>> scopes;
};

// A core instance in either of two forms: a real instantiated module, or a named bundle of externs
// gathered from the index spaces. `get` hides the difference from imports and aliases.
struct CoreInst {
    wasm::Instance* inst = nullptr;
    std::vector<std::pair<std::string, wasm::Extern>> inline_exports;
    std::optional<wasm::Extern> get(std::string_view name) const {
        if (inst) return inst->get_export(name);
        // A bundle is searched in order, so the first entry of a given name is the one found.
        for (const auto& [n, e] : inline_exports)
            if (n == name) return e;
        return std::nullopt;
    }
};

// The run-time index spaces of one component instance. A position in a vector is the index that
// definitions use, so entries must be appended in definition order and none may be skipped.
struct RtScope {
    // The scope where this component was defined. It can differ from the scope of `node->parent`,
    // which belongs to the instance that instantiated it.
    RtScope* parent = nullptr;
    const CompiledComponent* image = nullptr;
    std::vector<wasm::Extern> core_funcs, core_tables, core_memories, core_globals;
    std::vector<const wasm::Module*> core_modules;
    std::vector<CoreInst> core_instances;
    std::vector<RtItem> funcs, instances, components;
    std::shared_ptr<InstanceNode> node;
};

}  // namespace detail

namespace {

using namespace detail;

std::unexpected<Error> err(std::string m) {
    return std::unexpected(Error(std::move(m)));
}

// Gives the canonical ABI code access to a core instance's memory and allocator. It borrows all
// three objects and lives for the length of one call.
class CoreGuestMemory : public GuestMemory {
  public:
    CoreGuestMemory(wasm::Store& store, wasm::Memory* mem, wasm::Function* realloc)
        : store_(store), mem_(mem), realloc_(realloc) {}
    // Base and size are read afresh each time. A span obtained before `realloc` must not be used
    // after it, because the guest may have grown the memory and moved it.
    std::span<uint8_t> bytes() override { return {mem_->data(), static_cast<size_t>(mem_->size_bytes())}; }
    // Runs guest code to get space for a value. A trap in the guest is passed on, and the result
    // must be exactly one i32, because nothing has checked the signature of the `realloc` function
    // before this point.
    Result<uint32_t> realloc(uint32_t old_ptr, uint32_t old_size, uint32_t align,
                             uint32_t new_size) override {
        if (!realloc_) return fail("canonical option `realloc` is required to pass this value");
        wasm::Value args[4] = {wasm::Value::i32(old_ptr), wasm::Value::i32(old_size), wasm::Value::i32(align),
                               wasm::Value::i32(new_size)};
        auto r = store_.call(realloc_, args);
        if (!r) return std::unexpected(r.error());
        if (r->size() != 1 || r->at(0).type != wasm::ValType::I32) return fail("realloc has the wrong type");
        return r->at(0).as_i32();
    }

  private:
    wasm::Store& store_;
    wasm::Memory* mem_;
    wasm::Function* realloc_;
};

// A strict test: the walk starts at the parent of `b`, so a node is not its own ancestor. A null
// `b` has no ancestors.
bool ancestor_of(const InstanceNode* a, const InstanceNode* b) {
    for (const InstanceNode* x = b ? b->parent.get() : nullptr; x; x = x->parent.get())
        if (x == a) return true;
    return false;
}

// Marked with a trap code so that, when this refusal reaches a guest through a lowered function,
// it counts as a trap there.
std::unexpected<Error> cannot_enter(const char* why) {
    Error e(std::string("cannot enter component instance: ") + why);
    e.trap = TrapCode::Host;
    return std::unexpected(e);
}

// The instances a call entered; they are left when it ends.
class Entered {
  public:
    Entered() = default;
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    // Moving empties the source, so exactly one object clears the flags. Were they cleared by a
    // moved-from copy, the instance would look free while its call is still running.
    Entered(Entered&& o) noexcept : nodes_(std::move(o.nodes_)) { o.nodes_.clear(); }
    // Also runs when an exception leaves `call_item`, so a host fault does not leave instances
    // marked as running.
    ~Entered() {
        for (InstanceNode* x : nodes_) x->entered = false;
    }

  private:
    friend Result<Entered> enter(InstanceNode* callee, const InstanceNode* caller);
    std::vector<InstanceNode*> nodes_;
};

// Enters `callee` from `caller` (null for the host). Entering an instance enters its ancestors too, less
// those the caller is already in; an instance already entered cannot be entered again, and for now a
// component instance may not call into its own ancestors or descendants at all.
Result<Entered> enter(InstanceNode* callee, const InstanceNode* caller) {
    // A call from an instance to itself passes this test. Its whole chain then counts as shared in
    // the loop below, so such a call enters nothing.
    if (caller && caller != callee && (ancestor_of(caller, callee) || ancestor_of(callee, caller)))
        return cannot_enter("a component cannot call its own parent or child instance");
    Entered out;
    // Suppose A and B are both children of R, and A calls B. The chain from B is B, R; R is also
    // on A's chain and is skipped, so only B is entered. The host calling B would enter both B and
    // R.
    for (InstanceNode* x = callee; x; x = x->parent.get()) {
        bool shared = false;
        for (const InstanceNode* y = caller; y && !shared; y = y->parent.get()) shared = x == y;
        if (shared) continue;
        // Nodes are gathered first and marked after the loop. On this early return `out` clears
        // the flags of the nodes gathered so far, which is harmless because each of them was found
        // clear.
        if (x->entered) return cannot_enter("it is already running");
        out.nodes_.push_back(x);
    }
    for (InstanceNode* x : out.nodes_) x->entered = true;
    return out;
}

// An error with a trap code, for failures that must end the guest's execution and not be read as
// an ordinary result.
std::unexpected<Error> host_trap(std::string m) {
    Error e(std::move(m));
    e.trap = TrapCode::Host;
    return std::unexpected(e);
}

// Calls a function item: a host function, or a lifted function of a component instance. `caller` is the
// component instance whose core code calls (null for the host).
Result<std::vector<Val>> call_item(InstanceState& st, const FuncItem& f, std::vector<Val> args,
                                   InstanceNode* caller) {
    // Host functions come before the poison test and enter no instance. The host sees the caller's
    // handle table, or null when the host itself is the caller.
    if (f.host) {
        Caller c{st.store->user_data, caller ? &caller->handles : nullptr};
        return f.host->call(c, std::move(args));
    }
    if (st.poisoned) return err(kPoisoned);
    InstanceNode& callee = *f.owner;
    // Held until this function returns, so lowering, the core call, lifting and `post_return` all
    // run with the callee marked as running. A refusal here does not poison, since no guest code
    // has run yet.
    auto entered = enter(&callee, caller);
    if (!entered) return std::unexpected(entered.error());
    wasm::Store& store = *st.store;
    std::optional<CoreGuestMemory> mem;
    if (f.memory) mem.emplace(store, f.memory, f.realloc);
    // The context is the callee's: its memory, handles and resource names. Values from the caller
    // arrive as `Val` and are placed on the callee's side through it.
    AbiContext cx{mem ? &*mem : nullptr, f.encoding, &callee.handles, &callee.resources, {}, &callee.implemented};
    // From here on a failure may leave the callee's memory or handles half changed, so each error
    // path goes through this.
    auto poison = [&](Error e) {
        st.poisoned = true;
        return std::unexpected(std::move(e));
    };
    // Taken before lowering, which may add borrow handles for the arguments. With 2 before and 3
    // after the core call, one borrow was kept and the call fails; back at 2 it passes. The count
    // need not start at zero.
    size_t borrows = callee.handles.borrows();
    auto core_args = lower_params(cx, *f.type, args);
    if (!core_args) return poison(core_args.error());
    auto core_results = store.call(f.core, *core_args);
    // Tested before `core_results`, because a host exception also shows up there as a trap, and
    // returning that would lose the exception itself.
    if (st.fault) {
        st.poisoned = true;
        // Taken out of the state, so it is raised once per level. If guest A calls guest B and B
        // calls a host function that throws, B's `call_item` raises it here, A's lowered function
        // catches and stores it again, and A's `call_item` raises it to the host.
        std::rethrow_exception(std::exchange(st.fault, nullptr));
    }
    if (!core_results) return poison(core_results.error());
    // What the caller lent ends with the call, so the callee must have dropped its borrows by now.
    if (callee.handles.borrows() > borrows) return poison(host_trap(kBorrowsRemain).error());
    // Results must be lifted before `post_return` runs, as that function may free the memory they
    // lie in.
    auto results = lift_results(cx, *f.type, *core_results);
    if (!results) return poison(results.error());
    if (f.post_return) {
        // Gets the same core results the function returned, so that it can find what to free.
        auto pr = store.call(f.post_return, *core_results);
        if (!pr) return poison(pr.error());
    }
    return results;
}

// The resource of this run that the instance's types name by `id`.
uint64_t runtime_resource(const InstanceNode& n, uint64_t id) {
    auto it = n.resources.find(id);
    return it == n.resources.end() ? id : it->second.id;
}

// Binds the resources that an instance's type `desc` names to those of the item given for it at run time,
// following instance exports by name.
void bind(InstanceNode& n, const ExternDesc& desc, const RtItem& item) {
    // A type that is not a resource, or an item with resource 0, leaves the map as it is. A later
    // binding of the same id replaces the earlier one.
    if (desc.tag == ExternDesc::Tag::Type) {
        if (desc.type && desc.type->tag == TypeDef::Tag::Resource && item.resource)
            n.resources[desc.type->resource.id] = ResourceId{item.resource, desc.type->resource.name, 0};
        return;
    }
    if (desc.tag != ExternDesc::Tag::Instance || !desc.instance || !item.instance) return;
    // Goes through the exports the type declares, not those the item has. Names the item lacks are
    // skipped, as are functions, which name no resource by themselves.
    for (const auto& e : desc.instance->exports) {
        if (e.desc.tag != ExternDesc::Tag::Type && e.desc.tag != ExternDesc::Tag::Instance) continue;
        auto found = item.instance->items.find(e.name);
        if (found != item.instance->items.end()) bind(n, e.desc, found->second);
    }
}

// Null when the index is out of range, which callers turn into an error. The pointer goes stale
// once the vector grows, so it is used before anything is appended.
wasm::Extern* core_at(std::vector<wasm::Extern>& v, uint32_t i) {
    return i < v.size() ? &v[i] : nullptr;
}

// Carries one top-level instantiation. `run` calls itself for nested components, and all levels
// write to the same `InstanceState`.
class Instantiator {
  public:
    Instantiator(wasm::Store& store, std::shared_ptr<InstanceState> st, const ResourceMap& host_resources)
        : store_(store), st_(std::move(st)), host_resources_(host_resources) {}

    // `parent` is the scope the component was defined in, for outer aliases; `parent_node` is the
    // instance that instantiates it, for the rules on entering. Imports come from `top_imports` by
    // position at the top level, and from `args` by name when it is null.
    Result<std::shared_ptr<RtInstance>> run(const CompiledComponent& image, RtScope* parent,
                                            std::shared_ptr<InstanceNode> parent_node,
                                            const std::map<std::string, RtItem>& args,
                                            const std::vector<ResolvedImport>* top_imports, uint32_t depth);

  private:
    Result<wasm::Function*> lower(RtScope& s, const CanonDef& d);
    Result<wasm::Function*> resource_builtin(RtScope& s, const CanonDef& d);

    void define_resource(RtScope& s, const TypeDef& td);

    wasm::Store& store_;
    std::shared_ptr<InstanceState> st_;
    // Kept by reference, so the map must outlive the `Instantiator`. It seeds the resource map of
    // the top-level instance.
    const ResourceMap& host_resources_;  // the top-level component's imported resources -> the host's
};

// Appends an item to the index space its tag belongs to. Imports, aliases, instances and exports
// all come through here, since each of them takes a new index.
void push_item(RtScope& s, const RtItem& item) {
    switch (item.tag) {
        case ExternDesc::Tag::Func:
            s.funcs.push_back(item);
            break;
        case ExternDesc::Tag::Instance: {
            // The resources this scope's type of the instance names are the instance's.
            ExternDesc d;
            d.tag = ExternDesc::Tag::Instance;
            // The size before the append is the index this instance is about to get, and the
            // decoded instance types use the same numbering. With two instances present this reads
            // type 2; after the `push_back` it would read the wrong one.
            d.instance = s.image->ast->instances.at(s.instances.size());
            s.instances.push_back(item);
            bind(*s.node, d, item);
            break;
        }
        case ExternDesc::Tag::Component:
            s.components.push_back(item);
            break;
        case ExternDesc::Tag::CoreModule:
            s.core_modules.push_back(item.module);
            break;
        // Types take no run-time slot: they are looked up by index in the decoded component.
        default:
            break;
    }
}

// Reads an index space entry as an item that can be passed as an argument or exported. An index
// out of range and a sort with no case here end in the same error.
Result<RtItem> item_at(RtScope& s, SortIdx si) {
    RtItem it;
    switch (si.sort) {
        case Sort::Func:
            if (si.index >= s.funcs.size()) break;
            return s.funcs[si.index];
        case Sort::Instance:
            if (si.index >= s.instances.size()) break;
            return s.instances[si.index];
        case Sort::Component:
            if (si.index >= s.components.size()) break;
            return s.components[si.index];
        case Sort::CoreModule:
            if (si.index >= s.core_modules.size()) break;
            it.tag = ExternDesc::Tag::CoreModule;
            it.module = s.core_modules[si.index];
            return it;
        case Sort::Type: {
            it.tag = ExternDesc::Tag::Type;
            const auto& td = s.image->ast->types.at(si.index);
            // The component's own resource id is turned into the id of this run, because the
            // receiver of the item has a different map and could not resolve the original.
            if (td->tag == TypeDef::Tag::Resource) it.resource = runtime_resource(*s.node, td->resource.id);
            return it;
        }
        default:
            break;
    }
    return err(std::string("cannot pass a ") + to_string(si.sort) + " here");
}

// Makes a core function that calls a component function. Options are looked up now, in the index
// spaces as they stand at this definition, and the closure keeps the resulting pointers and not
// the scope.
Result<wasm::Function*> Instantiator::lower(RtScope& s, const CanonDef& d) {
    if (d.func >= s.funcs.size() || !s.funcs[d.func].func) return err("lowered function is not available");
    auto callee = s.funcs[d.func].func;
    // The type as this component sees the function, which can name resources by other ids than
    // `callee->type` does. Arguments are lifted with this one, and `call_item` lowers them with
    // the callee's.
    FuncTypeRef type = s.image->ast->funcs.at(d.func);
    wasm::Memory* memory = nullptr;
    wasm::Function* realloc = nullptr;
    if (d.options.memory) {
        auto* e = core_at(s.core_memories, *d.options.memory);
        if (!e || !e->as_memory()) return err("canonical option `memory` does not name a memory");
        memory = e->as_memory();
    }
    if (d.options.realloc) {
        auto* e = core_at(s.core_funcs, *d.options.realloc);
        if (!e || !e->as_func()) return err("canonical option `realloc` does not name a function");
        realloc = e->as_func();
    }
    auto st = st_;
    StringEncoding enc = d.options.encoding;
    auto node = s.node;
    // Holds `st`, `callee` and `node` by shared pointer, so they last as long as the host function
    // made from it.
    auto fn = [st, callee, type, memory, realloc, enc, node](wasm::Caller& caller,
                                                       std::span<const wasm::Value> args,
                                                       std::span<wasm::Value> results) -> Result<void> {
        auto body = [&]() -> Result<void> {
            std::optional<CoreGuestMemory> mem;
            if (memory) mem.emplace(caller.store, memory, realloc);
            // This context is the calling instance's, the counterpart of the one in `call_item`:
            // arguments are read from its memory and handles, and results are written back there.
            AbiContext cx{mem ? &*mem : nullptr, enc, &node->handles, &node->resources, {}, &node->implemented};
            auto vals = lift_params(cx, *type, args);
            if (!vals) {
                // Lifting may have lent some handles before a later argument failed, and those
                // lends have to end on this path too.
                end_lends(cx);
                return std::unexpected(vals.error());
            }
            auto out = call_item(*st, *callee, std::move(*vals), node.get());
            // Placed before the test of `out`, so that the lends end whether the call returned
            // values or an error.
            end_lends(cx);
            if (!out) return std::unexpected(out.error());
            // The core arguments are needed again here: when the results do not fit in core
            // results, the guest passes a pointer to write them to as its last parameter.
            auto core = lower_results(cx, *type, *out, args);
            if (!core) return std::unexpected(core.error());
            // Checked before copying, as the loop below indexes both by the length of `results`.
            if (core->size() != results.size())
                return fail("host function results do not fit the core signature");
            for (size_t i = 0; i < results.size(); ++i) results[i] = (*core)[i];
            return {};
        };
        try {
            return body();
        } catch (...) {
            // A fault of the host's own code must not unwind through guest frames: the guest's call is
            // abandoned like a trap, and the fault is raised again where the host called into the component.
            if (!st->fault) st->fault = std::current_exception();
            Error e("internal fault in a host function");
            e.trap = TrapCode::Host;
            return std::unexpected(e);
        }
    };
    // `true` asks for the core signature of the lowered side, where large results go through a
    // pointer parameter. `Lift` uses `false` for the other side.
    return store_.create_host_function(core_signature(*type, true), std::move(fn));
}

// Runs the destructor of a resource whose own handle `dropper` dropped: the host's, or the defining
// instance's, entered from `dropper` like a call.
Result<void> destroy(InstanceState& st, wasm::Store& store, InstanceNode& dropper, uint64_t resource,
                     uint32_t rep) {
    // A resource with no record has no destructor to run, so dropping it succeeds.
    auto it = st.resources.find(resource);
    if (it == st.resources.end()) return {};
    const RtResource& r = it->second;
    // A host destructor runs without entering an instance, and is given the handle table of the
    // instance that dropped the handle.
    if (r.host) {
        Caller c{store.user_data, &dropper.handles};
        return r.host->destructor ? r.host->destructor(c, rep) : Result<void>{};
    }
    if (!r.dtor) return {};
    // Reached only with a guest destructor to run, so a resource without one can be dropped even
    // while its defining instance is busy. An instance that drops its own resource enters nothing.
    auto entered = enter(r.impl, &dropper);
    if (!entered) return std::unexpected(entered.error());
    wasm::Value a[1] = {wasm::Value::i32(rep)};
    auto done = store.call(r.dtor, a);
    if (!done) return std::unexpected(done.error());
    return {};
}

// One closure serves all three kinds, as they share the i32 parameter: a representation for
// `ResourceNew`, a handle index for the other two.
Result<wasm::Function*> Instantiator::resource_builtin(RtScope& s, const CanonDef& d) {
    const auto& td = s.image->ast->types.at(d.type);
    // Resolved once, when the function is made, so the resource must already be defined or bound
    // at this point in the definitions.
    uint64_t id = runtime_resource(*s.node, td->resource.id);
    auto st = st_;
    wasm::FuncType sig;
    sig.params = {wasm::ValType::I32};
    // Dropping returns nothing; the other two return one i32.
    if (d.kind != CanonDef::Kind::ResourceDrop) sig.results = {wasm::ValType::I32};
    auto kind = d.kind;
    // A plain pointer is enough, because the captured `st` owns the scope that owns the node.
    InstanceNode* node = s.node.get();
    auto fn = [st, id, kind, node](wasm::Caller& caller, std::span<const wasm::Value> args,
                                   std::span<wasm::Value> results) -> Result<void> {
        uint32_t arg = args[0].as_i32();
        // Gives handle table errors a trap code, so that a wrong index stops the guest.
        auto trap = [](const Error& e) { return host_trap(e.message); };
        switch (kind) {
            case CanonDef::Kind::ResourceNew: {
                // The new handle is an owning one with `arg` as its representation. The guest gets
                // the index in the table back, not the representation.
                auto idx = node->handles.insert(Handle{id, arg, true, 0});
                if (!idx) return trap(idx.error());
                results[0] = wasm::Value::i32(*idx);
                return {};
            }
            case CanonDef::Kind::ResourceRep: {
                auto h = node->handles.get(arg, id);
                if (!h) return trap(h.error());
                results[0] = wasm::Value::i32((*h)->rep);
                return {};
            }
            default: {
                // The handle leaves the table before the destructor runs, so the destructor cannot
                // find it there. A borrowed handle is simply removed; the resource itself lives
                // on.
                auto h = node->handles.remove(arg, id);
                if (!h) return trap(h.error());
                if (!h->own) return {};
                return destroy(*st, caller.store, *node, id, h->rep);
            }
        }
    };
    return store_.create_host_function(std::move(sig), std::move(fn));
}

// Each run of the definition takes a fresh id. Two instances of the same component therefore have
// distinct resources, and a handle from one is not accepted as the other's.
void Instantiator::define_resource(RtScope& s, const TypeDef& td) {
    uint64_t id = fresh_resource_number();
    // From now on `runtime_resource` turns the decoded id into the new one, which the resource
    // functions and exports defined later depend on.
    s.node->resources[td.resource.id] = ResourceId{id, td.resource.name, 0};
    s.node->implemented.insert(id);
    RtResource r;
    r.impl = s.node.get();
    // The destructor must already be in `core_funcs`, so it has to be defined before the resource.
    if (td.dtor)
        if (auto* e = core_at(s.core_funcs, *td.dtor)) r.dtor = e->as_func();
    st_->resources[id] = std::move(r);
}

Result<std::shared_ptr<RtInstance>> Instantiator::run(const CompiledComponent& image, RtScope* parent,
                                                      std::shared_ptr<InstanceNode> parent_node,
                                                      const std::map<std::string, RtItem>& args,
                                                      const std::vector<ResolvedImport>* top_imports,
                                                      uint32_t depth) {
    // The top level is depth 0, so depth 64 still runs and 65 is refused. This bounds the
    // recursion on the native stack.
    if (depth > 64) return err("component instantiation nested too deeply");
    // Pushed before anything can fail or nest, so that closures and nested components made below
    // can point to this scope. The reference stays good when the vector grows, because its
    // elements are pointers.
    st_->scopes.push_back(std::make_shared<RtScope>());
    RtScope& s = *st_->scopes.back();
    s.parent = parent;
    s.image = &image;
    s.node = std::make_shared<InstanceNode>();
    s.node->parent = std::move(parent_node);
    // Only the top-level component has no defining scope. Its imported resources belong to the
    // host, so its map starts from the host's.
    if (!parent) {
        s.node->resources = host_resources_;
        st_->root = s.node;
    }
    const auto& ast = *image.ast;
    // The image holds modules and nested components without the definitions between them, so each
    // kind needs its own counter. Imports are counted the same way against `top_imports`.
    size_t module_no = 0, nested_no = 0, import_no = 0;
    auto exports = std::make_shared<RtInstance>();
    // One pass in order: a definition can use just what came before it, and guest code, from core
    // modules or a start definition, may run midway. An error returns at once and leaves the
    // earlier effects in place.
    for (const auto& def : ast.definitions) {
        if (std::holds_alternative<CoreModuleDef>(def)) {
            s.core_modules.push_back(&image.modules.at(module_no++));
        } else if (const auto* d = std::get_if<CoreInstanceDef>(&def)) {
            CoreInst ci;
            if (d->instantiate) {
                const wasm::Module* m = s.core_modules.at(d->module);
                std::vector<wasm::Extern> imports;
                // Core imports have two names: the first picks an argument instance, the second an
                // export in it. The externs are collected in the module's import order, since
                // `instantiate` gets them as a plain list.
                for (const auto& imp : m->imports()) {
                    const CoreInst* from = nullptr;
                    for (const auto& [name, idx] : d->args)
                        if (name == imp.module) from = &s.core_instances.at(idx);
                    std::optional<wasm::Extern> e = from ? from->get(imp.name) : std::nullopt;
                    if (!e)
                        return err("core module import `" + imp.module + "` `" + imp.name +
                                   "` was not provided");
                    imports.push_back(*e);
                }
                auto inst = store_.instantiate(*m, imports);
                if (!inst)
                    return std::unexpected(
                        inst.error().context("failed to instantiate a core module of the component"));
                ci.inst = *inst;
            } else {
                // No module is run here: externs already in this scope are grouped under names, to
                // serve as imports for a later core instance.
                for (const auto& e : d->exports) {
                    std::vector<wasm::Extern>* space = e.sort == Sort::CoreFunc     ? &s.core_funcs
                                                       : e.sort == Sort::CoreTable  ? &s.core_tables
                                                       : e.sort == Sort::CoreMemory ? &s.core_memories
                                                       : e.sort == Sort::CoreGlobal ? &s.core_globals
                                                                                    : nullptr;
                    if (!space || e.index >= space->size())
                        return err("core instance export `" + e.name + "` is not available");
                    ci.inline_exports.emplace_back(e.name, (*space)[e.index]);
                }
            }
            s.core_instances.push_back(std::move(ci));
        } else if (const auto* d = std::get_if<TypeDefinition>(&def)) {
            // Types live in the decoded index space; a resource definition makes a resource of this run.
            const auto& td = ast.types.at(d->index);
            // Imported and aliased resource types are not made here; `bind` connects those to a
            // resource that exists already.
            if (td->tag == TypeDef::Tag::Resource && td->defined_here) define_resource(s, *td);
        } else if (std::holds_alternative<CoreTypeDef>(def)) {
        } else if (std::holds_alternative<NestedComponentDef>(def)) {
            RtItem it;
            it.tag = ExternDesc::Tag::Component;
            // Remembers this scope as the defining one. Should the component be passed elsewhere
            // and instantiated there, its outer aliases still resolve here.
            it.component = RtComponent{image.nested.at(nested_no++).get(), &s};
            s.components.push_back(it);
        } else if (const auto* d = std::get_if<InstanceDef>(&def)) {
            RtItem it;
            it.tag = ExternDesc::Tag::Instance;
            if (d->instantiate) {
                const auto& comp = s.components.at(d->component).component;
                // A component item without an image can come from a top-level import, for which no
                // component value is filled in.
                if (!comp.image)
                    return err("component " + std::to_string(d->component) + " cannot be instantiated");
                std::map<std::string, RtItem> nested_args;
                for (const auto& [name, si] : d->items) {
                    auto item = item_at(s, si);
                    if (!item) return std::unexpected(item.error());
                    nested_args[name] = *item;
                }
                // The two parents part here: `comp.parent` is where the component was written,
                // `s.node` is the instance creating it now. Null `top_imports` makes the nested
                // run take its imports from `nested_args`.
                auto inst = run(*comp.image, comp.parent, s.node, nested_args, nullptr, depth + 1);
                if (!inst) return std::unexpected(inst.error());
                it.instance = *inst;
            } else {
                // An instance made of existing items has no `InstanceNode`. Its functions keep
                // their own owners, so a call through it enters the instance that lifted the
                // function.
                it.instance = std::make_shared<RtInstance>();
                for (const auto& [name, si] : d->items) {
                    auto item = item_at(s, si);
                    if (!item) return std::unexpected(item.error());
                    it.instance->items[name] = *item;
                }
            }
            push_item(s, it);
        } else if (const auto* d = std::get_if<AliasDef>(&def)) {
            switch (d->kind) {
                case AliasDef::Kind::Export: {
                    const auto& inst = s.instances.at(d->instance).instance;
                    // The value-initialised iterator just gives both branches one type. It is not
                    // compared, because the test on `inst` below comes first.
                    auto found = inst ? inst->items.find(d->name) : decltype(inst->items.end()){};
                    if (!inst || found == inst->items.end()) {
                        // A type may be absent at run time, as instances imported from the host
                        // list resource types and functions only. Its meaning comes from the
                        // decoded component, so nothing is pushed.
                        if (d->sort == Sort::Type) break;
                        return err("instance has no export named `" + d->name + "`");
                    }
                    push_item(s, found->second);
                    break;
                }
                case AliasDef::Kind::CoreExport: {
                    auto e = s.core_instances.at(d->instance).get(d->name);
                    if (!e) return err("core instance has no export named `" + d->name + "`");
                    switch (d->sort) {
                        case Sort::CoreFunc:
                            s.core_funcs.push_back(*e);
                            break;
                        case Sort::CoreTable:
                            s.core_tables.push_back(*e);
                            break;
                        case Sort::CoreMemory:
                            s.core_memories.push_back(*e);
                            break;
                        case Sort::CoreGlobal:
                            s.core_globals.push_back(*e);
                            break;
                        default:
                            return err("unsupported core export alias");
                    }
                    break;
                }
                case AliasDef::Kind::Outer: {
                    // A count of 0 stays in this scope and 1 is the component that defines this
                    // one. The walk follows defining scopes, not the instances that instantiated
                    // them.
                    RtScope* target = &s;
                    for (uint32_t i = 0; i < d->outer_count && target; ++i) target = target->parent;
                    if (!target) return err("outer alias reaches past the outermost component");
                    // Components and core modules have run-time slots to fill. For other sorts
                    // nothing is appended.
                    if (d->sort == Sort::Component)
                        s.components.push_back(target->components.at(d->outer_index));
                    if (d->sort == Sort::CoreModule)
                        s.core_modules.push_back(target->core_modules.at(d->outer_index));
                    break;
                }
            }
        } else if (const auto* d = std::get_if<CanonDef>(&def)) {
            switch (d->kind) {
                case CanonDef::Kind::Lift: {
                    // Builds the callable but runs nothing. The options are resolved against the
                    // index spaces as they are now, so the memory and functions they name must be
                    // defined before the lift.
                    auto f = std::make_shared<FuncItem>();
                    f->type = ast.types.at(d->type)->func;
                    auto* core = core_at(s.core_funcs, d->func);
                    if (!core || !core->as_func()) return err("lifted core function is not available");
                    f->core = core->as_func();
                    f->encoding = d->options.encoding;
                    // Lets `call_item` find which instance to enter and whose handles to use. An
                    // exported function keeps its instance alive this way.
                    f->owner = s.node;
                    if (d->options.memory) {
                        auto* e = core_at(s.core_memories, *d->options.memory);
                        if (!e || !e->as_memory())
                            return err("canonical option `memory` does not name a memory");
                        f->memory = e->as_memory();
                    }
                    if (d->options.realloc) {
                        auto* e = core_at(s.core_funcs, *d->options.realloc);
                        if (!e || !e->as_func())
                            return err("canonical option `realloc` does not name a function");
                        f->realloc = e->as_func();
                    }
                    if (d->options.post_return) {
                        auto* e = core_at(s.core_funcs, *d->options.post_return);
                        if (!e || !e->as_func())
                            return err("canonical option `post-return` does not name a function");
                        f->post_return = e->as_func();
                    }
                    // Checked once here, so that `call_item` can pass the flattened arguments on
                    // each call without comparing signatures.
                    auto sig = core_signature(*f->type, false);
                    if (f->core->type() != sig)
                        return err("lifted core function has type " + wasm::to_string(f->core->type()) +
                                   ", expected " + wasm::to_string(sig));
                    RtItem it;
                    it.tag = ExternDesc::Tag::Func;
                    it.func = f;
                    s.funcs.push_back(it);
                    break;
                }
                case CanonDef::Kind::Lower: {
                    auto f = lower(s, *d);
                    if (!f) return std::unexpected(f.error());
                    // The new function takes the next core function index, where later core
                    // instances and options refer to it.
                    s.core_funcs.push_back(wasm::Extern::func(*f));
                    break;
                }
                default: {
                    auto f = resource_builtin(s, *d);
                    if (!f) return std::unexpected(f.error());
                    s.core_funcs.push_back(wasm::Extern::func(*f));
                    break;
                }
            }
        } else if (const auto* d = std::get_if<StartDef>(&def)) {
            if (!d->args.empty()) return err("start functions with arguments are not supported");
            const auto& f = s.funcs.at(d->func).func;
            if (!f) return err("start function is not available");
            // Runs in the middle of instantiation, with the definitions before it in place. The
            // caller is this instance, so a start function it lifted itself enters nothing. Its
            // results are dropped.
            auto r = call_item(*st_, *f, {}, s.node.get());
            if (!r) return std::unexpected(r.error().context("the component's start function failed"));
        } else if (const auto* d = std::get_if<ImportDef>(&def)) {
            RtItem it;
            it.tag = d->desc.tag;
            if (top_imports) {
                // Matched by position: the n-th import definition takes the n-th resolved import,
                // so the counter has to advance for imports of every kind.
                const ResolvedImport& r = top_imports->at(import_no++);
                if (d->desc.tag == ExternDesc::Tag::Instance) {
                    it.instance = std::make_shared<RtInstance>();
                    // The host instance is rebuilt from its declared type. Just resource types and
                    // functions become items; the function type comes from the component and the
                    // code from the host.
                    for (const auto& e : d->desc.instance->exports) {
                        if (e.desc.tag == ExternDesc::Tag::Type && e.desc.type->tag == TypeDef::Tag::Resource) {
                            RtItem ti;
                            // The top-level resource map was seeded with the host's resources, so
                            // this gives the host's id.
                            ti.resource = runtime_resource(*s.node, e.desc.type->resource.id);
                            it.instance->items[e.name] = ti;
                        }
                        if (e.desc.tag != ExternDesc::Tag::Func) continue;
                        auto f = std::make_shared<FuncItem>();
                        f->type = e.desc.func;
                        f->host = r.funcs.at(e.name);
                        RtItem fi;
                        fi.tag = ExternDesc::Tag::Func;
                        fi.func = f;
                        it.instance->items[e.name] = fi;
                    }
                } else if (d->desc.tag == ExternDesc::Tag::Func) {
                    auto f = std::make_shared<FuncItem>();
                    f->type = d->desc.func;
                    f->host = r.func;
                    it.func = f;
                } else if (d->desc.tag == ExternDesc::Tag::Type && d->desc.type->tag == TypeDef::Tag::Resource) {
                    it.resource = runtime_resource(*s.node, d->desc.type->resource.id);
                }
            } else {
                // Nested components find their imports by name in what the instantiating scope
                // passed.
                auto a = args.find(d->name);
                if (a == args.end()) return err("missing import named `" + d->name + "`");
                // A function keeps the type its own component gave it: calls lower its arguments there.
                it = a->second;
                // The import's declared type names resources by this component's ids, while the
                // item carries ids of this run. Without the binding, handles of that resource
                // would be looked up under the wrong id.
                bind(*s.node, d->desc, it);
            }
            push_item(s, it);
        } else if (const auto* d = std::get_if<ExportDef>(&def)) {
            auto item = item_at(s, d->item);
            if (!item) return std::unexpected(item.error());
            // An export ascribed `(sub resource)` names the item's resource by an id of its own.
            bind(*s.node, d->desc, *item);
            exports->items[d->name] = *item;
            // An export also takes a new index in its own space, so that later definitions can
            // refer to it. Leaving this out would shift every later index of that sort.
            push_item(s, *item);
        }
    }
    return exports;
}

}  // namespace

namespace {

// Builds the compiled tree, taking each core module (in definition order, depth first) from `next_module`.
template <class NextModule>
Result<std::shared_ptr<const CompiledComponent>> build_tree(std::shared_ptr<const ComponentAst> a,
                                                            NextModule& next_module) {
    // `next_module` is passed on by reference, so nested components draw from the same sequence.
    // For a module, then a nested component with one module, then another module, the order is
    // outer first, nested, outer second.
    auto c = std::make_shared<CompiledComponent>();
    c->ast = a;
    for (const auto& d : a->definitions) {
        if (const auto* m = std::get_if<CoreModuleDef>(&d)) {
            auto mod = next_module(*m);
            if (!mod) return std::unexpected(mod.error());
            c->modules.push_back(std::move(*mod));
        } else if (const auto* n = std::get_if<NestedComponentDef>(&d)) {
            auto nested = build_tree(n->component, next_module);
            if (!nested) return nested;
            c->nested.push_back(*nested);
        }
    }
    return std::shared_ptr<const CompiledComponent>(c);
}

// Visits modules in the same order as `build_tree`, which is what lets a loaded list be handed out
// again by position. The counters are local because each component numbers its own modules and
// nested components.
void all_modules(const CompiledComponent& c, std::vector<const wasm::Module*>& out) {
    size_t m = 0, n = 0;
    for (const auto& d : c.ast->definitions) {
        if (std::holds_alternative<CoreModuleDef>(d)) out.push_back(&c.modules.at(m++));
        if (std::holds_alternative<NestedComponentDef>(d)) all_modules(*c.nested.at(n++), out);
    }
}

constexpr uint8_t kMagic[4] = {0x00, 't', 'v', 'c'};
// Format 3: the component binary may be left out (its length and checksum stand in for it), and every core
// module starts 8 bytes aligned from the start, so that all of them run in place in the serialised bytes.
constexpr uint32_t kFormat = 3;
// Values of the byte after the engine version: it says whether the binary itself follows or its
// length and checksum.
constexpr uint8_t kBinaryKept = 0, kBinaryLeftOut = 1;

// A 64-bit multiply-mix over 8-byte words in four lanes whose multiplies overlap: catches damage and
// truncation, not a cryptographic seal.
uint64_t checksum(std::span<const uint8_t> b) {
    const uint8_t* p = b.data();
    size_t n = b.size();
    // The length goes into the first lane, so that inputs of different lengths start from
    // different states.
    uint64_t h[4] = {0x9E3779B97F4A7C15ull ^ n, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                     0x85EBCA77C2B2AE63ull};
    size_t i = 0;
    // Whole 32-byte blocks go through the lanes, and what is left is taken byte by byte further
    // down. For 70 bytes, two blocks cover 64 and six bytes remain.
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            // `memcpy` because `p` need not be aligned for 64-bit reads.
            std::memcpy(&w, p + i + 8 * k, 8);
            h[k] ^= w * 0xBF58476D1CE4E5B9ull;
            h[k] = (h[k] << 27 | h[k] >> 37) * 0x94D049BB133111EBull;
        }
    }
    uint64_t r = h[0];
    // Lanes are folded in one after another with a multiply between them, so swapping the contents
    // of two lanes changes the result.
    for (int k = 1; k < 4; ++k) r = (r ^ (h[k] * 0xBF58476D1CE4E5B9ull)) * 0x94D049BB133111EBull;
    for (; i < n; ++i) {
        r ^= p[i];
        r *= 0x100000001B3ull;
    }
    // Final mixing, so that the last bytes read also reach the low bits of the sum.
    r ^= r >> 31;
    r *= 0xD6E8FEB86659FD93ull;
    return r ^ (r >> 32);
}

// Low byte first whatever the machine: 0x01020304 becomes 04 03 02 01. `ByteReader::u32` reverses
// it.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    put_u32(out, static_cast<uint32_t>(v));
    put_u32(out, static_cast<uint32_t>(v >> 32));
}
void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
    put_u32(out, static_cast<uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
}

// Reads what the `put_` functions wrote. `pos` must not pass the end of `b`, because the bounds
// tests subtract it from the size and would wrap round. An empty optional means too few bytes were
// left.
struct ByteReader {
    std::span<const uint8_t> b;
    size_t pos = 0;
    std::optional<uint64_t> u64() {
        auto lo = u32();
        auto hi = lo ? u32() : std::nullopt;
        if (!hi) return std::nullopt;
        return uint64_t{*lo} | uint64_t{*hi} << 32;
    }
    std::optional<uint32_t> u32() {
        if (b.size() - pos < 4) return std::nullopt;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[pos + i]) << (8 * i);
        pos += 4;
        return v;
    }
    std::optional<std::span<const uint8_t>> bytes() {
        auto n = u32();
        // Compared by subtraction, since adding a length read from the input to `pos` could
        // overflow. The span returned is a view into `b`, not a copy.
        if (!n || b.size() - pos < *n) return std::nullopt;
        auto s = b.subspan(pos, *n);
        pos += *n;
        return s;
    }
};

// Zero bytes up to the next multiple of 8 from the start of the serialised form.
void put_alignment(std::vector<uint8_t>& out) {
    while (out.size() % 8 != 0) out.push_back(0);
}

}  // namespace

Result<std::shared_ptr<const CompiledComponent>> CompiledComponent::compile(wasm::Engine& engine,
                                                                            std::span<const uint8_t> bytes) {
    // Core modules are compiled as the decoder meets them: validation needs their types.
    std::vector<wasm::Module> compiled;
    // Called by the decoder for each core module it meets. It compiles the module, keeps it for
    // `build_tree` and returns its type to the decoder, so each module is compiled once.
    CoreModuleTyper typer = [&](std::span<const uint8_t> module) -> Result<CoreModuleTypeRef> {
        auto mod = engine.compile(module);
        if (!mod) return std::unexpected(mod.error());
        compiled.push_back(*mod);
        return core_module_type(*mod);
    };
    auto ast = decode_component(bytes, typer);
    if (!ast) return std::unexpected(ast.error());
    size_t taken = 0;
    auto next = [&](const CoreModuleDef&) -> Result<wasm::Module> {
        // Relies on the decoder and `build_tree` visiting modules in the same order; running out
        // of compiled modules shows that they differ.
        if (taken >= compiled.size()) return fail("component core modules are out of step");
        return compiled[taken++];
    };
    auto tree = build_tree(*ast, next);
    if (!tree) return tree;
    // The cast is allowed because `build_tree` created the object as non-const. It is not shared
    // with anyone yet.
    auto out = std::const_pointer_cast<CompiledComponent>(*tree);
    // A copy of its own, so the caller may free `bytes` afterwards. `serialize` writes it out or
    // records its length and checksum.
    auto kept = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    out->bytes = wasm::HeldBytes{*kept, kept};
    return std::shared_ptr<const CompiledComponent>(out);
}

std::vector<uint8_t> CompiledComponent::serialize(SerializedBinary binary) const {
    std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
    put_u32(out, kFormat);
    std::string version = wasm::Engine::version();
    put_bytes(out, std::span(reinterpret_cast<const uint8_t*>(version.data()), version.size()));
    std::vector<const wasm::Module*> mods;
    all_modules(*this, mods);
    // Engine settings are recorded, and checked on loading, by each core module's own serialised form.
    if (binary == SerializedBinary::kept) {
        out.push_back(kBinaryKept);
        put_bytes(out, bytes.bytes);
    } else {
        out.push_back(kBinaryLeftOut);
        // Enough for `deserialize` to tell whether a binary supplied separately is the one this
        // was made from.
        put_u64(out, bytes.bytes.size());
        put_u64(out, checksum(bytes.bytes));
    }
    put_u32(out, static_cast<uint32_t>(mods.size()));
    for (const auto* m : mods) {
        std::vector<uint8_t> serialized = m->serialize();
        put_u32(out, static_cast<uint32_t>(serialized.size()));
        // Padding comes after the size and counts from the start of `out`. If 45 bytes are written
        // by then, three zeros follow and the module starts at 48.
        put_alignment(out);
        out.insert(out.end(), serialized.begin(), serialized.end());
    }
    // Covers everything written so far, so it must be the last thing appended.
    uint64_t sum = checksum(out);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    return out;
}

namespace {

// Where the parts of a serialised component lie in it, once its header and checksum have been checked.
struct SerializedParts {
    std::span<const uint8_t> component;                     // empty when the binary was left out
    std::optional<std::pair<uint64_t, uint64_t>> left_out;  // the length and checksum of a binary left out
    std::vector<std::span<const uint8_t>> modules;
};

Result<SerializedParts> parse_serialized(std::span<const uint8_t> bytes, wasm::Integrity integrity) {
    // Twelve bytes are the magic and the trailing checksum. Testing the size first keeps the
    // `size() - 8` below from wrapping.
    if (bytes.size() < 4 + 8 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
        return fail("not a serialised component");
    auto body = bytes.first(bytes.size() - 8);
    ByteReader r{body, 4};
    auto format = r.u32();
    // Comes before the checksum, so that another format is reported as such and not as damage.
    if (!format || *format != kFormat) return fail("serialised component has an unknown format");
    uint64_t sum = 0;
    for (int i = 0; i < 8; ++i) sum |= static_cast<uint64_t>(bytes[bytes.size() - 8 + i]) << (8 * i);
    // Without `Integrity::check` the stored sum is ignored, but the bounds tests below still
    // apply.
    if (integrity == wasm::Integrity::check && checksum(body) != sum)
        return fail("serialised component is damaged: checksum mismatch");
    auto version = r.bytes();
    if (!version) return fail("serialised component is truncated");
    std::string v(version->begin(), version->end());
    // Compared before any module is loaded, so a component from another engine version is refused
    // with a message naming both versions.
    if (v != wasm::Engine::version())
        return fail("serialised component was made by engine \"" + v + "\", this is \"" +
                    wasm::Engine::version() + "\"");
    SerializedParts parts;
    // This byte is read straight from `body` and not through the reader, so it needs its own
    // bounds test.
    if (r.pos >= body.size()) return fail("serialised component is truncated");
    uint8_t binary = body[r.pos++];
    if (binary == kBinaryKept) {
        auto component = r.bytes();
        if (!component) return fail("serialised component is truncated");
        parts.component = *component;
    } else if (binary == kBinaryLeftOut) {
        auto length = r.u64();
        auto binary_sum = length ? r.u64() : std::nullopt;
        if (!binary_sum) return fail("serialised component is truncated");
        parts.left_out = {*length, *binary_sum};
    } else {
        return fail("serialised component has an unknown format");
    }
    auto count = r.u32();
    if (!count) return fail("serialised component is truncated");
    // The count comes from the input, so the reservation is capped by what could fit. Each module
    // needs at least its 4-byte size: with 40 bytes left, at most 10 are reserved however large
    // the count is.
    parts.modules.reserve(std::min<size_t>(*count, (body.size() - r.pos) / 4));
    for (uint32_t i = 0; i < *count; ++i) {
        auto size = r.u32();
        if (!size) return fail("serialised component is truncated");
        // Rounds up as `put_alignment` does: 45 gives 52 / 8 * 8 = 48, while 48 stays 48. Offsets
        // in `body` equal those in the serialised form, as both begin at the same byte.
        size_t start = (r.pos + 7) / 8 * 8;
        // `start` can lie past the end after rounding, so that is tested first; the subtraction
        // would wrap otherwise.
        if (start > body.size() || body.size() - start < *size)
            return fail("serialised component is truncated");
        parts.modules.push_back(body.subspan(start, *size));
        r.pos = start + *size;
    }
    // Everything up to the checksum must have been used, so extra bytes are an error and not
    // ignored.
    if (r.pos != body.size()) return fail("serialised component has unexpected trailing data");
    return parts;
}

// Builds the component from its checked parts. Each core module runs its code in place in the serialised
// bytes, which it keeps alive through `serialized.holder`. The component is decoded and validated again with
// the loaded modules' types.
Result<std::shared_ptr<const CompiledComponent>> load_serialized(wasm::Engine& engine,
                                                                 const wasm::HeldBytes& serialized,
                                                                 const SerializedParts& parts,
                                                                 wasm::HeldBytes binary) {
    std::vector<wasm::Module> loaded;
    loaded.reserve(parts.modules.size());
    for (auto m : parts.modules) {
        // Whole: the component's checksum, or its caller, covered these bytes.
        auto mod = engine.deserialize(wasm::HeldBytes{m, serialized.holder}, wasm::Integrity::checked);
        if (!mod)
            return std::unexpected(mod.error().context("serialised component holds an unusable core module"));
        loaded.push_back(*mod);
    }
    size_t typed = 0;
    // Ignores the bytes the decoder offers and answers with the type of the next loaded module, so
    // nothing is compiled again. This depends on the modules having been stored in decoding order.
    CoreModuleTyper typer = [&](std::span<const uint8_t>) -> Result<CoreModuleTypeRef> {
        if (typed >= loaded.size()) return fail("serialised component lacks a core module");
        return core_module_type(loaded[typed++]);
    };
    auto ast = decode_component(binary.bytes, typer);
    if (!ast) return std::unexpected(ast.error().context("serialised component holds an invalid component"));
    // The typer catches too few modules, this catches too many. Past it, the two numbers agree.
    if (typed != loaded.size()) return fail("serialised component has unexpected trailing data");
    size_t taken = 0;
    auto next = [&](const CoreModuleDef&) -> Result<wasm::Module> { return loaded.at(taken++); };
    auto tree = build_tree(*ast, next);
    if (!tree) return tree;
    auto out = std::const_pointer_cast<CompiledComponent>(*tree);
    out->bytes = std::move(binary);
    return std::shared_ptr<const CompiledComponent>(out);
}

}  // namespace

// Copies the bytes into a vector of its own, since the modules run in place and need bytes that
// stay alive.
Result<std::shared_ptr<const CompiledComponent>> CompiledComponent::deserialize(
    wasm::Engine& engine, std::span<const uint8_t> bytes, wasm::Integrity integrity) {
    return deserialize(engine, std::vector<uint8_t>(bytes.begin(), bytes.end()), integrity);
}

Result<std::shared_ptr<const CompiledComponent>> CompiledComponent::deserialize(wasm::Engine& engine,
                                                                                std::vector<uint8_t>&& bytes,
                                                                                wasm::Integrity integrity) {
    // The vector is moved to its final place before the span over it is taken, so the span stays
    // valid as long as the holder.
    auto held = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    // No separate binary is given here, so a form serialised without its binary fails to load
    // through this overload.
    return deserialize(engine, wasm::HeldBytes{*held, held}, {}, integrity);
}

Result<std::shared_ptr<const CompiledComponent>> CompiledComponent::deserialize(
    wasm::Engine& engine, const wasm::HeldBytes& serialized, const wasm::HeldBytes& binary,
    wasm::Integrity integrity) {
    // The loaded modules go on using these bytes after the call, which needs a holder to keep them
    // alive.
    if (!serialized.holder) return fail("serialised component bytes without a holder");
    auto parts = parse_serialized(serialized.bytes, integrity);
    if (!parts) return std::unexpected(parts.error());
    // When the binary is inside, it shares the holder of the serialised bytes, and the `binary`
    // argument is not looked at.
    if (!parts->left_out)
        return load_serialized(engine, serialized, *parts, {parts->component, serialized.holder});
    auto [length, binary_sum] = *parts->left_out;
    if (!binary.holder)
        return fail("serialised component was made without its component binary, and none was given");
    // The length is compared in any case, the checksum just under `Integrity::check`. Otherwise
    // the caller answers for having given the right binary.
    if (binary.bytes.size() != length ||
        (integrity == wasm::Integrity::check && checksum(binary.bytes) != binary_sum))
        return fail("serialised component was made from another component binary");
    return load_serialized(engine, serialized, *parts, binary);
}

const FuncType& ComponentFunc::type() const {
    return *item_->type;
}

Result<ComponentInstance> ComponentInstance::instantiate(wasm::Store& store, const ComponentPre& pre,
                                                         std::shared_ptr<const CompiledComponent> compiled) {
    // Compares the identity of the decoded component, not its contents. A second compilation of
    // the same bytes has its own `ast` and is refused.
    if (compiled->ast.get() != &pre.component())
        return fail("the compiled component is not the one that was linked");
    auto st = std::make_shared<InstanceState>();
    st->store = &store;
    // Host resources are recorded before `run`, because guest code may already drop handles to
    // them while instantiating.
    for (const auto& imp : pre.imports()) {
        if (imp.resource) st->resources[imp.resource->id.id].host = imp.resource;
        for (const auto& [name, r] : imp.resources) st->resources[r->id.id].host = r;
    }
    Instantiator inst(store, st, pre.resources());
    Result<std::shared_ptr<RtInstance>> exports = fail("");
    // Index lookups with `.at()` throw when out of range and end up here as errors. So does a
    // `std::exception` thrown by the host during a start function; other exception types pass
    // through to the caller.
    try {
        exports = inst.run(*compiled, nullptr, nullptr, {}, &pre.imports(), 0);
    } catch (const std::exception& e) {
        // Index spaces are validated when decoding; this guards against a broken invariant all the same.
        return fail(std::string("component instantiation failed: ") + e.what());
    }
    if (!exports) return std::unexpected(exports.error());
    // Set once the whole pass has succeeded. `compiled` then moves into the state, since scopes
    // and component items hold plain pointers into it.
    st->exports = *exports;
    st->compiled = std::move(compiled);
    ComponentInstance out;
    out.state_ = st;
    return out;
}

Result<ComponentFunc> ComponentInstance::typed_func(const ComponentPre& pre, ExportIndex at,
                                                    const FuncType& expected) const {
    // The type is checked against the linked component first; the lookups below then only find the
    // function by its names.
    auto type = pre.typed_func(at, expected);
    if (!type) return std::unexpected(type.error());
    // The two indices are turned into names through the decoded component, because run-time
    // exports are kept by name.
    const auto& ex = pre.component().exports.at(at.instance);
    const auto& item_name = ex.desc.instance->exports.at(at.item).name;
    auto inst = state_->exports->items.find(ex.name);
    if (inst == state_->exports->items.end() || !inst->second.instance)
        return fail("failed to find function export");
    auto f = inst->second.instance->items.find(item_name);
    if (f == inst->second.instance->items.end() || !f->second.func)
        return fail("failed to find function export");
    ComponentFunc out;
    out.item_ = f->second.func;
    // Keeps the whole state alive, so the function can be called after the `ComponentInstance` is
    // gone.
    out.owner_ = state_;
    return out;
}

Result<ComponentFunc> ComponentInstance::func(std::string_view name) const {
    // Looks at top-level exports alone. An export of that name that is not a function gives the
    // same error as a missing one.
    auto f = state_->exports->items.find(name);
    if (f == state_->exports->items.end() || !f->second.func)
        return fail("no exported function named `" + std::string(name) + "`");
    ComponentFunc out;
    out.item_ = f->second.func;
    out.owner_ = state_;
    return out;
}

Result<std::vector<Val>> ComponentFunc::call(wasm::Store& store, std::span<const Val> args) const {
    // The core function and memory belong to the store used at instantiation, so a call with
    // another one is refused before anything runs.
    if (owner_->store != &store) return fail("the function belongs to another store");
    // A null caller means the host: the callee's whole chain of ancestors is entered, and none of
    // them may be running already.
    return call_item(*owner_, *item_, std::vector<Val>(args.begin(), args.end()), nullptr);
}

bool ComponentInstance::poisoned() const {
    return state_->poisoned;
}
HandleTable& ComponentInstance::handles() {
    // The handles of the top-level component instance, whose node `run` recorded as the root.
    // Nested instances have tables of their own.
    return state_->root->handles;
}

}  // namespace wasm::component
