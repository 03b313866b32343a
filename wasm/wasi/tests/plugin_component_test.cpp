// Plugins in the real JS-runtime components of plugin-runtime/dist, with the WASI host and a plugin world whose
// host functions answer from a table: a computation that uses a host function's answer, the refusal of any
// network path that does not go through the plugin world, and the sample plugin "you.reading".
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "component_support.h"
#include "test_support.h"
#include "wasm/component/instance.h"
#include "wasm/wasi/host.h"

using namespace wasm::component;
using namespace wasm::wasi;
using namespace wasi_test;

namespace {

// "tovrin:plugin/notes@0.1.0" + "is-user-origin" -> "notes.is-user-origin"
std::string call_name(const std::string& interface_name, const std::string& func) {
    auto slash = interface_name.find('/');
    auto at = interface_name.find('@');
    return interface_name.substr(slash + 1, at - slash - 1) + "." + func;
}

using Reply = std::function<std::vector<Val>(const std::vector<Val>&)>;

struct HostCall {
    std::string name;
    std::vector<Val> args;
};

struct HostState {
    std::unique_ptr<WasiCtx> ctx;
    ResourceTable table;
    std::map<std::string, Reply> replies;  // by call name; a call without a reply gets its result type's plain value
    std::vector<HostCall> calls;           // every plugin-world call but log.log
    std::vector<std::string> logs;         // log.log messages

    std::vector<HostCall> calls_named(const std::string& name) const {
        std::vector<HostCall> out;
        for (const auto& c : calls)
            if (c.name == name) out.push_back(c);
        return out;
    }
};

WasiView view_of(Caller& c) {
    auto& h = c.data_as<HostState>();
    return {h.ctx.get(), &h.table};
}

// Every function of the plugin world's imports, with the types the component declares, answered from the host
// state's replies.
wasm::Result<void> link_plugin_world(Linker& linker, const ComponentAst& ast) {
    for (const auto& imp : ast.imports) {
        if (is_wasi(imp.name) || !imp.desc.instance) continue;
        auto inst = linker.instance(imp.name);
        if (!inst) return std::unexpected(inst.error());
        std::map<uint64_t, ResourceId> map;
        for (const auto& e : imp.desc.instance->exports) {
            if (e.desc.tag != ExternDesc::Tag::Type || !e.desc.fresh_resource) continue;
            auto id = fresh_resource(e.name);
            map[e.desc.type->resource.id] = id;
            auto r = inst->resource(e.name, id, [](Caller&, uint32_t) -> wasm::Result<void> { return {}; });
            if (!r) return r;
        }
        for (const auto& e : imp.desc.instance->exports) {
            if (e.desc.tag != ExternDesc::Tag::Func) continue;
            FuncType ft = *e.desc.func;
            for (auto& p : ft.params) p.type = rebind(p.type, map);
            for (auto& r : ft.results) r.type = rebind(r.type, map);
            std::string name = call_name(imp.name, e.name);
            auto results = ft.results;
            auto r = inst->func_new(e.name, ft, [name, results](Caller& c, std::vector<Val> args)
                                                    -> wasm::Result<std::vector<Val>> {
                auto& h = c.data_as<HostState>();
                if (name == "log.log") {
                    h.logs.push_back(args.at(1).s);
                    return std::vector<Val>{};
                }
                h.calls.push_back({name, args});
                if (auto it = h.replies.find(name); it != h.replies.end()) return it->second(args);
                std::vector<Val> out;
                for (const auto& res : results) {
                    if (res.type->kind == Kind::Own) return std::unexpected(wasm::Error(name + " has no reply"));
                    out.push_back(plain_value(*res.type));
                }
                return out;
            });
            if (!r) return r;
        }
    }
    return {};
}

std::shared_ptr<const CompiledComponent> compiled_component(wasm::Engine& engine, const std::string& name) {
    static std::map<std::string, std::shared_ptr<const CompiledComponent>> cache;
    if (auto it = cache.find(name); it != cache.end()) return it->second;
    std::ifstream in(std::string(PLUGIN_DIST) + "/" + name, std::ios::binary);
    if (!in) return nullptr;
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    auto c = CompiledComponent::compile(engine, bytes);
    if (!c) {
        ADD_FAILURE() << name << ": " << chain(c.error());
        return nullptr;
    }
    cache[name] = *c;
    return *c;
}

// The length of a UTF-8 text in UTF-16 code units, the unit of JavaScript string positions.
uint32_t utf16_length(const std::string& s) {
    uint32_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<uint8_t>(s[i]);
        if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
    }
    return n;
}

