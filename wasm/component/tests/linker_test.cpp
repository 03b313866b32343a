/*
 * Checks how a linker matches the imports of decoded components against host definitions, and how
 * exports are found once that has worked. Most tests fill a World through add_world, then call
 * link, which decodes a fixture and hands it to instantiate_pre; they read the bound imports, the
 * resource map or the error chain that comes back. The host functions are stubs, so the tests bear
 * on names, versions and types, not on results. A few tests call check_func or
 * semver_compatible_key directly and need no fixture.
 */
#include "wasm/component/linker.h"

#include <gtest/gtest.h>

#include "fixture.h"

using namespace wasm::component;
using component_test::fixture;

namespace {

// Joins the message and its causes in order: message "a" with causes "b" and "c" gives "a | b |
// c". Tests that compare whole chains depend on this separator.
std::string chain(const wasm::Error& e) {
    std::string all = e.message;
    for (const auto& c : e.causes) all += " | " + c;
    return all;
}

// Returns an empty value list even where the registered type declares a result, as `block` does.
// That is enough for linking, which compares types; a test that runs a host function needs a real
// body.
HostFunction nothing() {
    return [](Caller&, std::vector<Val>) -> wasm::Result<std::vector<Val>> { return std::vector<Val>{}; };
}

// Field names matter to the type check: the fixture `anchor_field_renamed` must fail because it
// has `text` where this record has `quote`.
TypeRef anchor() {
    return t::record({{"start", t::u32()}, {"end", t::u32()}, {"quote", t::string()}});
}
// Case order is part of the type. `host_call_error_reordered` fails at the first case, which must
// be `budget-reached`.
TypeRef host_call_error() {
    return t::variant({{"budget-reached", t::string()},
                       {"not-allowed", t::string()},
                       {"failed", t::string()},
                       {"unavailable", t::string()}});
}

// The stream id is created with the World, so a test can compare what was bound with w.stream.
// After add_world the linker holds a lambda that refers to this object, so a World must not be
// copied, moved or destroyed while that linker is in use.
struct World {
    Linker linker;
    ResourceId stream = fresh_resource("own-block-stream");
    std::vector<uint32_t> dropped;
};

// A small version of the plugin world: enough of each interface for the fixtures.
void add_world(World& w) {
    // Generic so that it takes whatever result type a registration returns. ASSERT_TRUE returns
    // from the lambda alone: a failed registration is recorded, and add_world goes on with the
    // next one.
    auto must = [](auto r) { ASSERT_TRUE(r) << r.error().message; };
    auto streams = w.linker.instance("wasi:io/streams@0.2.12");
    ASSERT_TRUE(streams);
    auto out_stream = fresh_resource("output-stream");
    must(streams->resource("output-stream", out_stream,
                           [](Caller&, uint32_t) -> wasm::Result<void> { return {}; }));
    must(streams->func_new("[method]output-stream.blocking-flush",
                           FuncType{{{"self", t::borrow(out_stream)}}, {}}, nothing()));
    // Opening an instance is enough to define it; this one stays without functions or resources.
    ASSERT_TRUE(w.linker.instance("tovrin:plugin/types@0.1.0"));
    auto notes = w.linker.instance("tovrin:plugin/notes@0.1.0");
    ASSERT_TRUE(notes);
    auto block = t::record({{"id", t::string()}, {"text", t::string()}, {"anchor", t::option(anchor())}});
    must(notes->func_new("block", FuncType{{{"id", t::string()}}, {{"", t::option(block)}}}, nothing()));
    must(notes->func_new("children", FuncType{{{"id", t::string()}}, {{"", t::list(t::string())}}},
                         nothing()));
    auto store = w.linker.instance("tovrin:plugin/store@0.1.0");
    ASSERT_TRUE(store);
    // The error variant sits inside a result, so a mismatch in its cases is reported under the
    // function's results, not its parameters.
    must(store->func_new(
        "get", FuncType{{{"key", t::string()}}, {{"", t::result(t::option(t::string()), host_call_error())}}},
        nothing()));
    auto suggest = w.linker.instance("tovrin:plugin/suggest@0.1.0");
    ASSERT_TRUE(suggest);
    must(suggest->func_new("post", FuncType{{{"because", t::list(anchor())}}, {}}, nothing()));
    auto conv = w.linker.instance("tovrin:plugin/conversation@0.1.0");
    ASSERT_TRUE(conv);
    // The destructor notes which rep it was given, in the World it captured by reference.
    must(conv->resource("own-block-stream", w.stream, [&w](Caller&, uint32_t rep) -> wasm::Result<void> {
        w.dropped.push_back(rep);
        return {};
    }));
    // The constructor hands out an own handle while the methods take a borrow, all on the same
    // w.stream id.
    must(conv->func_new("[constructor]own-block-stream",
                        FuncType{{{"thread", t::string()}}, {{"", t::own(w.stream)}}}, nothing()));
    must(conv->func_new("[method]own-block-stream.append",
                        FuncType{{{"self", t::borrow(w.stream)}, {"text", t::string()}}, {}}, nothing()));
    must(conv->func_new("[method]own-block-stream.done", FuncType{{{"self", t::borrow(w.stream)}}, {}},
                        nothing()));
    // A second resource in the same instance, with an id of its own, so that two handle types
    // exist side by side.
    must(conv->resource("other-stream", fresh_resource("other-stream"),
                        [](Caller&, uint32_t) -> wasm::Result<void> { return {}; }));
    auto log = w.linker.instance("tovrin:plugin/log@0.1.0");
    ASSERT_TRUE(log);
    must(log->func_new("log", FuncType{{{"message", t::string()}}, {}}, nothing()));
    auto stderr_ = w.linker.instance("wasi:cli/stderr@0.2.12");
    ASSERT_TRUE(stderr_);
    must(stderr_->func_new("get-stderr", FuncType{{}, {{"", t::u32()}}}, nothing()));
}

// Decoding and linking errors come back through the same result. `resource_mixup` relies on this,
// as it fails before the linker is asked.
wasm::Result<ComponentPre> link(World& w, const std::string& name) {
    auto c = decode_component(fixture(name));
    if (!c) return std::unexpected(c.error());
    return w.linker.instantiate_pre(*c);
}

}  // namespace

