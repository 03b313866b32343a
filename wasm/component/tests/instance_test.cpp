/*
 * Runs compiled component fixtures against a host written in the tests and checks what crosses the
 * border: values, resource handles, traps and C++ exceptions. A component is compiled, its imports
 * are resolved through a Linker into a ComponentPre, and that is instantiated in a Store that has
 * been given fuel; exports are then looked up by interface and name and called with a stated type.
 * Host functions reach the test's state through the store's user_data or through captured
 * references, so that state must outlive the calls. A call that traps poisons its instance, which
 * is why failing cases use fresh ones. The serialisation tests load the compiled form back and run
 * it the same way.
 */
#include "wasm/component/instance.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fixture.h"

using namespace wasm::component;
using component_test::fixture;

namespace {

// Joins the message and its causes into one line, so a test can search for a text without knowing
// at which level of the error it was put.
std::string chain(const wasm::Error& e) {
    std::string all = e.message;
    for (const auto& c : e.causes) all += " | " + c;
    return all;
}

// The host functions get at this through Caller::data_as, so a store must have user_data pointing
// to one before a function that uses it runs.
struct Host {
    std::vector<std::string> calls;
    // The representations whose destructor ran, in order; one is added only after its table entry
    // was removed.
    std::vector<uint32_t> dropped;
    ResourceTable table;
};

// The constructor import fills thread, and append adds to text.
struct Stream {
    std::string thread;
    std::string text;
};

// A failed compile or link leaves pre empty, so a test asserts fx.pre before it instantiates. Both
// are made once and shared by as many runs as a test needs.
struct Fixture {
    wasm::Engine engine;
    Linker linker;
    // The id is new for each Fixture, so types that name the resource must be built from this
    // member to match what the linker was given.
    ResourceId stream = fresh_resource("own-block-stream");
    std::shared_ptr<const CompiledComponent> compiled;
    std::optional<ComponentPre> pre;

    // Failures are reported with EXPECT and an early return, because gtest's ASSERT macros cannot
    // be used in a constructor.
    explicit Fixture(const std::string& name) {
        auto notes = linker.instance("tovrin:plugin/notes@0.1.0");
        EXPECT_TRUE(notes);
        EXPECT_TRUE(notes->func_new("block", FuncType{{{"id", t::string()}}, {{"", t::option(t::string())}}},
                                    [](Caller& c, std::vector<Val> args) -> wasm::Result<std::vector<Val>> {
                                        c.data_as<Host>().calls.push_back("block " + args[0].s);
                                        return std::vector<Val>{Val::some(Val::string("block:" + args[0].s))};
                                    }));
        // none gives 0 and some(n) gives n + 1, so the two can be told apart in the number:
        // some(7) gives 8, and some(0) gives 1 and not 0.
        EXPECT_TRUE(notes->func_new("mark", FuncType{{{"o", t::option(t::u32())}}, {{"", t::u32()}}},
                                    [](Caller&, std::vector<Val> args) -> wasm::Result<std::vector<Val>> {
                                        uint32_t v =
                                            args[0].disc ? static_cast<uint32_t>(args[0].items[0].u) + 1 : 0;
                                        return std::vector<Val>{Val::u32(v)};
                                    }));
        EXPECT_TRUE(
            notes->func_new("numbers", FuncType{{}, {{"", t::list(t::u32())}}},
                            [](Caller&, std::vector<Val>) -> wasm::Result<std::vector<Val>> {
                                return std::vector<Val>{Val::list({Val::u32(1), Val::u32(2), Val::u32(3)})};
                            }));
        auto conv = linker.instance("tovrin:plugin/conversation@0.1.0");
        EXPECT_TRUE(conv);
        // The representation is the entry's index in Host::table. Removing an entry that is not
        // there is passed on as an error, and then nothing is recorded as dropped.
        EXPECT_TRUE(
            conv->resource("own-block-stream", stream, [](Caller& c, uint32_t rep) -> wasm::Result<void> {
                auto& h = c.data_as<Host>();
                auto r = h.table.remove(Resource<Stream>{rep});
                if (!r) return std::unexpected(r.error());
                h.dropped.push_back(rep);
                return {};
            }));
        // The table keeps the Stream and the guest is given an own handle, which is lowered from
        // the index that push returned.
        EXPECT_TRUE(conv->func_new("[constructor]own-block-stream",
                                   FuncType{{{"thread", t::string()}}, {{"", t::own(stream)}}},
                                   [](Caller& c, std::vector<Val> args) -> wasm::Result<std::vector<Val>> {
                                       auto r = c.data_as<Host>().table.push(Stream{args[0].s, ""});
                                       if (!r) return std::unexpected(r.error());
                                       return std::vector<Val>{Val::own(r->rep)};
                                   }));
        // self has already been turned from a handle index into the representation when it gets
        // here, so args[0].u can be used for the table directly. The text is appended in place and
        // stays in the host's entry.
        EXPECT_TRUE(conv->func_new("[method]own-block-stream.append",
                                   FuncType{{{"self", t::borrow(stream)}, {"text", t::string()}}, {}},
                                   [](Caller& c, std::vector<Val> args) -> wasm::Result<std::vector<Val>> {
                                       auto s = c.data_as<Host>().table.get(
                                           Resource<Stream>{static_cast<uint32_t>(args[0].u)});
                                       if (!s) return std::unexpected(s.error());
                                       (*s)->text += args[1].s;
                                       return std::vector<Val>{};
                                   }));
        auto c = CompiledComponent::compile(engine, fixture(name));
        EXPECT_TRUE(c) << (c ? "" : chain(c.error()));
        if (!c) return;
        compiled = *c;
        auto p = linker.instantiate_pre(compiled->ast);
        EXPECT_TRUE(p) << (p ? "" : chain(p.error()));
        if (p) pre = std::move(*p);
    }