Val run_item(const std::string& key, const std::string& input) {
    return Val::record({Val::string(key), Val::string(input)});
}

// One instance of a component with a fresh store, its plugin world answered from `host.replies`.
class PluginComponent : public ::testing::TestWithParam<std::string> {
protected:
    static wasm::Engine& engine() {
        static wasm::Engine e;
        return e;
    }

    bool quickjs() const { return GetParam().find("qjs") != std::string::npos; }

    void SetUp() override {
        std::ifstream probe(std::string(PLUGIN_DIST) + "/" + GetParam());
        if (!probe) GTEST_SKIP() << GetParam() << " is not built (run `npm run build` in plugin-runtime)";
        compiled = compiled_component(engine(), GetParam());
        ASSERT_TRUE(compiled);

        Linker linker;
        ASSERT_TRUE(add_to_linker(linker, view_of));
        auto linked = link_plugin_world(linker, *compiled->ast);
        ASSERT_TRUE(linked) << chain(linked.error());
        auto p = linker.instantiate_pre(compiled->ast);
        ASSERT_TRUE(p) << chain(p.error());
        pre.emplace(std::move(*p));

        auto ctx = WasiCtxBuilder(rnd.source()).stderr_sink(err).deny_network().build();
        ASSERT_TRUE(ctx);
        host.ctx = std::move(*ctx);
        store = std::make_unique<wasm::Store>(engine());
        store->user_data = &host;
        ASSERT_TRUE(store->set_fuel(20'000'000'000ull));
        auto i = ComponentInstance::instantiate(*store, *pre, compiled);
        ASSERT_TRUE(i) << chain(i.error());
        inst.emplace(std::move(*i));

        auto item = t::record({{"key", t::string()}, {"input", t::string()}});
        FuncType init_t{{{"source", t::string()}, {"filename", t::string()}}, {{"", t::result(nullptr, t::string())}}};
        FuncType load_t{{{"computation", t::string()}, {"key", t::string()}},
                        {{"", t::result(t::option(t::string()), t::string())}}};
        FuncType run_t{{{"computation", t::string()}, {"items", t::list(item)}}, {{"", t::result(nullptr, t::string())}}};
        init_fn = func("tovrin:plugin/runtime@0.1.0", "init", init_t);
        load_fn = func("tovrin:plugin/computations@0.1.0", "load", load_t);
        run_fn = func("tovrin:plugin/computations@0.1.0", "run", run_t);
    }

    std::optional<ComponentFunc> func(const std::string& interface_name, const std::string& name, const FuncType& t) {
        auto at = pre->instance_export(interface_name, name);
        EXPECT_TRUE(at) << interface_name << "#" << name;
        if (!at) return std::nullopt;
        auto f = inst->typed_func(*pre, *at, t);
        EXPECT_TRUE(f) << chain(f.error());
        if (!f) return std::nullopt;
        return std::move(*f);
    }

    // The export's answer; a failure of the call itself (a trap) as the error.
    wasm::Result<Val> call(std::optional<ComponentFunc>& f, std::vector<Val> args) {
        if (!f) return std::unexpected(wasm::Error("export missing"));
        auto r = f->call(*store, args);
        if (!r) return std::unexpected(r.error());
        return r->at(0);
    }

    // init's answer, which must be ok.
    void init(const std::string& source, const std::string& filename = "plugin.js") {
        auto r = call(init_fn, {Val::string(source), Val::string(filename)});
        ASSERT_TRUE(r) << chain(r.error());
        ASSERT_EQ(r->disc, 0u) << r->items.at(0).s;
    }

    std::string error_text(const Val& v) const { return v.disc == 1 && !v.items.empty() ? v.items[0].s : ""; }

    wasi_test::CountingRandom rnd;
    std::shared_ptr<wasi_test::RecordingSink> err = std::make_shared<wasi_test::RecordingSink>();
    HostState host;
    std::shared_ptr<const CompiledComponent> compiled;
    std::optional<ComponentPre> pre;
    std::unique_ptr<wasm::Store> store;
    std::optional<ComponentInstance> inst;
    std::optional<ComponentFunc> init_fn, load_fn, run_fn;
};

}  // namespace

// A computation calls host functions and works with their answers: a list, a boolean, the id a write returns, and
// a refusal, which reaches the plugin as a HostCallError with the world's case and message.
TEST_P(PluginComponent, RunUsesWhatHostFunctionsAnswer) {
    host.replies["notes.children"] = [](const std::vector<Val>& a) {
        std::vector<Val> ids;
        for (const char* id : {"c1", "c2", "c3"}) ids.push_back(Val::string(a.at(0).s + "/" + id));
        return std::vector<Val>{Val::list(std::move(ids))};
    };
    host.replies["notes.is-user-origin"] = [](const std::vector<Val>& a) {
        return std::vector<Val>{Val::bool_(a.at(0).s == "user")};
    };
    host.replies["writes.write-begin"] = [](const std::vector<Val>&) { return std::vector<Val>{Val::bool_(true)}; };
    host.replies["writes.set-value"] = [](const std::vector<Val>& a) {
        if (a.at(1).s == "count/forbidden")
            return std::vector<Val>{Val::err(Val::variant(1, Val::string("attribute count/forbidden is not declared")))};
        return std::vector<Val>{Val::ok(Val::some(Val::string("fact-" + a.at(1).s)))};
    };
    init(R"(module.exports = { id: 'count', computations: [{ id: 'count.children', version: 1,
        run(ctx, items) {
          for (const { key } of items) {
            const kids = ctx.host.children(key);
            const mine = ctx.host.isUserOrigin('user'), theirs = ctx.host.isUserOrigin('plugin:x');
            ctx.write(key, () => {
              const id = ctx.host.setValue(key, 'count/children', { n: kids.length, last: kids[kids.length - 1], mine, theirs });
              try {
                ctx.host.setValue(key, 'count/forbidden', 1);
              } catch (e) {
                console.log(id + ' then ' + e.name + ' ' + e.kind + ': ' + e.message);
              }
            });
          }
        } }] };)");

    auto r = call(run_fn, {Val::string("count.children"), Val::list({run_item("root", "null")})});
    ASSERT_TRUE(r) << chain(r.error());
    ASSERT_EQ(*r, Val::ok()) << error_text(*r);

    auto children = host.calls_named("notes.children");
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].args.at(0).s, "root");
    auto sets = host.calls_named("writes.set-value");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].args.at(0).s, "root");
    EXPECT_EQ(sets[0].args.at(1).s, "count/children");
    EXPECT_EQ(sets[0].args.at(2).s, R"({"n":3,"last":"root/c3","mine":true,"theirs":false})");
    EXPECT_EQ(host.logs, (std::vector<std::string>{
                             "fact-count/children then HostCallError not-allowed: attribute count/forbidden is not declared"}));
    // The write was bracketed, and closed after the refusal was caught.
    std::vector<std::string> order;
    for (const auto& c : host.calls) order.push_back(c.name);
    EXPECT_EQ(order, (std::vector<std::string>{"notes.children", "notes.is-user-origin", "notes.is-user-origin",
                                               "writes.write-begin", "writes.set-value", "writes.set-value",
                                               "writes.write-end"}));
}

