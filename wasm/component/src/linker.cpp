/*
 * Builds a tree of named host definitions and matches a component's imports against it.
 * Definitions are added through handles onto the tree's nodes, so whatever is added through a
 * handle later is seen by the linker too. Linking walks the imports in order, finds each by exact
 * name or by a compatible version, checks function types, and records the bound definitions along
 * with a map from the component's resource ids to the host's. The result can then look up exported
 * functions by position and check them against a type the caller expects, using the same map.
 */
#include "wasm/component/linker.h"

#include <charconv>
#include <tuple>

namespace wasm::component {

namespace {

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    bool prerelease = false;
    // The tuple holds references to this object's fields, so it must not outlive the object. The
    // prerelease flag takes no part in the comparison.
    auto key() const { return std::tie(major, minor, patch); }
};

// Gives nullopt for missing or empty parts, leading zeros, stray characters and numbers too large
// for 64 bits. Prerelease and build text is dropped, and only the presence of a prerelease is
// kept: `1.2.3-rc.1+b5` gives 1, 2, 3 with `prerelease` set.
std::optional<Version> parse_version(std::string_view v) {
    Version out;
    // Build metadata is cut first because it may contain hyphens: `1.0.0+a-b` would otherwise
    // count as a prerelease.
    auto plus = v.find('+');
    if (plus != std::string_view::npos) v = v.substr(0, plus);
    auto dash = v.find('-');
    if (dash != std::string_view::npos) {
        out.prerelease = true;
        v = v.substr(0, dash);
    }
    uint64_t* parts[3] = {&out.major, &out.minor, &out.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = i < 2 ? v.find('.') : v.size();
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        auto piece = v.substr(0, dot);
        if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
        if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
        v = i < 2 ? v.substr(dot + 1) : std::string_view{};
    }
    return out;
}

std::optional<std::pair<std::string, Version>> split_versioned(std::string_view name) {
    // A name without `@`, or with something other than a version after it, gives nullopt and can
    // then be matched by its exact text alone.
    auto at = name.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto v = parse_version(name.substr(at + 1));
    if (!v) return std::nullopt;
    return std::pair{std::string(name.substr(0, at)), *v};
}

std::unexpected<Error> err(std::string m) {
    return std::unexpected(Error(std::move(m)));
}

}  // namespace

std::optional<std::string> semver_compatible_key(std::string_view name) {
    auto s = split_versioned(name);
    if (!s || s->second.prerelease) return std::nullopt;
    const auto& v = s->second;
    if (v.major > 0) return s->first + "@" + std::to_string(v.major);
    if (v.minor > 0) return s->first + "@0." + std::to_string(v.minor);
    return std::nullopt;
}

namespace detail {

// One definition. The functions below set exactly one of the three pointers, and lookups tell the
// kind of a definition by which one is non-null.
struct Entry {
    std::shared_ptr<const HostFuncDef> func;
    std::shared_ptr<const HostResourceDef> resource;
    std::shared_ptr<LinkerNode> instance;
};

// One level of the tree; a nested instance is a node of its own. Each name stored in `alternates`
// must also be present in `entries`, since `find` goes from one to the other.
struct LinkerNode {
    std::map<std::string, Entry, std::less<>> entries;
    // Version-compatible key -> the exact name with the highest version under it.
    std::map<std::string, std::string, std::less<>> alternates;

    // A duplicate exact name fails before anything is changed. Different versions under one key
    // are kept side by side.
    Result<void> insert(std::string_view name, Entry e) {
        if (entries.count(name)) return err("map entry `" + std::string(name) + "` defined twice");
        entries.emplace(std::string(name), std::move(e));
        if (auto key = semver_compatible_key(name)) {
            auto it = alternates.find(*key);
            if (it == alternates.end()) {
                alternates.emplace(*key, std::string(name));
            } else {
                auto have = split_versioned(it->second);
                auto mine = split_versioned(name);
                // Numbers are compared rather than text, so 1.10.0 beats 1.9.0. On a tie, as with
                // versions that differ only in build metadata, the earlier name stays.
                if (have && mine && mine->second.key() > have->second.key()) it->second = std::string(name);
            }
        }
        return {};
    }