    // A fresh store and instance, as every plugin load gets.
    struct Run {
        wasm::Store store;
        Host host;
        std::optional<ComponentInstance> instance;
        // The store is declared first and is therefore destroyed last, after the instance that
        // runs in it.
        explicit Run(wasm::Engine& e) : store(e) {}
    };
    // Run lives on the heap so that the address of its host, kept in user_data, stays the same
    // when the pointer is returned. Fuel is set before instantiation because start-up code already
    // uses it.
    std::unique_ptr<Run> instantiate() {
        auto run = std::make_unique<Run>(engine);
        run->store.user_data = &run->host;
        EXPECT_TRUE(run->store.set_fuel(10'000'000));
        auto i = ComponentInstance::instantiate(run->store, *pre, compiled);
        EXPECT_TRUE(i) << (i ? "" : chain(i.error()));
        if (i) run->instance = std::move(*i);
        return run;
    }

    // The type given here is checked against the export's own, so a wrong signature fails at this
    // point and not in the call. run.instance and pre must both be set.
    ComponentFunc func(Run& run, const std::string& name, const FuncType& type) {
        auto at = pre->instance_export("tovrin:test/api@0.1.0", name);
        EXPECT_TRUE(at) << name;
        auto f = run.instance->typed_func(*pre, *at, type);
        EXPECT_TRUE(f) << name << ": " << (f ? "" : chain(f.error()));
        return *f;
    }
};

const FuncType kNoArgsU32{{}, {{"", t::u32()}}};

}  // namespace