// Neither component imports a WASI socket, name-lookup or HTTP interface, so no WASI call path to the network
// exists at all; what JavaScript offers instead is refused inside the component, and the only way out is the
// plugin world's own net.fetch, which the parent decides on.
TEST_P(PluginComponent, NetworkOutsideThePluginWorldIsRefused) {
    for (const auto& imp : compiled->ast->imports) {
        EXPECT_NE(imp.name.rfind("wasi:sockets/", 0), 0u) << imp.name;
        EXPECT_NE(imp.name.rfind("wasi:http/", 0), 0u) << imp.name;
    }

    init(R"(module.exports = { id: 'net', computations: [
        { id: 'net.modules', version: 1, run() {
            const out = [typeof fetch];
            for (const n of ['wasi:sockets/tcp-create-socket@0.2.12', 'wasi:sockets/ip-name-lookup@0.2.12',
                             'wasi:sockets/udp-create-socket@0.2.12', 'wasi:http/outgoing-handler@0.2.12']) {
              try { require(n); out.push('loaded ' + n); } catch (e) { out.push('refused'); }
            }
            console.log(out.join(' '));
        } },
        { id: 'net.fetch', version: 1, run() { fetch('http://127.0.0.1:9/'); } }] };)");
    auto r = call(run_fn, {Val::string("net.modules"), Val::list({})});
    ASSERT_TRUE(r) << chain(r.error());
    ASSERT_EQ(*r, Val::ok()) << error_text(*r);
    ASSERT_EQ(host.logs.size(), 1u);
    EXPECT_EQ(host.logs[0], std::string(quickjs() ? "undefined" : "function") + " refused refused refused refused");

    // SpiderMonkey was built without its HTTP support: the global fetch exists, but its first step into the
    // missing wasi:http stops the instance with a trap. QuickJS has no fetch: the call throws a ReferenceError.
    r = call(run_fn, {Val::string("net.fetch"), Val::list({})});
    if (quickjs()) {
        ASSERT_TRUE(r) << chain(r.error());
        EXPECT_NE(error_text(*r).find("ReferenceError"), std::string::npos) << error_text(*r);
    } else {
        ASSERT_FALSE(r);
        EXPECT_NE(chain(r.error()).find("unreachable"), std::string::npos) << chain(r.error());
        EXPECT_TRUE(inst->poisoned());
    }
    EXPECT_TRUE(host.calls.empty());  // in particular no net.fetch
}

