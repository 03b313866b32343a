/*
 * Checks how plugin limits are read, how memory, time, fuel and cancellation decide why a guest
 * stopped, and how init and call requests are answered. The first tests work on a bare HostState.
 * The later ones share the Plugins fixture, whose scripted world runs lambdas in place of a wasm
 * guest: handle_init turns a message into a LoadedPlugin, and handle_call then works on that
 * plugin. A script has to be in world_.next before the init that uses it, and the fixture's cancel
 * flag is the one the host states look at.
 */
#include "main/plugin.h"

#include <gtest/gtest.h>

#include "scripted_runtime.h"
#include "test_support.h"

namespace runner {
namespace {
using namespace std::chrono_literals;
using test::trap;

Json parse(std::string_view text) {
    return *platform::json::parse(text);
}

// Each limit falls back to its default by itself. A value counts when it is an unsigned JSON
// integer, so -1, 5.0, 5e0, "1" and null leave the default, while a valid neighbour in the same
// object still applies. Zero is a limit of its own and not a request for the default.
TEST(Limits, ParseLimits) {
    struct Case {
        const char* json;  // nullptr: no limits member
        std::uint64_t fuel, init_fuel, memory;
        std::chrono::nanoseconds time;
    } cases[] = {
        {nullptr, 2'000'000'000, 2'000'000'000, 67'108'864, 10s},
        {"[1]", 2'000'000'000, 2'000'000'000, 67'108'864, 10s},
        {R"({"fuel":-1,"timeMs":500})", 2'000'000'000, 2'000'000'000, 67'108'864, 500ms},
        {R"({"timeMs":1234})", 2'000'000'000, 2'000'000'000, 67'108'864, 1s + 234'000'000ns},
        {R"({"fuel":5.0,"initFuel":5e0,"memoryBytes":"1","timeMs":null})", 2'000'000'000, 2'000'000'000,
         67'108'864, 10s},
        {R"({"fuel":7,"initFuel":0,"memoryBytes":0,"timeMs":0})", 7, 0, 0, 0s},
        {R"({"fuel":18446744073709551615})", UINT64_MAX, 2'000'000'000, 67'108'864, 10s},
    };
    for (const Case& c : cases) {
        Json value = c.json ? parse(c.json) : Json();
        PluginLimits l = parse_limits(c.json ? &value : nullptr);
        EXPECT_EQ(l.fuel, c.fuel) << (c.json ? c.json : "none");
        EXPECT_EQ(l.init_fuel, c.init_fuel);
        EXPECT_EQ(l.memory_bytes, c.memory);
        EXPECT_EQ(l.time, c.time);
    }
    // A time too large for the clock is held, not wrapped.
    Json huge = parse(R"({"timeMs":18446744073709551615})");
    // A signed 64-bit count of nanoseconds reaches about 292 years, far less than UINT64_MAX
    // milliseconds, so a wrapped value would show here as a small or negative time.
    EXPECT_GT(parse_limits(&huge).time, std::chrono::hours(24 * 365 * 200));
    EXPECT_EQ(add_saturating(Clock::now(), parse_limits(&huge).time), Clock::time_point::max());
}

// The second argument is the size asked for, and the limit is inclusive: exactly 1 MiB is granted
// and leaves memory_asked empty.
TEST(Limits, MemoryAndTableGrowth) {
    HostState s;
    s.limits.memory_bytes = 1 << 20;
    EXPECT_TRUE(s.memory_growing(0, 1 << 20, std::nullopt));
    EXPECT_FALSE(s.memory_asked);
    // The message rounds down, so 3 MiB and 5 bytes reads as 3 MiB, while memory_asked keeps the
    // exact 3'145'733 bytes.
    auto refused = s.memory_growing(1 << 20, (3 << 20) + 5, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the plugin asked for 3 MiB of memory; its limit is 1 MiB");
    EXPECT_EQ(s.memory_asked, (3u << 20) + 5);
    EXPECT_TRUE(s.table_growing(0, 100'000, std::nullopt));
    EXPECT_FALSE(s.table_growing(0, 100'001, std::nullopt));
}

TEST(Budget, EpochCheck) {
    HostState s;
    s.cancel = std::make_shared<std::atomic<bool>>(false);
    auto now = Clock::now();
    s.deadline = now;
    EXPECT_EQ(check_epoch_deadline(s, now), EpochDecision::Continue);  // strictly later only
    EXPECT_EQ(s.stop_cause, StopCause::None);
    EXPECT_EQ(check_epoch_deadline(s, now + 1ns), EpochDecision::Interrupt);
    EXPECT_EQ(s.stop_cause, StopCause::Deadline);
    s.cancel->store(true);
    // Here now equals the deadline, which alone lets the guest go on, so the interrupt comes from
    // the cancel flag, and its cause overwrites the Deadline recorded before.
    EXPECT_EQ(check_epoch_deadline(s, now), EpochDecision::Interrupt);
    EXPECT_EQ(s.stop_cause, StopCause::Cancelled);
    EXPECT_TRUE(s.cancel->load());  // left set
}

// A refused memory request wins over a recorded cancel and a fuel trap, as the first case shows.
// Without one, stop_cause tells a cancel from a passed deadline, which the Interrupt trap code
// alone can't do. With no cause either, a fuel trap is named, and anything else shows the error's
// own text with its chain of causes.
TEST(Budget, StopReasonPrecedence) {
    struct Case {
        std::optional<std::uint64_t> memory_asked;
        StopCause cause;
        std::optional<TrapCode> trap;
        std::string kind, message;
    } cases[] = {
        {5u << 20, StopCause::Cancelled, TrapCode::OutOfFuel, "memory",
         "stopped: it asked for 5 MiB of memory; its limit is 0 MiB"},
        {std::nullopt, StopCause::Cancelled, TrapCode::Interrupt, "cancelled",
         "stopped: cancelled by the host"},
        {std::nullopt, StopCause::Deadline, TrapCode::Interrupt, "deadline",
         "stopped: it ran longer than 1234 ms"},
        {std::nullopt, StopCause::None, TrapCode::OutOfFuel, "fuel",
         "stopped: it used up its fuel (a loop that doesn't end?)"},
        {std::nullopt, StopCause::None, TrapCode::Other, "trap",
         "boom\n\nCaused by:\n    wasm trap: unreachable\n"},
        {std::nullopt, StopCause::None, std::nullopt, "trap",
         "boom\n\nCaused by:\n    wasm trap: unreachable\n"},
    };
    for (const Case& c : cases) {
        HostState s;
        s.limits.memory_bytes = 1000;
        // Both numbers in the messages are cut, not rounded: 1234.999999 ms reads as 1234 ms, and
        // the limit of 1000 bytes as 0 MiB.
        s.limits.time = 1s + 234'999'999ns;
        s.memory_asked = c.memory_asked;
        s.stop_cause = c.cause;
        GuestFailure f{platform::Error("boom", {"wasm trap: unreachable"}), c.trap};
        EXPECT_EQ(stop_reason(s, f), error_object(c.kind, c.message)) << c.kind;
    }
}

// GoogleTest builds a new fixture for each test, so a script, load log or pending cancel set in
// one test does not reach another.
class Plugins : public ::testing::Test {
  protected:
    void SetUp() override {
        out_ = test::scratch_fd();
        parent_ = ParentLink{std::make_shared<FrameWriter>(out_), std::make_shared<PendingReplies>(),
                             std::make_shared<std::atomic<std::uint64_t>>(1)};
        cancel_ = std::make_shared<std::atomic<bool>>(false);
    }
    void TearDown() override { ::close(out_); }

    std::expected<InitSuccess, Json> init(const Json& message) {
        return handle_init(message, kRuntime, load_log_, world_, parent_, cancel_);
    }
    // Loads the script through a real init, so the plugin's limits come from the parsed text.
    // EXPECT_TRUE does not end the function on failure and the result is used right after it, so
    // the script's init has to succeed.
    LoadedPlugin loaded(std::shared_ptr<test::Scripted> script, std::string limits = "{}") {
        world_.next = std::move(script);
        auto r = init(Json{{"type", "init"}, {"source", "x"}, {"limits", parse(limits)}});
        EXPECT_TRUE(r);
        return std::move(r->loaded);
    }

    const std::string kRuntime = std::string(64, 'c');
    test::ScriptedWorld world_;
    std::optional<LoadLog> load_log_;
    ParentLink parent_;
    CancelFlag cancel_;
    int out_ = -1;
};

// The checks run in order: source, hash, revocation list. A wrong hash is therefore reported even
// when the source is also revoked. Hashes are compared as exact text, so the right hash in upper
// case is refused, and list entries that are not text, such as 1 and null, are passed over.
TEST_F(Plugins, InitRefusals) {
    std::string hash = sha256_hex(std::string_view("src"));
    std::string upper = hash;
    // The cast is needed because toupper is undefined for negative char values other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        Json message;
        std::string error;
    } cases[] = {
        {Json{{"type", "init"}}, "init needs the plugin's source"},
        {Json{{"source", 5}, {"sha256", "x"}}, "init needs the plugin's source"},
        {Json{{"source", "src"}, {"sha256", upper}},
         "the source's hash is " + hash + ", not the " + upper + " it was approved as"},
        {Json{{"source", "src"}, {"sha256", "0"}, {"revoked", {hash}}},
         "the source's hash is " + hash + ", not the 0 it was approved as"},
        {Json{{"source", "src"}, {"sha256", hash}, {"revoked", {1, nullptr, hash}}},
         "plugin source " + hash + " is on the revocation list"},
    };
    for (const Case& c : cases) {
        auto r = init(c.message);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), refused_error(c.error));
    }
    EXPECT_EQ(world_.last_state, nullptr);  // nothing was instantiated
    // Checks that do not apply: sha256 not text, revoked not an array.
    auto ok = init(Json{{"source", "src"}, {"sha256", 5}, {"revoked", hash}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->ok,
              (Json{{"runtime", kRuntime}, {"plugin", hash}, {"logEntry", nullptr}, {"publicKey", nullptr}}));
}

// The script captures what the guest sees during its init, because loading is true just for that
// time and false again once the plugin is returned.
TEST_F(Plugins, InitBuildsTheHostState) {
    bool loading_during_init = false;
    std::string got_source, got_filename;
    world_.next->init = [&](HostState& s, std::string_view src, std::string_view file) -> GuestCall<void> {
        loading_during_init = s.loading;
        got_source = src;
        got_filename = file;
        return std::expected<void, std::string>{};
    };
    // Taken before init as the lower bound for the deadline; the upper bound is read afterwards,
    // so the check needs no fixed clock.
    auto before = Clock::now();
    auto r = init(parse(R"({"source":"s","plugin":"p","grant":{"interfaces":["notes",3,"store","notes"]},
                          "limits":{"initFuel":77,"timeMs":500}})"));
    ASSERT_TRUE(r);
    HostState& s = r->loaded.plugin->host_state();
    EXPECT_TRUE(loading_during_init);
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(got_source, "s");
    EXPECT_EQ(got_filename, "plugin.js");
    // The 3 is dropped for not being text, and the repeated "notes" collapses because the grant is
    // a set.
    EXPECT_EQ(s.grant, (GrantSet{"notes", "store"}));
    EXPECT_EQ(world_.last_init_fuel, 77u);
    EXPECT_GE(s.deadline, before + 500ms);
    EXPECT_LE(s.deadline, Clock::now() + 500ms);
    EXPECT_EQ(s.stop_cause, StopCause::None);

    // A grant that is not there, or not an array, is empty.
    for (const char* m : {R"({"source":"s"})", R"({"source":"s","grant":{"interfaces":"notes"}})",
                          R"({"source":"s","grant":["notes"]})"}) {
        auto e = init(parse(m));
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->loaded.plugin->host_state().grant.empty()) << m;
    }
}

// An error that the guest returns has the kind "guest", while a trap or a failed instantiation is
// named by the same rules as in stop_reason.
TEST_F(Plugins, InitFailures) {
    world_.next->init = [](HostState&, std::string_view, std::string_view) -> GuestCall<void> {
        return std::expected<void, std::string>(std::unexpected("bad plugin"));
    };
    EXPECT_EQ(init(parse(R"({"source":"s"})")).error(), error_object("guest", "bad plugin"));

    // The guest asks for 2 MiB against a limit one byte under 1 MiB. The trap code is just Other,
    // so the kind "memory" comes from the request recorded in the HostState.
    world_.next->init = [](HostState& s, std::string_view, std::string_view) -> GuestCall<void> {
        EXPECT_FALSE(s.memory_growing(0, 2 << 20, std::nullopt));
        return std::unexpected(trap("memory refused", TrapCode::Other));
    };
    EXPECT_EQ(init(parse(R"({"source":"s","limits":{"memoryBytes":1048575}})")).error(),
              error_object("memory", "stopped: it asked for 2 MiB of memory; its limit is 0 MiB"));

    // A cancel that arrived while nothing ran stops the next init.
    cancel_->store(true);
    // Init has to leave the flag set until the guest runs, unlike handle_call, which clears it
    // before it starts.
    world_.next->init = [](HostState& s, std::string_view, std::string_view) -> GuestCall<void> {
        EXPECT_EQ(check_epoch_deadline(s), EpochDecision::Interrupt);
        return std::unexpected(trap("interrupted", TrapCode::Interrupt));
    };
    EXPECT_EQ(init(parse(R"({"source":"s"})")).error(),
              error_object("cancelled", "stopped: cancelled by the host"));
    cancel_->store(false);

    // Instantiation fails before there is a plugin to ask, yet the HostState still gives the
    // reason: a refused request for 65536 bytes, which rounds down to 0 MiB.
    world_.fail_instantiate = [](HostState& s) -> std::optional<GuestFailure> {
        (void)s.memory_growing(0, 65536, std::nullopt);
        return trap("instantiation failed", TrapCode::Other);
    };
    EXPECT_EQ(init(parse(R"({"source":"s","limits":{"memoryBytes":0}})")).error(),
              error_object("memory", "stopped: it asked for 0 MiB of memory; its limit is 0 MiB"));
    world_.fail_instantiate = [](HostState&) -> std::optional<GuestFailure> {
        return trap("all fuel consumed", TrapCode::OutOfFuel);
    };
    EXPECT_EQ(init(parse(R"({"source":"s","limits":{"initFuel":0}})")).error()["kind"], "fuel");
}

// The entry is written after the checks have passed and before the guest's init runs. A refused
// load thus leaves no log file, while a plugin whose init fails is still on record.
TEST_F(Plugins, InitWithLoadLog) {
    test::TempDir dir;
    // The key file does not exist yet, so load_log_key has to make one for this dereference to
    // have a value.
    load_log_ = *load_log_key(dir.path / "load.log", dir.path / "key");
    auto refused = init(parse(R"({"source":"s","sha256":"nope"})"));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "load.log"));

    world_.next->init = [](HostState&, std::string_view, std::string_view) -> GuestCall<void> {
        return std::expected<void, std::string>(std::unexpected("throws"));
    };
    EXPECT_EQ(init(parse(R"({"source":"s","plugin":"p1"})")).error()["kind"], "guest");
    auto ok = init(parse(R"({"source":"s","plugin":"p1","sigstore":"bundle"})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->ok["logEntry"]["seq"], 2);  // the failed start still left its entry
    EXPECT_EQ(ok->ok["logEntry"]["sigstore"], "bundle");
    EXPECT_EQ(ok->ok["logEntry"]["id"], "p1");
    EXPECT_EQ(ok->ok["publicKey"], ok->ok["logEntry"]["key"]);
    EXPECT_EQ(ok->ok["logEntry"]["plugin"], "sha256:" + sha256_hex(std::string_view("s")));

    // A log that cannot be opened refuses the load with the system's text.
    load_log_->path = "/proc/no-such-runner-folder/load.log";
    // No folder can be made under /proc, even by root, so opening the log fails there whatever the
    // user's rights.
    auto broken = init(parse(R"({"source":"s"})"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error()["kind"], "refused");
}

// One script serves the whole test. Its lambdas read manifest_text and load_result by reference,
// so changing those variables changes the next answer, and seen collects the arguments of keys and
// load in call order.
TEST_F(Plugins, CallAnswers) {
    auto script = std::make_shared<test::Scripted>();
    std::vector<std::string> seen;
    bool loading_in_manifest = false;
    std::string manifest_text = R"( {"x":1} )";
    script->manifest = [&](HostState& s) -> GuestCall<std::string> {
        loading_in_manifest = s.loading;
        return std::expected<std::string, std::string>(manifest_text);
    };
    script->keys = [&](HostState&, std::string_view c) -> GuestCall<std::vector<std::string>> {
        seen.emplace_back(c);
        return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{"a", "b"});
    };
    std::optional<std::string> load_result;
    script->load = [&](HostState&, std::string_view c,
                       std::string_view k) -> GuestCall<std::optional<std::string>> {
        seen.push_back(std::string(c) + "/" + std::string(k));
        return std::expected<std::optional<std::string>, std::string>(load_result);
    };
    std::vector<RunItem> ran;
    script->run = [&](HostState&, std::string_view, const std::vector<RunItem>& items) -> GuestCall<void> {
        ran = items;
        return std::expected<void, std::string>{};
    };
    LoadedPlugin p = loaded(script, R"({"fuel":1234})");

    EXPECT_EQ(handle_call(p, "manifest", nullptr).value(), (Json{{"x", 1}}));
    EXPECT_TRUE(loading_in_manifest);
    EXPECT_FALSE(p.plugin->host_state().loading);
    // Manifest text that is not JSON gives a null answer instead of an error, and the plugin stays
    // usable for the calls below.
    manifest_text = "not json";
    EXPECT_TRUE(handle_call(p, "manifest", nullptr).value().is_null());
    // This text is well formed, but 128 nested arrays are deeper than the parser accepts, so it
    // answers null too.
    manifest_text = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(handle_call(p, "manifest", nullptr).value().is_null());

    EXPECT_EQ(handle_call(p, "keys", nullptr).value(), Json::array({"a", "b"}));
    // A computation that is not text counts as the empty string, just like absent parameters, so
    // the first two entries of seen are both empty.
    EXPECT_EQ(handle_call(p, "keys", Json{{"computation", 3}}).value(), Json::array({"a", "b"}));
    EXPECT_EQ(handle_call(p, "keys", Json{{"computation", "c1"}}).value(), Json::array({"a", "b"}));
    EXPECT_TRUE(handle_call(p, "load", Json{{"computation", "c"}, {"key", "k"}}).value().is_null());
    // A guest that returns nothing, as in the call above, and one that returns the text "null"
    // give the host the same answer.
    load_result = "null";
    EXPECT_TRUE(handle_call(p, "load", nullptr).value().is_null());
    load_result = "[1, 2]";
    EXPECT_EQ(handle_call(p, "load", nullptr).value(), Json::array({1, 2}));
    EXPECT_EQ(seen, (std::vector<std::string>{"", "", "c1", "c/k", "/", "/"}));

    EXPECT_TRUE(handle_call(p, "run", Json{{"items", "nope"}}).value().is_null());
    EXPECT_TRUE(ran.empty());
    handle_call(p, "run", parse(R"({"items":[{"key":"k","input":{"b":2,"a":1}}]})"));
    // The input reaches the guest as compact JSON text with sorted keys, so {"b":2,"a":1} arrives
    // as {"a":1,"b":2}.
    EXPECT_EQ(ran, (std::vector<RunItem>{{"k", R"({"a":1,"b":2})"}}));
    EXPECT_EQ(script->fuel, 1234u);
    EXPECT_EQ(script->epoch_deadline, 1u);
}

// The budget is armed before the call's name is looked at, which is why a refused name still
// clears the cancel flag. Names match exactly, so "Manifest" is not "manifest", and a refusal
// neither enters the guest nor marks the plugin as stopped.
TEST_F(Plugins, UnknownCallsAreRefusedButArmTheBudget) {
    auto script = std::make_shared<test::Scripted>();
    LoadedPlugin p = loaded(script);
    int calls = script->calls;
    cancel_->store(true);
    EXPECT_EQ(handle_call(p, "Manifest", nullptr).error(), refused_error("no such call: Manifest"));
    EXPECT_FALSE(cancel_->load());  // the pending cancel was forgotten all the same
    EXPECT_EQ(handle_call(p, "", nullptr).error(), refused_error("no such call: "));
    EXPECT_EQ(script->calls, calls);
    EXPECT_FALSE(p.stop_record);
}

// An error returned by the guest leaves the plugin usable. A trap fills stop_record, and later
// calls, whichever function they name, are answered "dead" with the text of that first stop.
TEST_F(Plugins, GuestErrorsKeepThePluginTrapsStopIt) {
    auto script = std::make_shared<test::Scripted>();
    int run_calls = 0;
    script->run = [&](HostState& s, std::string_view c, const std::vector<RunItem>&) -> GuestCall<void> {
        ++run_calls;
        if (c == "soft") return std::expected<void, std::string>(std::unexpected("no such computation"));
        // Moving the deadline into the past gives the interrupt at once, without waiting out the
        // limit of 1000 ms.
        if (c == "loop") {
            // The plugin loops past its deadline: the epoch check interrupts it.
            s.deadline = Clock::now() - 1ms;
            EXPECT_EQ(check_epoch_deadline(s), EpochDecision::Interrupt);
            return std::unexpected(trap("wasm trap: interrupt", TrapCode::Interrupt));
        }
        return std::unexpected(trap("all fuel consumed", TrapCode::OutOfFuel));
    };
    LoadedPlugin p = loaded(script, R"({"timeMs":1000})");
    EXPECT_EQ(handle_call(p, "run", Json{{"computation", "soft"}}).error(),
              error_object("guest", "no such computation"));
    EXPECT_FALSE(p.stop_record);
    EXPECT_EQ(handle_call(p, "run", Json{{"computation", "loop"}}).error(),
              error_object("deadline", "stopped: it ran longer than 1000 ms"));
    ASSERT_TRUE(p.stop_record);
    EXPECT_EQ(handle_call(p, "run", Json{{"computation", "fuel"}}).error(),
              error_object("dead", "the plugin was stopped earlier: stopped: it ran longer than 1000 ms"));
    EXPECT_EQ(run_calls, 2);  // the dead call ran nothing

    auto fuel_script = std::make_shared<test::Scripted>();
    fuel_script->keys = [](HostState&, std::string_view) -> GuestCall<std::vector<std::string>> {
        return std::unexpected(trap("all fuel consumed", TrapCode::OutOfFuel));
    };
    LoadedPlugin q = loaded(fuel_script);
    EXPECT_EQ(handle_call(q, "keys", nullptr).error()["kind"], "fuel");
    EXPECT_EQ(handle_call(q, "manifest", nullptr).error(),
              error_object(
                  "dead",
                  "the plugin was stopped earlier: stopped: it used up its fuel (a loop that doesn't end?)"));
}

// The fuel is what the caller passes, 99, while the time comes from the plugin's own limits.
TEST_F(Plugins, ArmResetsTheBudget) {
    auto script = std::make_shared<test::Scripted>();
    LoadedPlugin p = loaded(script, R"({"timeMs":2000})");
    HostState& s = p.plugin->host_state();
    s.stop_cause = StopCause::Deadline;
    // stop_reason puts this value before a cancel or a fuel trap, and arming keeps it, so it
    // carries over from one call to the next.
    s.memory_asked = 5;
    cancel_->store(true);
    auto before = Clock::now();
    arm_call_budget(p, 99);
    EXPECT_EQ(s.stop_cause, StopCause::None);
    EXPECT_FALSE(cancel_->load());
    EXPECT_EQ(script->fuel, 99u);
    EXPECT_GE(s.deadline, before + 2s);
    EXPECT_EQ(s.memory_asked, 5u);  // not touched
}

}  // namespace
}  // namespace runner