TEST(ComponentInstance, CallsHostFunctionsThroughTheCanonicalAbi) {
    Fixture fx("calls");
    ASSERT_TRUE(fx.pre);
    auto run = fx.instantiate();
    ASSERT_TRUE(run->instance);
    auto echo = fx.func(*run, "echo-block", FuncType{{{"id", t::string()}}, {{"", t::option(t::string())}}});
    // Arguments are passed as a span, so the Val has to live until the call is over.
    Val arg = Val::string("b-1");
    auto r = echo.call(run->store, std::span(&arg, 1));
    ASSERT_TRUE(r) << chain(r.error());
    EXPECT_EQ(r->at(0), Val::some(Val::string("block:b-1")));
    EXPECT_EQ(run->host.calls, std::vector<std::string>{"block b-1"});
    // The counter is kept in the guest, so this must go to the same run as echo-block.
    auto posts = fx.func(*run, "post-count", kNoArgsU32).call(run->store, {});
    ASSERT_TRUE(posts);
    EXPECT_EQ(posts->at(0), Val::u32(1));  // post-return ran once

    auto good = fx.func(*run, "good-option", kNoArgsU32).call(run->store, {});
    ASSERT_TRUE(good) << chain(good.error());
    EXPECT_EQ(good->at(0), Val::u32(8));
    // Mode 0 is the ordinary allocator; the other modes are tried in the trap test. The host's
    // list has three elements, and the guest answers 3.
    Val normal = Val::u32(0);
    auto numbers = fx.func(*run, "numbers", FuncType{{{"mode", t::u32()}}, {{"", t::u32()}}})
                       .call(run->store, std::span(&normal, 1));
    ASSERT_TRUE(numbers) << chain(numbers.error());
    EXPECT_EQ(numbers->at(0), Val::u32(3));

    // A mistyped or missing export.
    auto at = fx.pre->instance_export("tovrin:test/api@0.1.0", "good-option");
    // The export exists and only the result type differs, so the error comes from the type check
    // and not from the lookup.
    auto mistyped = run->instance->typed_func(*fx.pre, *at, FuncType{{}, {{"", t::string()}}});
    ASSERT_FALSE(mistyped);
    EXPECT_EQ(mistyped.error().message, "failed to convert function to given type");
}

// The failures cover both sides of the border: values and pointers the guest passes, addresses its
// allocator returns, and a plain trap in its own code.
TEST(ComponentInstance, AbiFailuresTrapTheCallAndPoisonTheInstance) {
    Fixture fx("calls");
    ASSERT_TRUE(fx.pre);
    struct Case {
        const char* export_name;
        uint32_t mode;  // for "numbers": how the guest's allocation function misbehaves
        const char* message;
    } cases[] = {
        {"bad-option", 0, "invalid option discriminant"},
        {"misaligned-return-area", 0, "pointer not aligned"},
        {"return-area-out-of-bounds", 0, "pointer out of bounds"},
        {"string-out-of-bounds", 0, "string pointer/length out of bounds of memory"},
        {"numbers", 1, "realloc return: beyond end of memory"},
        {"numbers", 2, "realloc return: result not aligned"},
        {"boom", 0, "unreachable"},
    };
    for (const auto& c : cases) {
        // A new store and instance for each case, since the trap of the one before has poisoned
        // its instance.
        auto run = fx.instantiate();
        ASSERT_TRUE(run->instance);
        // Only this export takes a parameter, and the type has to match exactly, so both the type
        // and the argument list depend on the name.
        bool takes_mode = std::string(c.export_name) == "numbers";
        auto f = fx.func(*run, c.export_name,
                         takes_mode ? FuncType{{{"mode", t::u32()}}, {{"", t::u32()}}} : kNoArgsU32);
        Val mode = Val::u32(c.mode);
        auto r = f.call(run->store, takes_mode ? std::span(&mode, 1) : std::span<const Val>{});
        ASSERT_FALSE(r) << c.export_name;
        EXPECT_TRUE(r.error().is_trap()) << c.export_name;
        // Searched for in the whole chain, since the text may be in a cause and not in the outer
        // message.
        EXPECT_NE(chain(r.error()).find(c.message), std::string::npos)
            << c.export_name << ": " << chain(r.error());
        EXPECT_TRUE(run->instance->poisoned());
        // The export can still be looked up in a poisoned instance; it is the call that is
        // refused, with a message of its own, even though this export works in a fresh one.
        auto again = fx.func(*run, "good-option", kNoArgsU32).call(run->store, {});
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, kPoisoned);
    }
}