    // An exact name wins. Otherwise the highest version under the same key is returned, which may
    // be newer or older than the one asked for: with 0.2.3 and 0.2.6 defined, asking for 0.2.4
    // gives 0.2.6, and so does asking for 0.2.9.
    const Entry* find(std::string_view name) const {
        if (auto it = entries.find(name); it != entries.end()) return &it->second;
        if (auto key = semver_compatible_key(name)) {
            if (auto a = alternates.find(*key); a != alternates.end()) {
                auto it = entries.find(a->second);
                if (it != entries.end()) return &it->second;
            }
        }
        return nullptr;
    }
};

}  // namespace detail

// Opens a nested instance, creating it if absent, so repeated calls with one name extend the same
// node. The lookup reads `entries` directly because the version fallback in `find` would return
// another version's node and mix the two sets of definitions.
Result<LinkerInstance> LinkerInstance::instance(std::string_view name) {
    if (auto it = node_->entries.find(name); it != node_->entries.end()) {
        if (!it->second.instance)
            return err("`" + std::string(name) + "` is already defined as something other than an instance");
        return LinkerInstance(it->second.instance);
    }
    auto node = std::make_shared<detail::LinkerNode>();
    detail::Entry e;
    // The entry and the returned handle refer to the same node, which is why it can be inserted
    // empty and filled afterwards.
    e.instance = node;
    if (auto r = node_->insert(name, e); !r) return std::unexpected(r.error());
    return LinkerInstance(node);
}

Result<void> LinkerInstance::func_new(std::string_view name, FuncType type, HostFunction call) {
    detail::Entry e;
    e.func = std::make_shared<HostFuncDef>(HostFuncDef{std::string(name), std::move(type), std::move(call)});
    return node_->insert(name, std::move(e));
}

Result<void> LinkerInstance::resource(std::string_view name, ResourceId id, HostDestructor destructor) {
    detail::Entry e;
    // The host's `id` kept here is what linking writes into the resource map when a component's
    // resource is bound to this definition.
    e.resource = std::make_shared<HostResourceDef>(
        HostResourceDef{std::string(name), std::move(id), std::move(destructor)});
    return node_->insert(name, std::move(e));
}

Linker::Linker() : root_(std::make_shared<detail::LinkerNode>()) {}

LinkerInstance Linker::root() {
    return LinkerInstance(root_);
}

Result<LinkerInstance> Linker::instance(std::string_view name) {
    return root().instance(name);
}

namespace {

// Matches one imported instance against a node; definitions the component does not ask for are
// ignored. On failure `out` and `resources` may be partly filled, so the caller has to discard
// them, as `instantiate_pre` does by returning the error.
Result<void> check_instance(const detail::LinkerNode& node, const InstanceType& type, ResolvedImport& out,
                            ResourceMap& resources) {
    // Resources first, in declaration order: functions refer to them.
    for (const auto& e : type.exports) {
        if (e.desc.tag != ExternDesc::Tag::Type) continue;
        if (!e.desc.type || e.desc.type->tag != TypeDef::Tag::Resource) continue;
        const detail::Entry* found = node.find(e.name);
        if (!found || !found->resource) {
            // Only a fresh resource must have a host definition. One that is not fresh is skipped
            // when the linker has none, and it never adds to the map.
            if (e.desc.fresh_resource) return err("resource `" + e.name + "` is not defined in the linker");
            continue;
        }
        // The caller passes the same map for each import, so a function in a later import can use
        // a resource bound by an earlier one.
        if (e.desc.fresh_resource) resources[e.desc.type->resource.id] = found->resource->id;
        out.resources[e.name] = found->resource;
    }
    for (const auto& e : type.exports) {
        switch (e.desc.tag) {
            case ExternDesc::Tag::Type:
                break;
            case ExternDesc::Tag::Func: {
                const detail::Entry* found = node.find(e.name);
                if (!found || !found->func)
                    return err("function `" + e.name + "` is not defined in the linker");
                if (e.desc.func->async)
                    return err("instance export `" + e.name +
                               "` is an `async func`, which this runtime does not support");
                // The host's type goes first and the component's second. The error gains the
                // export's name here and the import's name in the caller.
                if (auto r = check_func(found->func->type, *e.desc.func, resources); !r)
                    return std::unexpected(
                        r.error().context("instance export `" + e.name + "` has the wrong type"));
                out.funcs[e.name] = found->func;
                break;
            }
            default:
                return err("instance export `" + e.name + "` is a " + to_string(e.desc.tag) +
                           ", which the linker cannot provide");
        }
    }
    return {};
}

}  // namespace

