// Decoding of component binaries: sections, definitions and the types of imports and exports.
// Malformed input gives an error value; sizes and nesting are bounded so that hostile input cannot
// make the decoder allocate without limit or recurse deeply.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wasm/component/types.h"
#include "wasm/core/error.h"
#include "wasm/core/types.h"

namespace wasm {
class Module;
}

namespace wasm::component {

enum class Sort : uint8_t {
    CoreFunc,
    CoreTable,
    CoreMemory,
    CoreGlobal,
    CoreTag,
    CoreType,
    CoreModule,
    CoreInstance,
    Func,
    Value,
    Type,
    Component,
    Instance,
};
const char* to_string(Sort s);

struct SortIdx {
    Sort sort = Sort::Func;
    uint32_t index = 0;
};

struct InstanceType;
struct ComponentType;
struct TypeDef;
using InstanceTypeRef = std::shared_ptr<const InstanceType>;
using ComponentTypeRef = std::shared_ptr<const ComponentType>;
using TypeDefRef = std::shared_ptr<const TypeDef>;

// The type of an import or export of a core module.
struct CoreExternType {
    enum class Kind : uint8_t { Func, Table, Memory, Global, Tag } kind = Kind::Func;
    wasm::FuncType func;  // Func, Tag
    wasm::TableType table;
    wasm::MemoryType memory;
    wasm::GlobalType global;
};
struct CoreModuleType {
    struct Import {
        std::string module, name;
        CoreExternType type;
    };
    std::vector<Import> imports;
    std::vector<std::pair<std::string, CoreExternType>> exports;
};
using CoreModuleTypeRef = std::shared_ptr<const CoreModuleType>;

// One entry of a component's type index space.
struct TypeDef {
    enum class Tag : uint8_t { Value, Func, Instance, Component, Resource } tag = Tag::Value;
    TypeRef value;
    FuncTypeRef func;
    InstanceTypeRef instance;
    ComponentTypeRef component;
    ResourceId resource;
    // For a resource defined by the component itself: its representation and destructor (core func).
    bool defined_here = false;
    std::optional<uint32_t> dtor;
    uint64_t size = 1;  // nodes of the fully expanded type, bounded when decoded
};

// The type of an import or export.
struct ExternDesc {
    enum class Tag : uint8_t { CoreModule, Func, Value, Type, Component, Instance } tag = Tag::Func;
    FuncTypeRef func;
    InstanceTypeRef instance;
    ComponentTypeRef component;
    TypeDefRef type;              // Type: what the name stands for (a value type or a resource)
    bool fresh_resource = false;  // Type: declared `(sub resource)`
    CoreModuleTypeRef core_module;  // CoreModule
};
const char* to_string(ExternDesc::Tag t);

struct NamedExtern {
    std::string name;
    ExternDesc desc;
};

struct InstanceType {
    std::vector<NamedExtern> exports;
    uint64_t size = 1;
    const NamedExtern* find(std::string_view name) const;
};

struct ComponentType {
    std::vector<NamedExtern> imports;
    std::vector<NamedExtern> exports;
    uint64_t size = 1;
};

enum class StringEncoding : uint8_t { Utf8, Utf16, Latin1Utf16 };

struct CanonOptions {
    StringEncoding encoding = StringEncoding::Utf8;
    std::optional<uint32_t> memory;       // core memory index
    std::optional<uint32_t> realloc;      // core func index
    std::optional<uint32_t> post_return;  // core func index
};

// Definitions, in the order the binary gives them (they build the index spaces in that order).
struct CoreModuleDef {
    // The length of the whole core module, preamble included. Its bytes stay in the component binary: the
    // module is compiled (or loaded) as the decoder meets it, and a copy of its megabytes here would be unused.
    size_t size = 0;
};
struct CoreInstanceDef {
    bool instantiate = true;
    uint32_t module = 0;
    std::vector<std::pair<std::string, uint32_t>> args;  // name -> core instance
    struct Export {
        std::string name;
        Sort sort;
        uint32_t index;
    };
    std::vector<Export> exports;  // inline form
};
struct CoreTypeDef {
    bool is_module = false;
};
struct NestedComponentDef {
    std::shared_ptr<const struct ComponentAst> component;
};
struct InstanceDef {
    bool instantiate = true;
    uint32_t component = 0;
    std::vector<std::pair<std::string, SortIdx>> items;  // args, or the inline exports
};
struct AliasDef {
    enum class Kind : uint8_t { Export, CoreExport, Outer } kind = Kind::Export;
    Sort sort = Sort::Func;
    uint32_t instance = 0;  // Export, CoreExport
    std::string name;
    uint32_t outer_count = 0, outer_index = 0;  // Outer
};
struct TypeDefinition {
    uint32_t index = 0;  // in the type index space
};
struct CanonDef {
    enum class Kind : uint8_t { Lift, Lower, ResourceNew, ResourceDrop, ResourceRep } kind = Kind::Lift;
    uint32_t func = 0;  // Lift: core func; Lower: component func
    uint32_t type = 0;  // Lift: func type index; resource.*: resource type index
    CanonOptions options;
};
struct StartDef {
    uint32_t func = 0;
    std::vector<uint32_t> args;
    uint32_t results = 0;
};
struct ImportDef {
    std::string name;
    ExternDesc desc;
};
struct ExportDef {
    std::string name;
    SortIdx item;
    ExternDesc desc;
};

using Definition = std::variant<CoreModuleDef, CoreInstanceDef, CoreTypeDef, NestedComponentDef, InstanceDef,
                                AliasDef, TypeDefinition, CanonDef, StartDef, ImportDef, ExportDef>;

// A decoded component: its definitions, its index spaces' types, and its imports and exports.
struct ComponentAst {
    std::vector<Definition> definitions;
    std::vector<TypeDefRef> types;             // type index space
    std::vector<FuncTypeRef> funcs;            // func index space
    std::vector<InstanceTypeRef> instances;    // component instance index space
    std::vector<ComponentTypeRef> components;  // component index space
    uint32_t core_funcs = 0, core_tables = 0, core_memories = 0, core_globals = 0, core_modules = 0,
             core_instances = 0, core_types = 0, values = 0;
    std::vector<NamedExtern> imports;  // declaration order
    std::vector<NamedExtern> exports;  // declaration order
    ComponentType type() const { return {imports, exports, 1}; }
};


// Gives the type of a core module embedded in a component (whole module bytes, preamble included), after
// decoding and validating it. Called once per core module, in definition order, depth first.
using CoreModuleTyper = std::function<Result<CoreModuleTypeRef>(std::span<const uint8_t> module)>;

// The type of a compiled core module.
CoreModuleTypeRef core_module_type(const wasm::Module& m);

// True when the bytes start with the preamble of a component (rather than a core module).
bool is_component(std::span<const uint8_t> bytes);

// Decodes and validates a component. Validation is complete: every index and type, instantiation arguments
// against what they instantiate, canonical options, names, and what exports may refer to. The first form
// validates its core modules with an engine of its own.
Result<std::shared_ptr<const ComponentAst>> decode_component(std::span<const uint8_t> bytes);
Result<std::shared_ptr<const ComponentAst>> decode_component(std::span<const uint8_t> bytes,
                                                             const CoreModuleTyper& core_modules);

// The full names of a component's top-level imports, in declaration order.
std::vector<std::string> import_names(const ComponentAst& c);

}  // namespace wasm::component
