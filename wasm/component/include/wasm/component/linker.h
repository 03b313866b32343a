// The component linker: named instances holding host functions (by WIT name, with their types) and host
// resource types (with destructors), version-compatible name lookup, and the pre-instantiation check of a
// component's imports against what the host defined.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/component/binary.h"
#include "wasm/component/canonical.h"
#include "wasm/component/resources.h"
#include "wasm/component/types.h"

namespace wasm::component {

// What a host function sees of its call: the store's data (the embedder's host state) and the calling
// instance's handles.
struct Caller {
    void* data = nullptr;
    HandleTable* handles = nullptr;
    template <class T>
    T& data_as() const {
        return *static_cast<T*>(data);
    }
};

using HostFunction = std::function<Result<std::vector<Val>>(Caller&, std::vector<Val>)>;
using HostDestructor = std::function<Result<void>(Caller&, uint32_t rep)>;

// A registered host function: shared by every component linked against it.
struct HostFuncDef {
    std::string name;
    FuncType type;
    HostFunction call;
};

struct HostResourceDef {
    std::string name;
    ResourceId id;
    HostDestructor destructor;
};

namespace detail {
struct LinkerNode;
}

class LinkerInstance {
  public:
    // Opens the nested instance `name`, creating it when absent.
    Result<LinkerInstance> instance(std::string_view name);
    // Registers a host function under its WIT name ("block", "[method]own-block-stream.append").
    Result<void> func_new(std::string_view name, FuncType type, HostFunction call);
    // Registers a host resource type with its destructor.
    Result<void> resource(std::string_view name, ResourceId id, HostDestructor destructor);

  private:
    friend class Linker;
    explicit LinkerInstance(std::shared_ptr<detail::LinkerNode> node) : node_(std::move(node)) {}
    std::shared_ptr<detail::LinkerNode> node_;
};

// One import of a component as the linker resolved it.
struct ResolvedImport {
    std::string name;                                 // as the component spells it
    std::shared_ptr<const HostFuncDef> func;          // a function import
    std::shared_ptr<const HostResourceDef> resource;  // a resource import
    // An instance import: its functions and resources by the names the component uses.
    std::map<std::string, std::shared_ptr<const HostFuncDef>> funcs;
    std::map<std::string, std::shared_ptr<const HostResourceDef>> resources;
};

// Where a function export sits: the exported instance and the export within it.
struct ExportIndex {
    size_t instance = 0;  // position in the component's exports
    size_t item = 0;      // position in that instance's exports
};

// A component whose imports have been resolved and checked against a linker, ready to be instantiated.
class ComponentPre {
  public:
    const ComponentAst& component() const { return *component_; }
    const std::vector<ResolvedImport>& imports() const { return imports_; }
    const ResourceMap& resources() const { return resources_; }

    // Export lookup by names only.
    Result<size_t> exported_instance(std::string_view instance) const;
    Result<ExportIndex> instance_export(std::string_view instance, std::string_view name) const;
    // The function type at `at`, checked against the signature the host expects.
    Result<FuncTypeRef> typed_func(ExportIndex at, const FuncType& expected) const;

  private:
    friend class Linker;
    std::shared_ptr<const ComponentAst> component_;
    std::vector<ResolvedImport> imports_;
    ResourceMap resources_;
};

class Linker {
  public:
    Linker();
    LinkerInstance root();
    // Opens (or creates) the top-level instance `name`, e.g. "tovrin:plugin/notes@0.1.0".
    Result<LinkerInstance> instance(std::string_view name);
    // Resolves every import of the component and checks its type.
    Result<ComponentPre> instantiate_pre(std::shared_ptr<const ComponentAst> component) const;

  private:
    std::shared_ptr<detail::LinkerNode> root_;
};

// The key under which versions of one name are interchangeable: "wasi:io/streams@0.2" for
// "wasi:io/streams@0.2.12", "a:b/c@1" for "a:b/c@1.4.0"; none for names without a version, for 0.0.x
// versions and for pre-releases.
std::optional<std::string> semver_compatible_key(std::string_view name);

}  // namespace wasm::component