// Stops at the first import that cannot be satisfied, so a result is returned only when the whole
// list has been resolved. The order of imports matters, because each function is checked with the
// resource bindings gathered so far.
Result<ComponentPre> Linker::instantiate_pre(std::shared_ptr<const ComponentAst> component) const {
    ComponentPre pre;
    for (const auto& imp : component->imports) {
        ResolvedImport r;
        r.name = imp.name;
        // May be null or a definition of another kind. The cases that need it test for both and
        // report them with the same message.
        const detail::Entry* found = root_->find(imp.name);
        switch (imp.desc.tag) {
            case ExternDesc::Tag::Instance: {
                if (!found || !found->instance)
                    return err("component imports instance `" + imp.name +
                               "`, but a matching implementation was not found in the linker");
                if (auto c = check_instance(*found->instance, *imp.desc.instance, r, pre.resources_); !c)
                    return std::unexpected(
                        c.error().context("component import `" + imp.name + "` has the wrong type"));
                break;
            }
            case ExternDesc::Tag::Func: {
                if (!found || !found->func)
                    return err("component imports function `" + imp.name +
                               "`, but a matching implementation was not found in the linker");
                if (imp.desc.func->async)
                    return err("component import `" + imp.name +
                               "` is an `async func`, which this runtime does not support");
                if (auto c = check_func(found->func->type, *imp.desc.func, pre.resources_); !c)
                    return std::unexpected(
                        c.error().context("component import `" + imp.name + "` has the wrong type"));
                r.func = found->func;
                break;
            }
            case ExternDesc::Tag::Type: {
                // A type import that is not a resource needs nothing from the linker, but it still
                // gets an entry in the result.
                if (imp.desc.type && imp.desc.type->tag == TypeDef::Tag::Resource) {
                    if (!found || !found->resource)
                        return err("component imports resource `" + imp.name +
                                   "`, but a matching implementation was not found in the linker");
                    if (imp.desc.fresh_resource)
                        pre.resources_[imp.desc.type->resource.id] = found->resource->id;
                    r.resource = found->resource;
                }
                break;
            }
            default:
                return err("component imports " + std::string(to_string(imp.desc.tag)) + " `" + imp.name +
                           "`, which the linker cannot provide");
        }
        // One entry is added for each import, in order, so positions in `imports_` line up with
        // those in the component's import list.
        pre.imports_.push_back(std::move(r));
    }
    // Moved last because the loop reads through `component`, and the move leaves it null.
    pre.component_ = std::move(component);
    return pre;
}

Result<size_t> ComponentPre::exported_instance(std::string_view instance) const {
    const auto& ex = component_->exports;
    for (size_t i = 0; i < ex.size(); ++i)
        if (ex[i].name == instance && ex[i].desc.tag == ExternDesc::Tag::Instance) return i;
    return err("no exported instance named `" + std::string(instance) + "`");
}

// Turns two names into a pair of positions. Names must match exactly, with no version fallback,
// and the item may be of any kind; `typed_func` is what insists on a function.
Result<ExportIndex> ComponentPre::instance_export(std::string_view instance, std::string_view name) const {
    auto i = exported_instance(instance);
    if (!i) return std::unexpected(i.error());
    const auto& it = component_->exports[*i].desc.instance;
    if (it)
        for (size_t k = 0; k < it->exports.size(); ++k)
            if (it->exports[k].name == name) return ExportIndex{*i, k};
    return err("instance export `" + std::string(instance) + "` does not have export `" + std::string(name) +
               "`");
}

Result<FuncTypeRef> ComponentPre::typed_func(ExportIndex at, const FuncType& expected) const {
    const auto& ex = component_->exports;
    // The index is a plain pair of numbers that may have been obtained from a different component,
    // so both positions are checked before use.
    if (at.instance >= ex.size() || !ex[at.instance].desc.instance ||
        at.item >= ex[at.instance].desc.instance->exports.size())
        return err("failed to find function export");
    const auto& item = ex[at.instance].desc.instance->exports[at.item];
    if (item.desc.tag != ExternDesc::Tag::Func || !item.desc.func)
        return err("failed to find function export");
    // Exported functions can only use resources the component itself exports, so no import binding applies
    // beyond what linking recorded.
    if (auto r = check_func(expected, *item.desc.func, resources_); !r)
        return std::unexpected(r.error().context("failed to convert function to given type"));
    return item.desc.func;
}

}  // namespace wasm::component