// The throwing function needs a linker of its own, but the component compiled by the fixture is
// used again, as it does not depend on what the imports are bound to.
TEST(ComponentInstance, AHostFaultAbandonsTheGuestCallAndIsRaisedToTheCaller) {
    Fixture fx("calls");
    ASSERT_TRUE(fx.pre);
    // A second linker whose `mark` has a bug that throws.
    Linker linker;
    auto notes = linker.instance("tovrin:plugin/notes@0.1.0");
    ASSERT_TRUE(notes);
    // Stands in for the imports that only need to exist so that linking succeeds; what it returns
    // is not looked at.
    auto none = [](Caller&, std::vector<Val>) -> wasm::Result<std::vector<Val>> {
        return std::vector<Val>{Val::none()};
    };
    ASSERT_TRUE(
        notes->func_new("block", FuncType{{{"id", t::string()}}, {{"", t::option(t::string())}}}, none));
    ASSERT_TRUE(notes->func_new("mark", FuncType{{{"o", t::option(t::u32())}}, {{"", t::u32()}}},
                                [](Caller&, std::vector<Val>) -> wasm::Result<std::vector<Val>> {
                                    // A C++ exception, unlike an error returned in a Result,
                                    // reports a bug in the host and not a failed call.
                                    throw std::logic_error("broken invariant");
                                }));
    ASSERT_TRUE(notes->func_new("numbers", FuncType{{}, {{"", t::list(t::u32())}}}, none));
    auto pre = linker.instantiate_pre(fx.compiled->ast);
    ASSERT_TRUE(pre);
    wasm::Store store(fx.engine);
    ASSERT_TRUE(store.set_fuel(1'000'000));
    auto inst = ComponentInstance::instantiate(store, *pre, fx.compiled);
    ASSERT_TRUE(inst) << chain(inst.error());
    auto at = pre->instance_export("tovrin:test/api@0.1.0", "good-option");
    auto f = inst->typed_func(*pre, *at, kNoArgsU32);
    ASSERT_TRUE(f);
    // The exception must come out with its own type and not as a trap. The guest was left in the
    // middle of its work, so the instance is poisoned all the same.
    EXPECT_THROW((void)f->call(store, {}), std::logic_error);
    EXPECT_TRUE(inst->poisoned());
}

TEST(ComponentInstance, AHostFunctionCannotReenterTheInstanceThatCalledIt) {
    Fixture fx("calls");
    ASSERT_TRUE(fx.pre);
    Linker linker;
    auto notes = linker.instance("tovrin:plugin/notes@0.1.0");
    ASSERT_TRUE(notes);
    auto none = [](Caller&, std::vector<Val>) -> wasm::Result<std::vector<Val>> {
        return std::vector<Val>{Val::none()};
    };
    // Declared before the host function that captures it by reference, and still alive when that
    // function runs inside the call.
    wasm::Store store(fx.engine);
    // The function to call exists only after instantiation, yet `mark` must be defined before
    // linking, so the lambda shares an empty slot that is filled once the export has been found.
    auto reenter = std::make_shared<std::optional<ComponentFunc>>();
    ASSERT_TRUE(
        notes->func_new("block", FuncType{{{"id", t::string()}}, {{"", t::option(t::string())}}}, none));
    ASSERT_TRUE(
        notes->func_new("mark", FuncType{{{"o", t::option(t::u32())}}, {{"", t::u32()}}},
                        [&store, reenter](Caller&, std::vector<Val>) -> wasm::Result<std::vector<Val>> {
                            // The inner call is refused because the outer one is still running.
                            // Its error is returned as the host function's own and so ends the
                            // outer call as well.
                            return (*reenter)->call(store, {});
                        }));
    ASSERT_TRUE(notes->func_new("numbers", FuncType{{}, {{"", t::list(t::u32())}}}, none));
    auto pre = linker.instantiate_pre(fx.compiled->ast);
    ASSERT_TRUE(pre);
    ASSERT_TRUE(store.set_fuel(1'000'000));
    auto inst = ComponentInstance::instantiate(store, *pre, fx.compiled);
    ASSERT_TRUE(inst) << chain(inst.error());
    auto at = pre->instance_export("tovrin:test/api@0.1.0", "good-option");
    auto f = inst->typed_func(*pre, *at, kNoArgsU32);
    ASSERT_TRUE(f);
    *reenter = *f;
    auto r = f->call(store, {});
    ASSERT_FALSE(r);
    // The refusal happens in the inner call, so the outer error may hold it as a cause.
    EXPECT_NE(chain(r.error()).find("cannot enter component instance: it is already running"),
              std::string::npos)
        << chain(r.error());
    EXPECT_TRUE(inst->poisoned());
}

