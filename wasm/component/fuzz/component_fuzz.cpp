// Fuzz target: decode, compile, link against a fixed linker and instantiate arbitrary bytes as a component.
// Any input must give a value or an error; none may crash, hang past the fuel, or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wasm/component/instance.h"

using namespace wasm::component;

namespace {

// The lambda keeps its own copy of `results` and returns a fresh copy on each call, ignoring the
// arguments, so one function can serve many runs with the same reply.
HostFunction answer(std::vector<Val> results) {
    return [results](Caller&, std::vector<Val>) -> wasm::Result<std::vector<Val>> { return results; };
}

Linker make_linker() {
    Linker linker;
    auto notes = linker.instance("tovrin:plugin/notes@0.1.0");
    (void)notes->func_new("block", FuncType{{{"id", t::string()}}, {{"", t::option(t::string())}}},
                          answer({Val::some(Val::string("b"))}));
    (void)notes->func_new("mark", FuncType{{{"o", t::option(t::u32())}}, {{"", t::u32()}}},
                          answer({Val::u32(1)}));
    (void)notes->func_new("numbers", FuncType{{}, {{"", t::list(t::u32())}}},
                          answer({Val::list({Val::u32(1)})}));
    auto log = linker.instance("tovrin:plugin/log@0.1.0");
    (void)log->func_new("log", FuncType{{{"message", t::string()}}, {}}, answer({}));
    auto conv = linker.instance("tovrin:plugin/conversation@0.1.0");
    // One id ties the resource, the constructor's `own` result and the method's `borrow` self
    // together; separate ids would make them different types. The constructor always gives
    // representation 1, with no host record behind it, so the destructor has nothing to free.
    auto stream = fresh_resource("own-block-stream");
    (void)conv->resource("own-block-stream", stream,
                         [](Caller&, uint32_t) -> wasm::Result<void> { return {}; });
    (void)conv->func_new("[constructor]own-block-stream",
                         FuncType{{{"thread", t::string()}}, {{"", t::own(stream)}}}, answer({Val::own(1)}));
    (void)conv->func_new("[method]own-block-stream.append",
                         FuncType{{{"self", t::borrow(stream)}, {"text", t::string()}}, {}}, answer({}));
    return linker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static wasm::Engine engine;
    // Built on the first input and reused by later ones, so nothing an input does may alter it;
    // per-run state belongs in the store below.
    static Linker linker = make_linker();
    auto compiled = CompiledComponent::compile(engine, std::span(data, size));
    if (!compiled) return 0;
    auto pre = linker.instantiate_pre((*compiled)->ast);
    if (!pre) return 0;
    // A new store per input keeps guest state from carrying over. Fuel must be set before
    // instantiation, because start-up code already runs under it and could otherwise loop forever.
    wasm::Store store(engine);
    (void)store.set_fuel(100'000);
    (void)ComponentInstance::instantiate(store, *pre, *compiled);
    return 0;
}