INSTANTIATE_TEST_SUITE_P(Dist, PluginComponent, ::testing::Values("tovrin_plugin_qjs.wasm", "tovrin_plugin_js.wasm"),
                         [](const auto& info) {
                             return info.param.find("qjs") != std::string::npos ? "quickjs" : "spidermonkey";
                         });

// The sample plugin you.reading needs Unicode property patterns (\p{Lu}), which QuickJS has and this SpiderMonkey
// build does not.
class ReadingPlugin : public PluginComponent {};

TEST_P(ReadingPlugin, DetectsATitleAndAnAuthorFromAParagraph) {
    std::ifstream in(std::string(PLUGIN_DIST) + "/../peer/fixtures/reading.cjs");
    ASSERT_TRUE(in);
    std::string source(std::istreambuf_iterator<char>(in), {});

    const std::map<std::string, std::pair<std::string, std::string>> blocks = {
        {"b1", {"Want to read “The Left Hand of Darkness” by Ursula K. Le Guin soon", "user"}},
        {"b2", {"Groceries: milk, eggs", "user"}},
        {"b3", {"Read “Dune” by Frank Herbert", "plugin:assistant"}},
    };
    host.replies["notes.block"] = [&blocks](const std::vector<Val>& a) {
        auto it = blocks.find(a.at(0).s);
        if (it == blocks.end()) return std::vector<Val>{Val::none()};
        return std::vector<Val>{Val::some(Val::record({Val::string(it->first), Val::string(it->second.first), Val::none(),
                                                       Val::s64(1), Val::s64(2), Val::string(it->second.second),
                                                       Val::none()}))};
    };
    host.replies["notes.is-user-origin"] = [](const std::vector<Val>& a) {
        return std::vector<Val>{Val::bool_(a.at(0).s == "user")};
    };
    host.replies["writes.write-begin"] = [](const std::vector<Val>&) { return std::vector<Val>{Val::bool_(true)}; };
    host.replies["writes.set-value"] = [](const std::vector<Val>& a) {
        return std::vector<Val>{Val::ok(Val::some(Val::string(a.at(0).s + ":" + a.at(1).s)))};
    };

    init(source, "reading.js");

    // load: the paragraph's text for a user's block, nothing for a plugin's.
    auto input = call(load_fn, {Val::string("reading.detect"), Val::string("b1")});
    ASSERT_TRUE(input) << chain(input.error());
    ASSERT_EQ(input->disc, 0u) << error_text(*input);
    ASSERT_EQ(input->items.at(0).disc, 1u);
    const std::string b1_json = "\"Want to read “The Left Hand of Darkness” by Ursula K. Le Guin soon\"";
    EXPECT_EQ(input->items.at(0).items.at(0).s, b1_json);
    auto nothing = call(load_fn, {Val::string("reading.detect"), Val::string("b3")});
    ASSERT_TRUE(nothing) << chain(nothing.error());
    EXPECT_EQ(*nothing, Val::ok(Val::none())) << error_text(*nothing);

    host.calls.clear();
    auto r = call(run_fn, {Val::string("reading.detect"),
                           Val::list({run_item("b1", b1_json), run_item("b2", "\"Groceries: milk, eggs\"")})});
    ASSERT_TRUE(r) << chain(r.error());
    ASSERT_EQ(*r, Val::ok()) << error_text(*r);

    // set-value(entity, attribute, value, options{confidence, anchor, inputs}); anchor is option<option<anchor>>.
    auto sets = host.calls_named("writes.set-value");
    ASSERT_EQ(sets.size(), 4u);
    auto summary = [](const HostCall& c) { return c.args.at(0).s + " " + c.args.at(1).s + " " + c.args.at(2).s; };
    EXPECT_EQ(summary(sets[0]), "b1 reading/title \"The Left Hand of Darkness\"");
    EXPECT_EQ(summary(sets[1]), "b1 reading/author \"Ursula K. Le Guin\"");
    EXPECT_EQ(summary(sets[2]), "b2 reading/title null");
    EXPECT_EQ(summary(sets[3]), "b2 reading/author null");

    const std::string quote = "read “The Left Hand of Darkness” by Ursula K. Le Guin ";
    const Val anchor = Val::record({Val::u32(8), Val::u32(8 + utf16_length(quote)), Val::string(quote)});
    const Val& title_options = sets[0].args.at(3);
    EXPECT_EQ(title_options.items.at(0), Val::none());                   // confidence left out
    EXPECT_EQ(title_options.items.at(1), Val::some(Val::some(anchor)));  // anchor given
    EXPECT_EQ(title_options.items.at(2), Val::none());                   // inputs left out
    for (size_t i = 1; i < sets.size(); ++i) EXPECT_EQ(sets[i].args.at(3).items.at(1), Val::none()) << i;
    EXPECT_EQ(host.calls_named("writes.write-begin").size(), 2u);
    EXPECT_EQ(host.calls_named("writes.write-end").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Dist, ReadingPlugin, ::testing::Values("tovrin_plugin_qjs.wasm"),
                         [](const auto&) { return "quickjs"; });