TEST(ComponentInstance, ResourcesRunTheHostDestructorOnDrop) {
    Fixture fx("resource_drop");
    ASSERT_TRUE(fx.pre);
    auto run = fx.instantiate();
    ASSERT_TRUE(run->instance);
    auto make = fx.func(*run, "make", kNoArgsU32).call(run->store, {});
    ASSERT_TRUE(make) << chain(make.error());
    // Two numberings meet here: the guest sees an index into its handle table, which is not 0,
    // while the host's first table entry has representation 0.
    EXPECT_NE(make->at(0).u, 0u);  // a handle index in the guest's table
    ASSERT_EQ(run->host.table.size(), 1u);
    // The entry is looked up by the representation. Its text is not empty, so the guest has called
    // append on the borrowed handle as well as the constructor.
    auto stream = run->host.table.get(Resource<Stream>{0});
    ASSERT_TRUE(stream);
    EXPECT_EQ((*stream)->thread, "thread-1");
    EXPECT_EQ((*stream)->text, "thread");

    // Takes no argument: the guest uses the handle that make left in it, so this has to run in the
    // same instance and after make.
    auto drop = fx.func(*run, "drop", FuncType{});
    ASSERT_TRUE(drop.call(run->store, {}));
    // The destructor ran once, with representation 0 and not with the guest's index.
    EXPECT_EQ(run->host.dropped, std::vector<uint32_t>{0});
    EXPECT_EQ(run->host.table.size(), 0u);

    // The handle went away with the first drop, so the second finds none. The host's destructor is
    // not reached, which is why the error is the handle table's and not one from Host::table.
    auto twice = drop.call(run->store, {});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "resource not present");
}

TEST(ComponentInstance, ABorrowLentToTheGuestMustBeDroppedBeforeTheCallReturns) {
    Fixture fx("resource_drop");
    ASSERT_TRUE(fx.pre);
    // Built from the fixture's own resource; a fresh one with the same name would have another id.
    FuncType takes_borrow{{{"self", t::borrow(fx.stream)}}, {}};
    auto run = fx.instantiate();
    ASSERT_TRUE(run->instance);
    // The host creates the entry itself and stays its owner; the guest only gets a borrow for the
    // length of a call.
    auto rep = run->host.table.push(Stream{"t", ""});
    ASSERT_TRUE(rep);
    std::vector<Val> lent{Val::borrow(rep->rep)};
    // Dropping a borrow ends it and runs no destructor; the handle is gone with it.
    ASSERT_TRUE(fx.func(*run, "release", takes_borrow).call(run->store, lent));
    EXPECT_TRUE(run->host.dropped.empty());
    // Nothing may be left in the instance's table, neither the borrow nor a lend of it.
    EXPECT_EQ(run->instance->handles().size(), 0u);
    // The same representation can be lent again: the first borrow took nothing from the host, and
    // the instance is still usable.
    ASSERT_TRUE(fx.func(*run, "release", takes_borrow).call(run->store, lent));

    // The guest returns without dropping the handle, so the count of open borrows is not zero when
    // the call ends, and that is a trap.
    auto held = fx.func(*run, "hold", takes_borrow).call(run->store, lent);
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().is_trap());
    EXPECT_EQ(held.error().message, "borrow handles still remain at the end of the call");
    EXPECT_TRUE(run->instance->poisoned());
    // Even on this failure the resource stays the host's: a leftover borrow must not run the
    // destructor.
    EXPECT_TRUE(run->host.dropped.empty());
}