// The second `get` has a different signature and the third attempt is a resource, yet both are
// refused: functions and resources of an instance share one set of names, and the type plays no
// part.
TEST(ComponentLinker, RefusesANameRegisteredTwiceAndKeepsTheFirst) {
    Linker linker;
    auto store = linker.instance("tovrin:plugin/store@0.1.0");
    ASSERT_TRUE(store);
    FuncType first{{{"key", t::string()}}, {{"", t::option(t::string())}}};
    ASSERT_TRUE(store->func_new("get", first, nothing()));
    auto again = store->func_new("get", FuncType{}, nothing());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "map entry `get` defined twice");
    auto res = store->resource("get", fresh_resource("x"),
                               [](Caller&, uint32_t) -> wasm::Result<void> { return {}; });
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, "map entry `get` defined twice");

    // Opening the instance again gives the same instance, which still holds the first definition.
    auto reopened = linker.instance("tovrin:plugin/store@0.1.0");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->func_new("get", first, nothing()).error().message, "map entry `get` defined twice");
}

// A nonzero major version is kept alone, so 1.4.0 gives `@1`; with major 0 a nonzero minor is kept
// too, so 0.2.12 gives `@0.2`. A 0.0.x version, a prerelease, a missing version or a part that is
// no number gives no key.
TEST(ComponentLinker, SemverCompatibleKeys) {
    struct Case {
        const char* name;
        std::optional<std::string> key;
    } cases[] = {
        {"wasi:io/streams@0.2.12", "wasi:io/streams@0.2"},
        {"wasi:io/streams@0.2.0", "wasi:io/streams@0.2"},
        {"a:b/c@1.4.0", "a:b/c@1"},
        {"a:b/c@0.0.3", std::nullopt},
        {"a:b/c@1.0.0-rc1", std::nullopt},
        {"a:b/c", std::nullopt},
        {"a:b/c@1.x.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(semver_compatible_key(c.name), c.key) << c.name;
}

TEST(ComponentLinker, LinksTheWorldWithAnOlderWasiPatchVersion) {
    World w;
    add_world(w);
    auto pre = link(w, "plugin_world");
    ASSERT_TRUE(pre) << chain(pre.error());
    ASSERT_EQ(pre->imports().size(), 3u);
    // The import keeps the name the component asked for, not the 0.2.12 name under which the host
    // registered it.
    EXPECT_EQ(pre->imports()[0].name, "wasi:io/streams@0.2.0");
    EXPECT_EQ(pre->imports()[0].funcs.count("[method]output-stream.blocking-flush"), 1u);
    EXPECT_EQ(pre->imports()[2].funcs.at("block")->name, "block");
}

// In these messages "expected" is the host's type and "found" the component's: the host's `block`
// returns an option, the fixture's a bare record.
TEST(ComponentLinker, ChecksTypesStructurally) {
    World w;
    add_world(w);
    struct Case {
        const char* fixture;
        std::vector<std::string> expected;  // pieces of the error chain, in order
    } cases[] = {
        {"notes_block_wrong_result",
         {"component import `tovrin:plugin/notes@0.1.0` has the wrong type",
          "instance export `block` has the wrong type", "type mismatch with results",
          "expected `option`, found `record`"}},
        {"notes_block_wrong_param",
         {"instance export `block` has the wrong type", "type mismatch with parameters",
          "expected `string`, found `u32`"}},
        {"host_call_error_reordered",
         {"type mismatch with results", "expected variant case named `budget-reached`, found `not-allowed`"}},
        {"anchor_field_renamed",
         {"type mismatch with parameters", "expected record field named `quote`, found `text`"}},
        // Refused when decoded: the method's `self` is a borrow of another resource.
        {"resource_mixup", {"function does not match expected resource name `other-stream`"}},
    };
    for (const auto& c : cases) {
        auto pre = link(w, c.fixture);
        ASSERT_FALSE(pre) << c.fixture;
        std::string all = chain(pre.error());
        // Each search starts after the previous match, so the pieces must appear in the listed
        // order, from the outer reason to the inner one. Text between them is ignored.
        size_t at = 0;
        for (const auto& piece : c.expected) {
            auto found = all.find(piece, at);
            ASSERT_NE(found, std::string::npos)
                << c.fixture << ": \"" << piece << "\" not in \"" << all << "\"";
            at = found + piece.size();
        }
    }
}

// A handle of another resource type than the host's: the reason names the mismatch first, then both resources.
TEST(ComponentLinker, AHandleOfAnotherResourceIsAResourceTypeMismatch) {
    ResourceId stream = fresh_resource("own-block-stream");
    ResourceId other = fresh_resource("other-stream");
    FuncType host{{{"self", t::borrow(stream)}, {"text", t::string()}}, {}};
    FuncType theirs{{{"self", t::borrow(other)}, {"text", t::string()}}, {}};
    // The empty map leaves the ids as they are. The `text` parameters agree, so the mismatch can
    // come from `self` alone.
    auto r = check_func(host, theirs, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(chain(r.error()),
              "type mismatch with parameters | resource type mismatch | expected resource `own-block-stream`, "
              "found resource `other-stream`");

    // An own handle in a result, and a component resource that maps onto the host's other resource.
    ResourceId abstract = fresh_resource("own-block-stream");
    FuncType made{{}, {{"", t::own(stream)}}};
    FuncType declared{{}, {{"", t::own(abstract)}}};
    // The abstract resource has the same name as the host's stream, yet the error reports
    // `other-stream`: the map is applied first, and the mapped resource is what gets compared and
    // named.
    auto mapped = check_func(made, declared, {{abstract.id, other}});
    ASSERT_FALSE(mapped);
    EXPECT_EQ(chain(mapped.error()),
              "type mismatch with results | resource type mismatch | expected resource `own-block-stream`, "
              "found resource `other-stream`");
    // Same two types, with the map now pointing at the host's stream, so the mapping alone decides
    // the outcome.
    EXPECT_TRUE(check_func(made, declared, {{abstract.id, stream}}));
}

TEST(ComponentLinker, BindsResourceImportsToHostResources) {
    World w;
    add_world(w);
    auto pre = link(w, "resources");
    ASSERT_TRUE(pre) << chain(pre.error());
    ASSERT_EQ(pre->imports().size(), 1u);
    EXPECT_EQ(pre->imports()[0].resources.at("own-block-stream")->id, w.stream);
    // The component's abstract resource maps onto the host's.
    ASSERT_EQ(pre->resources().size(), 1u);
    // Maps the component's resource id to the host resource, the same direction as the third
    // argument of check_func.
    EXPECT_EQ(pre->resources().begin()->second, w.stream);
}

TEST(ComponentLinker, RefusesAsyncImportsAndMissingImports) {
    World w;
    add_world(w);
    auto async = link(w, "store_get_async");
    ASSERT_FALSE(async);
    EXPECT_NE(chain(async.error()).find("not supported (async)"), std::string::npos) << chain(async.error());

    Linker empty;
    auto c = decode_component(fixture("plugin_world"));
    ASSERT_TRUE(c);
    auto missing = empty.instantiate_pre(*c);
    ASSERT_FALSE(missing);
    // The message names the version the component wanted, and the first of its imports.
    EXPECT_EQ(missing.error().message,
              "component imports instance `wasi:io/streams@0.2.0`, but a matching implementation was not "
              "found in the "
              "linker");

    // A plugin-world import at an incompatible version is not found either.
    Linker other;
    // 0.3.0 reduces to `@0.3` and the wanted 0.2.0 to `@0.2`, so the keys differ.
    ASSERT_TRUE(other.instance("wasi:io/streams@0.3.0"));
    EXPECT_FALSE(other.instantiate_pre(*c));
}

TEST(ComponentLinker, NestedComponentImportsLinkAtTheTopLevel) {
    World w;
    add_world(w);
    auto pre = link(w, "nested");
    ASSERT_TRUE(pre) << chain(pre.error());
    // Asked for as 0.2.3 and served by the host's 0.2.12.
    EXPECT_EQ(pre->imports()[1].name, "wasi:cli/stderr@0.2.3");
    EXPECT_EQ(pre->imports()[1].funcs.count("get-stderr"), 1u);
}

TEST(ComponentLinker, FindsExportsByInstanceAndName) {
    World w;
    add_world(w);
    auto pre = link(w, "plugin_world");
    ASSERT_TRUE(pre);
    // Lookup takes two steps: instance_export finds an index by name, without looking at the type,
    // and typed_func then checks the full signature.
    auto init = pre->instance_export("tovrin:plugin/runtime@0.1.0", "init");
    ASSERT_TRUE(init);
    // The null first argument stands for a result with no value on success; the error side carries
    // a string.
    FuncType init_type{{{"source", t::string()}, {"name", t::string()}},
                       {{"", t::result(nullptr, t::string())}}};
    EXPECT_TRUE(pre->typed_func(*init, init_type));
    // Differs from the right type just by the missing `name` parameter, which is enough to be
    // refused.
    FuncType wrong{{{"source", t::string()}}, {{"", t::result(nullptr, t::string())}}};
    auto mistyped = pre->typed_func(*init, wrong);
    ASSERT_FALSE(mistyped);
    EXPECT_EQ(mistyped.error().message, "failed to convert function to given type");
    for (const char* name : {"manifest", "keys", "load", "run"})
        EXPECT_TRUE(pre->instance_export("tovrin:plugin/computations@0.1.0", name)) << name;
    auto run = pre->instance_export("tovrin:plugin/computations@0.1.0", "run");
    FuncType run_type{{{"computation", t::string()},
                       {"items", t::list(t::record({{"key", t::string()}, {"input", t::string()}}))}},
                      {{"", t::result(nullptr, t::string())}}};
    EXPECT_TRUE(pre->typed_func(*run, run_type));

    // This fixture links against an empty linker, so it needs nothing from the host.
    Linker empty;
    auto c = decode_component(fixture("missing_run"));
    ASSERT_TRUE(c);
    auto pre2 = empty.instantiate_pre(*c);
    ASSERT_TRUE(pre2);
    EXPECT_EQ(pre2->instance_export("tovrin:plugin/runtime@0.1.0", "init").error().message,
              "no exported instance named `tovrin:plugin/runtime@0.1.0`");
    // Here the instance is found and the function is not, which has a message of its own; `load`
    // below shows the instance is otherwise usable.
    EXPECT_EQ(pre2->instance_export("tovrin:plugin/computations@0.1.0", "run").error().message,
              "instance export `tovrin:plugin/computations@0.1.0` does not have export `run`");
    EXPECT_TRUE(pre2->instance_export("tovrin:plugin/computations@0.1.0", "load"));
    EXPECT_EQ(pre2->typed_func(ExportIndex{0, 9}, FuncType{}).error().message,
              "failed to find function export");
}