TEST(ComponentInstance, InstantiatesNestedComponents) {
    wasm::Engine engine;
    Linker linker;
    auto log = linker.instance("tovrin:plugin/log@0.1.0");
    ASSERT_TRUE(log);
    // Captured by reference in the host function, so it is declared outside it and read after the
    // call.
    std::vector<std::string> logged;
    ASSERT_TRUE(log->func_new("log", FuncType{{{"message", t::string()}}, {}},
                              [&logged](Caller&, std::vector<Val> args) -> wasm::Result<std::vector<Val>> {
                                  logged.push_back(args[0].s);
                                  return std::vector<Val>{};
                              }));
    auto err = linker.instance("wasi:cli/stderr@0.2.12");
    ASSERT_TRUE(err);
    ASSERT_TRUE(err->func_new("get-stderr", FuncType{{}, {{"", t::u32()}}},
                              [](Caller&, std::vector<Val>) -> wasm::Result<std::vector<Val>> {
                                  return std::vector<Val>{Val::u32(2)};
                              }));
    auto compiled = CompiledComponent::compile(engine, fixture("nested"));
    ASSERT_TRUE(compiled) << chain(compiled.error());
    auto pre = linker.instantiate_pre((*compiled)->ast);
    ASSERT_TRUE(pre) << chain(pre.error());
    wasm::Store store(engine);
    ASSERT_TRUE(store.set_fuel(100000));
    auto inst = ComponentInstance::instantiate(store, *pre, *compiled);
    ASSERT_TRUE(inst) << chain(inst.error());
    auto at = pre->instance_export("tovrin:test/api@0.1.0", "hello");
    ASSERT_TRUE(at);
    // The export belongs to the outer component, so one typed call goes through both levels and
    // the host function below them.
    auto hello = inst->typed_func(*pre, *at, kNoArgsU32);
    ASSERT_TRUE(hello) << chain(hello.error());
    auto r = hello->call(store, {});
    ASSERT_TRUE(r) << chain(r.error());
    EXPECT_EQ(r->at(0), Val::u32(42));
    // The nested component reached the host through the import its parent passed it.
    EXPECT_EQ(logged, std::vector<std::string>{"hi from inside"});
}

namespace {

// Instantiates a loaded "calls" fixture in a store of its own and calls one of its exports.
void expect_it_runs(Fixture& fx, const std::shared_ptr<const CompiledComponent>& loaded) {
    auto pre = fx.linker.instantiate_pre(loaded->ast);
    ASSERT_TRUE(pre);
    wasm::Store store(fx.engine);
    Host host;
    store.user_data = &host;
    ASSERT_TRUE(store.set_fuel(1'000'000));
    auto inst = ComponentInstance::instantiate(store, *pre, loaded);
    ASSERT_TRUE(inst) << chain(inst.error());
    auto at = pre->instance_export("tovrin:test/api@0.1.0", "good-option");
    auto r = inst->typed_func(*pre, *at, kNoArgsU32)->call(store, {});
    ASSERT_TRUE(r) << chain(r.error());
    EXPECT_EQ(r->at(0), Val::u32(8));
}

}  // namespace

TEST(CompiledComponent, SerialisedFormRoundTripsAndRefusesDamage) {
    Fixture fx("calls");
    ASSERT_TRUE(fx.compiled);
    // Without an argument the component binary is part of the output, so the bytes alone are
    // enough to load it.
    auto bytes = fx.compiled->serialize();

    auto loaded = CompiledComponent::deserialize(fx.engine, bytes);
    ASSERT_TRUE(loaded) << chain(loaded.error());
    EXPECT_EQ((*loaded)->modules.size(), fx.compiled->modules.size());
    expect_it_runs(fx, *loaded);

    auto damaged = bytes;
    // One flipped bit in the middle leaves the length and the beginning as they were, so the
    // damage has to be found by looking at the content.
    damaged[damaged.size() / 2] ^= 0x40;
    EXPECT_FALSE(CompiledComponent::deserialize(fx.engine, damaged));
    EXPECT_FALSE(CompiledComponent::deserialize(fx.engine, std::span(bytes).first(bytes.size() - 9)));
    // An ordinary component binary is readable input of the wrong kind, and it gets a message that
    // says so.
    EXPECT_EQ(CompiledComponent::deserialize(fx.engine, fixture("calls")).error().message,
              "not a serialised component");
    // The bytes are undamaged, but this engine has other settings than the one that compiled them.
    wasm::Engine other(wasm::Config{false, true});
    auto foreign = CompiledComponent::deserialize(other, bytes);
    ASSERT_FALSE(foreign);
}

TEST(CompiledComponent, SerialisedFormWithoutItsBinaryLoadsOnlyWithThatBinary) {
    Fixture fx("calls");
    ASSERT_TRUE(fx.compiled);
    // The vector is moved to the heap and shared, so the view in HeldBytes stays valid for as long
    // as a copy of its holder exists.
    auto held = [](std::vector<uint8_t> bytes) {
        auto h = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        return wasm::HeldBytes{*h, h};
    };
    auto kept = fx.compiled->serialize();
    auto without = held(fx.compiled->serialize(SerializedBinary::left_out));
    // Leaving the binary out must save about its whole size; 64 bytes are allowed for what has to
    // be stored in its place.
    EXPECT_LT(without.bytes.size() + fx.compiled->bytes.bytes.size(), kept.size() + 64);
    auto binary = held(fixture("calls"));

    for (auto integrity : {wasm::Integrity::check, wasm::Integrity::checked}) {
        // The loaded component runs in place in both buffers: it holds them for as long as it lives.
        int released = 0;
        // The new holder has a deleter that only counts. The deleter also owns the earlier holder,
        // so the bytes stay alive until it is gone, and released goes up once per buffer when its
        // last user lets go.
        auto watched = [&released](const wasm::HeldBytes& h) {
            auto owner = h.holder;
            auto count = [owner, &released](const void*) { ++released; };
            return wasm::HeldBytes{h.bytes, std::shared_ptr<const void>(h.bytes.data(), count)};
        };
        auto loaded = CompiledComponent::deserialize(fx.engine, watched(without), watched(binary), integrity);
        ASSERT_TRUE(loaded) << chain(loaded.error());
        EXPECT_EQ(released, 0);
        // Run before the counters are checked again, so a buffer released by linking or running
        // would show up too.
        expect_it_runs(fx, *loaded);
        // Serialised again, with the binary it was given, it is the form it came from.
        EXPECT_EQ((*loaded)->serialize(), kept);
        EXPECT_EQ(released, 0);
        // Putting an error in its place drops the last reference to the component; the store and
        // instance that used it ended with the helper.
        loaded = std::unexpected(wasm::Error{});
        EXPECT_EQ(released, 2) << "both buffers are let go with the component";
    }
    // Same length as the right binary with one bit changed, so neither size nor header needs to
    // give it away.
    auto changed = fixture("calls");
    changed[changed.size() / 2] ^= 0x01;
    auto other = fixture("nested");
    // A binary of another component is refused even with Integrity::checked, while the one with a
    // changed byte is tried with Integrity::check.
    struct Case {
        const char* what;
        wasm::HeldBytes binary;
        wasm::Integrity integrity;
        std::string message;
    } cases[] = {
        {"no binary",
         {},
         wasm::Integrity::checked,
         "serialised component was made without its component binary, and none was given"},
        {"another binary", held(other), wasm::Integrity::checked,
         "serialised component was made from another component binary"},
        {"a changed byte, checked", held(changed), wasm::Integrity::check,
         "serialised component was made from another component binary"},
    };
    for (const auto& c : cases) {
        auto refused = CompiledComponent::deserialize(fx.engine, without, c.binary, c.integrity);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().message, c.message) << c.what;
    }
    // Cut anywhere, the form is refused, never read past its end.
    for (size_t cut : {size_t{5}, size_t{17}, without.bytes.size() / 2, without.bytes.size() - 9}) {
        auto truncated =
            held({without.bytes.begin(), without.bytes.begin() + static_cast<std::ptrdiff_t>(cut)});
        EXPECT_FALSE(CompiledComponent::deserialize(fx.engine, truncated, binary, wasm::Integrity::checked))
            << cut;
    }
}

TEST(ComponentInstance, StartUpCodeRunsUnderTheStoresFuel) {
    Fixture fx("start_loop");
    ASSERT_TRUE(fx.pre);
    // Does not use the fixture's instantiate(), which expects success and gives far more fuel.
    // Here the component's start-up code has to run out of it.
    wasm::Store store(fx.engine);
    ASSERT_TRUE(store.set_fuel(10'000));
    auto inst = ComponentInstance::instantiate(store, *fx.pre, fx.compiled);
    ASSERT_FALSE(inst);
    // Instantiation must report the trap itself, with its code, so that a caller can tell a
    // runaway start from a component that cannot be linked.
    ASSERT_TRUE(inst.error().trap.has_value()) << chain(inst.error());
    EXPECT_EQ(*inst.error().trap, wasm::TrapCode::OutOfFuel);
}

TEST(ComponentInstance, ByteListsCrossPackedBothWays) {
    wasm::Engine engine;
    Linker linker;
    auto host = linker.instance("tovrin:test/bytes@0.1.0");
    ASSERT_TRUE(host);
    std::vector<Val> sunk;
    ASSERT_TRUE(host->func_new("sink", FuncType{{{"data", t::list(t::u8())}}, {}},
                               [&sunk](Caller&, std::vector<Val> args) -> wasm::Result<std::vector<Val>> {
                                   // Moved out of the arguments, so the value can be looked at
                                   // after the call has ended.
                                   sunk.push_back(std::move(args[0]));
                                   return std::vector<Val>{};
                               }));
    ASSERT_TRUE(host->func_new("source", FuncType{{}, {{"", t::list(t::u8())}}},
                               [](Caller&, std::vector<Val>) -> wasm::Result<std::vector<Val>> {
                                   return std::vector<Val>{Val::bytes({7, 8, 9})};
                               }));
    auto compiled = CompiledComponent::compile(engine, fixture("bytes"));
    ASSERT_TRUE(compiled) << chain(compiled.error());
    auto pre = linker.instantiate_pre((*compiled)->ast);
    ASSERT_TRUE(pre) << chain(pre.error());
    wasm::Store store(engine);
    ASSERT_TRUE(store.set_fuel(100000));
    auto inst = ComponentInstance::instantiate(store, *pre, *compiled);
    ASSERT_TRUE(inst) << chain(inst.error());
    // Returns the export ready to call; it captures inst and pre by reference, so it can be used
    // only while they live.
    auto func = [&](const char* name, const FuncType& type) {
        auto at = pre->instance_export("tovrin:test/api@0.1.0", name);
        EXPECT_TRUE(at) << name;
        auto f = inst->typed_func(*pre, *at, type);
        EXPECT_TRUE(f) << name;
        return *f;
    };
    auto push = func("push", FuncType{{{"at", t::u32()}}, {}});
    auto pull = func("pull", kNoArgsU32);
    auto echo = func("echo-words", FuncType{{{"words", t::list(t::u32())}}, {{"", t::list(t::u32())}}});

    // Guest to host: the bytes arrive as one packed block.
    ASSERT_TRUE(push.call(store, std::vector<Val>{Val::u32(0)}));
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_TRUE(sunk[0].is_packed());
    // The bytes include 0x00 and values from 0x80 up, which would be lost if they were handled as
    // text or as signed numbers.
    EXPECT_EQ(sunk[0].to_bytes(), (std::vector<uint8_t>{0x00, 0x01, 0xFE, 0xFF, 0x80}));

    // Host to guest: a packed result lands in memory the guest allocated.
    auto pulled = pull.call(store, {});
    ASSERT_TRUE(pulled) << chain(pulled.error());
    // The guest packs two facts into one number, 3 * 1000 + 9, so both the length and the content
    // are checked.
    EXPECT_EQ(pulled->at(0).u, 3009u);  // length 3, last byte 9

    // A list of numbers given element by element comes back packed, with the same content.
    Val words = Val::list({Val::u32(1), Val::u32(0xFFFFFFFF), Val::u32(0x01020304)});
    // 0x01020304 would change if the byte order were mixed up, and 0xFFFFFFFF if the value were
    // cut or given a sign.
    auto echoed = echo.call(store, std::vector<Val>{words});
    ASSERT_TRUE(echoed) << chain(echoed.error());
    EXPECT_TRUE(echoed->at(0).is_packed());
    EXPECT_EQ(echoed->at(0), words);
    // Sends the packed result in again, so this time the argument too is lowered from the packed
    // form.
    auto again = echo.call(store, std::vector<Val>{echoed->at(0)});
    ASSERT_TRUE(again) << chain(again.error());
    EXPECT_EQ(again->at(0), words);

    // Bytes running off the end of memory trap the call and poison the instance.
    auto off_end = push.call(store, std::vector<Val>{Val::u32(65535 - 100)});
    ASSERT_FALSE(off_end);
    EXPECT_EQ(off_end.error().message, "list pointer/length out of bounds of memory");
    // The arguments are lifted before the host function is entered, so it did not see the bad list
    // and the count is still that of the first push.
    EXPECT_EQ(sunk.size(), 1u);
    EXPECT_TRUE(inst->poisoned());
}
