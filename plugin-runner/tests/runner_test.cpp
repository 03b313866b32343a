/*
 * Checks the runner around the plugin handlers: message loop, epoch ticker, command line,
 * compiled-component cache, start-up and the lookup of the world's exports. Small engines that
 * work on plain text or just count replace the wasm engine, so a test can count compiles or ticks
 * and compare exact output. The loop tests queue all their messages, close the queue and then read
 * the answers from a scratch descriptor. The start-up tests give serve_parent arguments and framed
 * input and look at its status, output and diagnostics. The cache tests place files tagged with a
 * known key and see whether the engine loads them or compiles again.
 */
#include "main/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "scripted_runtime.h"
#include "test_support.h"

namespace runner {
namespace {
namespace fs = std::filesystem;
using test::frame_bytes;

// ---- The message loop ----

struct LoopRun {
    std::vector<std::string> answers;
};

// `keep`, when given, stands in for writing the cache file again; it gets the fd the answers are written to.
LoopRun run_loop(const std::vector<std::string>& bodies, test::ScriptedWorld& world,
                 std::function<void(int)> keep = nullptr) {
    int out = test::scratch_fd();
    auto [sender, receiver] = make_message_queue();
    // All messages are queued before the loop starts, so the test needs no second thread to feed
    // it.
    for (const auto& b : bodies) sender.send(*platform::json::parse(b));
    { QueueSender closed = std::move(sender); }
    // The sender was moved into a scope that has ended, which closes the queue. Without that, a
    // run with no exit message would leave serve_messages waiting for more. The caller's world is
    // moved into the state and must not be used afterwards.
    RunnerState state{std::nullopt,
                      nullptr,
                      std::string(64, 'd'),
                      std::make_unique<test::ScriptedWorld>(std::move(world)),
                      ParentLink{std::make_shared<FrameWriter>(out), std::make_shared<PendingReplies>(),
                                 std::make_shared<std::atomic<std::uint64_t>>(1)},
                      std::make_shared<std::atomic<bool>>(false),
                      std::move(receiver),
                      std::nullopt,
                      nullptr,
                      nullptr,
                      nullptr};
    // The hook gets the output descriptor, so it can read which answers have been written by the
    // time it is called.
    if (keep) state.keep_machine_code = [&] { keep(out); };
    serve_messages(state);
    LoopRun run;
    run.answers = test::frame_bodies(test::read_all_fd(out));
    ::close(out);
    return run;
}

// Ten of the twelve messages are answered: exit gets no answer, and it ends the loop before the
// call with id 8. Input that is not an object, or whose type is not text, is reported as None. An
// id is echoed as it came, be it a number, a string or an object.
TEST(MessageLoop, Answers) {
    test::ScriptedWorld world;
    LoopRun run = run_loop(
        {
            R"({"type":"call","id":7,"fn":"manifest"})",
            R"([1,2])",
            R"(12)",
            R"("init")",
            R"({"type":5})",
            R"({"type":"ping","id":"a"})",
            R"({"type":"Init","id":{"x":[1]}})",
            R"({"type":"q\"\\\n\u0001","id":null})",
            // the second block of control characters is escaped too; a no-break space, © and U+2005 (whose
            // last byte is 0x85) are not
            R"({"type":"a\u0085b\u0080\u009f\u007f\u00a0\u00a9\u2005","id":2})",
            R"({"type":"cancel","id":1})",
            R"({"type":"exit"})",
            R"({"type":"call","id":8})",
        },
        world);
    std::vector<std::string> expected = {
        R"J({"error":{"kind":"refused","message":"no plugin loaded (send init first)"},"id":7,"type":"done"})J",
        R"({"error":{"kind":"refused","message":"unknown message None"},"id":null,"type":"done"})",
        R"({"error":{"kind":"refused","message":"unknown message None"},"id":null,"type":"done"})",
        R"({"error":{"kind":"refused","message":"unknown message None"},"id":null,"type":"done"})",
        R"({"error":{"kind":"refused","message":"unknown message None"},"id":null,"type":"done"})",
        R"J({"error":{"kind":"refused","message":"unknown message Some(\"ping\")"},"id":"a","type":"done"})J",
        R"J({"error":{"kind":"refused","message":"unknown message Some(\"Init\")"},"id":{"x":[1]},"type":"done"})J",
        R"J({"error":{"kind":"refused","message":"unknown message Some(\"q\\\"\\\\\\n\\u{1}\")"},"id":null,"type":"done"})J",
        R"J({"error":{"kind":"refused","message":"unknown message Some(\"a\\u{85}b\\u{80}\\u{9f}\\u{7f})J"
        "\u00a0\u00a9\u2005"
        R"J(\")"},"id":2,"type":"done"})J",
        // a cancel that reached the loop is not one the reader handled: answered like any unknown type
        R"J({"error":{"kind":"refused","message":"unknown message Some(\"cancel\")"},"id":1,"type":"done"})J",
    };
    EXPECT_EQ(run.answers, expected);
}

// The second init gives the hash of "one" for the source "two", so it is refused. The call after
// it must still reach the first plugin's script: a plugin with a default script would answer an
// empty list and not "first".
TEST(MessageLoop, FailedInitKeepsTheEarlierPlugin) {
    test::ScriptedWorld world;
    world.next->keys = [](HostState&, std::string_view) -> GuestCall<std::vector<std::string>> {
        return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{"first"});
    };
    std::string h = sha256_hex(std::string_view("one"));
    LoopRun run = run_loop(
        {
            R"({"type":"init","id":1,"source":"one"})",
            R"({"type":"init","id":2,"source":"two","sha256":")" + h + R"("})",
            R"({"type":"call","id":3,"fn":"keys"})",
        },
        world);
    ASSERT_EQ(run.answers.size(), 3u);
    // The whole text is compared, which relies on the answer's keys being written in sorted order.
    EXPECT_EQ(run.answers[0], R"({"id":1,"ok":{"logEntry":null,"plugin":")" + h +
                                  R"(","publicKey":null,"runtime":")" + std::string(64, 'd') +
                                  R"("},"type":"done"})");
    EXPECT_EQ(platform::json::parse(run.answers[1]).value()["error"]["kind"], "refused");
    EXPECT_EQ(run.answers[2], R"({"id":3,"ok":["first"],"type":"done"})");
}

// The script in world.next goes to the first plugin, and the second one gets a default script
// whose keys are an empty list. An init therefore ends the "dead" state by replacing the plugin,
// not by reviving it.
TEST(MessageLoop, SecondInitReplacesTheFirst) {
    test::ScriptedWorld world;
    world.next->keys = [](HostState&, std::string_view) -> GuestCall<std::vector<std::string>> {
        return std::unexpected(test::trap("all fuel consumed", TrapCode::OutOfFuel));
    };
    LoopRun run = run_loop(
        {
            R"({"type":"init","id":1,"source":"one"})",
            R"({"type":"call","id":2,"fn":"keys"})",
            R"({"type":"call","id":3,"fn":"keys"})",
            R"({"type":"init","id":4,"source":"two"})",
            R"({"type":"call","id":5,"fn":"keys"})",
        },
        world);
    ASSERT_EQ(run.answers.size(), 5u);
    EXPECT_EQ(platform::json::parse(run.answers[1]).value()["error"]["kind"], "fuel");
    EXPECT_EQ(platform::json::parse(run.answers[2]).value()["error"]["kind"], "dead");
    EXPECT_EQ(run.answers[4], R"({"id":5,"ok":[],"type":"done"})");
}

// Machine code is kept after the first init that succeeds, once it is answered, and when the loop ends: not
// after a failed init or a later one.
TEST(MessageLoop, KeepsMachineCodeAfterTheFirstLoadedPluginAndAtTheEnd) {
    test::ScriptedWorld world;
    std::vector<std::size_t> answered_when_kept;
    std::string wrong = sha256_hex(std::string_view("other"));
    run_loop(
        {
            R"({"type":"call","id":1,"fn":"keys"})",
            R"({"type":"init","id":2,"source":"one","sha256":")" + wrong + R"("})",
            R"({"type":"init","id":3,"source":"one"})",
            R"({"type":"call","id":4,"fn":"keys"})",
            R"({"type":"init","id":5,"source":"two"})",
        },
        world, [&](int out) { answered_when_kept.push_back(test::frame_bodies(test::read_all_fd(out)).size()); });
    // The 3 stands for the call, the refused init and the first good init, all answered by then.
    // The 5 is the end of the loop; had the second good init kept the code as well, there would be
    // another 5.
    EXPECT_EQ(answered_when_kept, (std::vector<std::size_t>{3, 5}));
}

// ---- Command line ----

// ---- The epoch ticker ----

class CountingEngine : public ComponentEngine {
  public:
    // Atomic because the ticker's thread increments it while the test's thread reads it.
    std::atomic<int> ticks{0};
    // Counting ticks needs no compiling, loading or linking, so these methods fail at once if one
    // of them is called.
    platform::Result<std::unique_ptr<CompiledComponent>> compile(std::span<const std::uint8_t>) override {
        return platform::fail("not a compiler");
    }
    platform::Result<std::vector<std::uint8_t>> serialize(const CompiledComponent&) override {
        return platform::fail("not a compiler");
    }
    platform::Result<std::unique_ptr<CompiledComponent>> deserialize(platform::SharedBytes,
                                                                     platform::SharedBytes) override {
        return platform::fail("not a compiler");
    }
    platform::Result<std::unique_ptr<PluginWorld>> link(const CompiledComponent&) override {
        return platform::fail("not a linker");
    }
    void increment_epoch() override { ++ticks; }
};

// An idle runner's ticker never wakes; while an init or a call runs it advances the epoch, and it stops
// advancing it once the last one has ended.
TEST(EpochTicker, TicksOnlyWhileACallRuns) {
    using namespace std::chrono_literals;
    auto engine = std::make_shared<CountingEngine>();
    auto control = std::make_shared<TickerControl>();
    // std::thread copies both shared pointers, so the engine and the control stay alive as long as
    // the ticker runs.
    std::thread ticker(epoch_ticker, engine, control);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(engine->ticks.load(), 0);
    {
        // running() returns a guard, and a call counts as running for as long as its guard lives.
        auto outer = control->running();
        auto inner = control->running();  // a guest call nested in another still counts once it ends
        { auto dropped = std::move(inner); }
        // The inner guard is gone by now while outer is still held, so the end of a nested call
        // must not stop the ticks. The ten seconds are just an upper bound for a slow machine; the
        // wait ends as soon as three ticks are seen.
        auto until = std::chrono::steady_clock::now() + 10s;
        while (engine->ticks.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_GE(engine->ticks.load(), 3);
    }
    int at_end = engine->ticks.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_LE(engine->ticks.load(), at_end + 1);  // only a tick already asleep when the call ended lands
    // Has to come before join, which would otherwise wait for a ticker that was never told to end.
    control->stop();
    ticker.join();
}

// An option with a value takes the next argument whatever it looks like, so --cache and --key each
// take an "--imports" and the flag stays off. Arguments that match no option exactly, such as
// --runtime=x or --IMPORTS, are reported and passed over. A repeated option keeps its last value,
// as --load-log does with l2.
TEST(CommandLine, ParseArgs) {
    int diag = test::scratch_fd();
    std::vector<std::string> a = {"--runtime", "r.wasm",     "--cache",   "--imports",    "--runtime=x",
                                  "--key",     "--imports",  "--IMPORTS", "--public-key", "--load-log",
                                  "l1",        "--load-log", "l2"};
    RunnerArgs args = parse_args(a, diag);
    EXPECT_EQ(args.runtime, fs::path("r.wasm"));
    EXPECT_EQ(args.cache, fs::path("--imports"));
    EXPECT_EQ(args.key, fs::path("--imports"));
    EXPECT_FALSE(args.imports);
    EXPECT_TRUE(args.public_key);
    EXPECT_EQ(args.load_log, fs::path("l2"));
    EXPECT_EQ(test::read_all_fd(diag), "[runner] ignoring --runtime=x\n[runner] ignoring --IMPORTS\n");
    ::close(diag);

    // The second --runtime has no argument after it and overwrites r.wasm with nothing, so the
    // earlier value does not survive.
    std::vector<std::string> b = {"--runtime", "r.wasm", "--runtime"};
    EXPECT_FALSE(parse_args(b, diag).runtime);
}

// As --tier is unknown, the word after it is not taken as its value but reported as an argument of
// its own.
TEST(CommandLine, TierIsNoOptionAndComesFromTheEnvironment) {
    struct Case {
        std::vector<std::string> args;
        const char* diagnostics;
    } cases[] = {
        {{"--tier", "interpreter"}, "[runner] ignoring --tier\n[runner] ignoring interpreter\n"},
        {{"--tier", "compiled"}, "[runner] ignoring --tier\n[runner] ignoring compiled\n"},
        {{"--tier"}, "[runner] ignoring --tier\n"},
    };
    for (const auto& c : cases) {
        int diag = test::scratch_fd();
        RunnerArgs args = parse_args(c.args, diag);
        EXPECT_FALSE(args.runtime || args.cache || args.load_log || args.key || args.imports || args.public_key);
        EXPECT_EQ(test::read_all_fd(diag), c.diagnostics);
        ::close(diag);
    }
    // A `--tier` before `--runtime` takes no value: the runtime path is still read.
    int diag = test::scratch_fd();
    std::vector<std::string> before = {"--tier", "--runtime", "r.wasm"};
    EXPECT_EQ(parse_args(before, diag).runtime, fs::path("r.wasm"));
    ::close(diag);

    // The value has to be exactly "interpreter" to pick that tier. No variable, empty text or a
    // different case gives the compiled tier and no error.
    EXPECT_EQ(engine_tier(nullptr), Tier::compiled);
    EXPECT_EQ(engine_tier("interpreter"), Tier::interpreter);
    EXPECT_EQ(engine_tier("compiled"), Tier::compiled);
    EXPECT_EQ(engine_tier("Interpreter"), Tier::compiled);
    EXPECT_EQ(engine_tier(""), Tier::compiled);
}

TEST(CommandLine, ImportAllowList) {
    struct Case {
        const char* name;
        bool allowed;
    } cases[] = {
        {"tovrin:plugin/notes@0.1.0", true},
        {"tovrin:plugin/notes@9.9.9", true},
        {"tovrin:plugin/notes", false},
        {"tovrin:plugin/notesx@0.1.0", false},
        {"tovrin:plugin/types@0.1.0", true},
        {"tovrin:plugin/propose@0.1.0", true},
        {"tovrin:other/notes@0.1.0", false},
        {"wasi:io/streams@0.2.12", true},
        {"wasi:cli/environment@0.2.12", true},
        {"wasi:filesystem/preopens@0.2.12", true},
        {"wasi:clocks/wall-clock@0.2.12", true},
        {"wasi:random/random@0.2.12", true},
        {"wasi:sockets/tcp@0.2.12", true},
        {"wasi:sockets/udp@0.2.12", true},
        {"wasi:sockets/tcp-create-socket@0.2.12", false},
        {"wasi:sockets/udp-create-socket@0.2.12", false},
        {"wasi:sockets/network@0.2.12", false},
        {"wasi:sockets/instance-network@0.2.12", false},
        {"wasi:sockets/ip-name-lookup@0.2.12", false},
        {"wasi:http/types@0.2.12", false},
        {"WASI:io/streams@0.2.12", false},
        {"wasi:io", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(import_allowed(c.name), c.allowed) << c.name;
    std::vector<std::string> imports = {"wasi:io/streams@0.2.12", "wasi:sockets/network@0.2.12", "x"};
    EXPECT_EQ(imports_listing(imports),
              "wasi:io/streams@0.2.12\nREFUSED wasi:sockets/network@0.2.12\nREFUSED x\n");
    EXPECT_EQ(first_refused_import(imports), "wasi:sockets/network@0.2.12");
}

// The name starts with the component's hash, so different components get different files. The
// temporary file differs from it just in the extension, tmp followed by the number given, and lies
// in the same folder, where a rename does not cross file systems.
TEST(CommandLine, CacheNames) {
    fs::path file = cache_file_path("/c", "abc");
    EXPECT_EQ(file, fs::path("/c/abc-runner-0.1.0.cwasm"));
    EXPECT_EQ(cache_temp_path(file, 4242), fs::path("/c/abc-runner-0.1.0.tmp4242"));
}

// A compiler double for the cache and start-up logic: a "component" is the text "component\n" followed by one
// import name per line; its serialised form carries a version header that a different engine refuses.
class TextComponent : public CompiledComponent {
  public:
    explicit TextComponent(std::vector<std::string> imports) : imports_(std::move(imports)) {}
    std::vector<std::string> imports() const override { return imports_; }
    std::vector<std::string> imports_;
};

class TextEngine : public ComponentEngine {
  public:
    std::string version = "cwasm-v1\n";
    // Loads through deserialize do not count here, which is how the tests tell a cache hit from a
    // compile.
    int compiles = 0;
    std::shared_ptr<test::ScriptedWorld> world_template;

    platform::Result<std::unique_ptr<CompiledComponent>> compile(
        std::span<const std::uint8_t> bytes) override {
        ++compiles;
        return parse(std::string(bytes.begin(), bytes.end()));
    }
    // Writes the text that parse reads behind the version header, so deserialize can cut off the
    // header and hand the rest to parse.
    platform::Result<std::vector<std::uint8_t>> serialize(const CompiledComponent& c) override {
        std::string text = version + "component\n";
        for (auto& i : c.imports()) text += i + "\n";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    platform::Result<std::unique_ptr<CompiledComponent>> deserialize(platform::SharedBytes serialized,
                                                                     platform::SharedBytes) override {
        std::string text(serialized.bytes.begin(), serialized.bytes.end());
        if (!text.starts_with(version)) return platform::fail("incompatible compiled component");
        return parse(text.substr(version.size()));
    }
    // Gives a world with default scripts whatever the component imports, since import checks are
    // not the engine's part in these tests.
    platform::Result<std::unique_ptr<PluginWorld>> link(const CompiledComponent&) override {
        return std::make_unique<test::ScriptedWorld>();
    }
    void increment_epoch() override {}

  private:
    static platform::Result<std::unique_ptr<CompiledComponent>> parse(const std::string& text) {
        if (!text.starts_with("component\n")) return platform::fail("not a component: bad magic");
        std::vector<std::string> imports;
        // 10 is the length of "component\n", so reading starts at the first import.
        std::istringstream in(text.substr(10));
        // getline drops the newline, and the one at the end of the text adds no empty import.
        for (std::string line; std::getline(in, line);) imports.push_back(line);
        return std::make_unique<TextComponent>(std::move(imports));
    }
};

// The span points into the vector that the shared pointer owns, so the bytes stay valid as long as
// a copy of the SharedBytes is kept.
platform::SharedBytes bytes_of(std::string_view s) {
    auto held = std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
    return {*held, held};
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const platform::crypto::Bytes kCacheKey(32, 0x5a);

// A cache file a runner holding `key` writes for `serialized`, with a tag of `kind`.
std::string cache_file_text(std::string_view serialized, std::string_view hash,
                            const platform::crypto::Bytes& key = kCacheKey,
                            platform::crypto::BulkMacKind kind = platform::crypto::bulk_mac_kind()) {
    const platform::crypto::Bytes nonce(platform::crypto::kBulkMacNonceBytes, 0x11);
    auto trailer = cache_file_trailer(key, hash, platform::crypto::bytes_of(serialized), nonce, kind);
    // The trailer follows the serialised bytes and ends with the nonce and then a single byte for
    // the kind. The cases below that change a file at a fixed place depend on this layout.
    return std::string(serialized) + std::string(trailer.begin(), trailer.end());
}

// The serialised bytes in the cache file at `file` when its tag checks out under the key for `hash`.
std::optional<std::string> cached_body(const fs::path& file, std::string_view hash) {
    std::string text = read_text(file);
    auto body = authenticated_cache_body(kCacheKey, hash, platform::crypto::bytes_of(text));
    if (!body) return std::nullopt;
    return std::string(body->begin(), body->end());
}

// The first load compiles and writes the file, making both folders on the way. The second is
// served from that file, so compiles stays at 1.
TEST(ComponentCache, CompilesOnceThenLoads) {
    test::TempDir dir;
    TextEngine engine;
    auto src = bytes_of("component\nwasi:io/streams@0.2.12\n");
    fs::path cache = dir.path / "deep" / "cache";
    auto first = load_runtime_component(engine, src, "h1", ComponentCache{cache, kCacheKey});
    ASSERT_TRUE(first);
    EXPECT_EQ(engine.compiles, 1);
    EXPECT_EQ(cached_body(cache / "h1-runner-0.1.0.cwasm", "h1"),
              "cwasm-v1\ncomponent\nwasi:io/streams@0.2.12\n");
    auto second = load_runtime_component(engine, src, "h1", ComponentCache{cache, kCacheKey});
    ASSERT_TRUE(second);
    EXPECT_EQ(engine.compiles, 1);
    EXPECT_EQ((*second)->imports(), std::vector<std::string>{"wasi:io/streams@0.2.12"});
    // A file tagged by a runner on a processor without the faster MAC's instructions loads as well.
    std::ofstream(cache / "h1-runner-0.1.0.cwasm", std::ios::binary)
        << cache_file_text("cwasm-v1\ncomponent\nwasi:io/poll@0.2.12\n", "h1", kCacheKey,
                           platform::crypto::BulkMacKind::blake2b);
    // The file names io/poll where the source names io/streams, so the imports show that the
    // component came from the file and not from a new compile.
    auto third = load_runtime_component(engine, src, "h1", ComponentCache{cache, kCacheKey});
    ASSERT_TRUE(third);
    EXPECT_EQ(engine.compiles, 1);
    EXPECT_EQ((*third)->imports(), std::vector<std::string>{"wasi:io/poll@0.2.12"});
}

// However the file is wrong, the load has to succeed by compiling, and a file with a valid tag has
// to take its place. The source used here imports nothing, so a single import in the result would
// mean that the file's text had been loaded.
TEST(ComponentCache, FilesNotWrittenWithTheKeyAreReplacedNeverLoaded) {
    // Each file below would load as a component importing the network if its keyed hash were not checked.
    std::string forged = "cwasm-v1\ncomponent\nwasi:sockets/network@0.2.12\n";
    platform::crypto::Bytes other_key(32, 0xa5);
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"garbage", "garbage"},
        {"empty", ""},
        {"an older runtime's form, with the right key", cache_file_text("cwasm-v0\ncomponent\n", "h")},
        {"no keyed hash", forged},
        {"a keyed hash made with another key", cache_file_text(forged, "h", other_key)},
        {"a keyed hash made for another component", cache_file_text(forged, "h2")},
        {"a keyed hash cut short",
         [&] {
             std::string t = cache_file_text(forged, "h");
             // Keeps 10 bytes of the trailer and puts the kind byte back at the end, so the file
             // is refused for its length and not for an unknown kind.
             return t.substr(0, forged.size() + 10) + t.back();
         }()},
        {"a byte changed after the keyed hash was made",
         [&] {
             std::string t = cache_file_text(forged, "h");
             // The header "cwasm-v1\n" has 9 bytes, so offset 10 is the "o" of "component", which
             // becomes "n" when its lowest bit is flipped.
             t[10] ^= 1;
             return t;
         }()},
        {"the last byte of the serialised form cut off",
         [&] {
             std::string t = cache_file_text(forged, "h");
             // This takes away the last newline and keeps the trailer whole. The parser would read
             // the same import without that newline, so the change can be noticed by the tag
             // alone.
             return t.erase(forged.size() - 1, 1);
         }()},
        {"the nonce changed after the keyed hash was made",
         [&] {
             std::string t = cache_file_text(forged, "h");
             // The last byte is the kind, so the one before it belongs to the nonce.
             t[t.size() - 2] ^= 1;
             return t;
         }()},
        {"the keyed hash's kind changed",
         [&] {
             std::string t = cache_file_text(forged, "h");
             // Swaps the kinds 1 and 2, so the tag is checked with the MAC that did not make it.
             t.back() = static_cast<char>(t.back() == 1 ? 2 : 1);
             return t;
         }()},
        {"an unknown kind of keyed hash",
         [&] {
             std::string t = cache_file_text(forged, "h");
             t.back() = 7;
             return t;
         }()},
    };
    for (const Case& c : cases) {
        // A new folder and a new engine for each case, so the count of 1 belongs to this case
        // alone.
        test::TempDir dir;
        fs::path file = dir.path / "h-runner-0.1.0.cwasm";
        std::ofstream(file, std::ios::binary) << c.content;
        TextEngine engine;
        auto component = load_runtime_component(engine, bytes_of("component\n"), "h", ComponentCache{dir.path, kCacheKey});
        ASSERT_TRUE(component) << c.what;
        EXPECT_TRUE((*component)->imports().empty()) << c.what;
        EXPECT_EQ(engine.compiles, 1) << c.what;
        EXPECT_EQ(cached_body(file, "h"), "cwasm-v1\ncomponent\n") << c.what;
    }
    // A folder where the file should be: compiled, and the start goes on.
    test::TempDir dir;
    fs::create_directories(dir.path / "h-runner-0.1.0.cwasm");
    TextEngine engine;
    EXPECT_TRUE(load_runtime_component(engine, bytes_of("component\n"), "h", ComponentCache{dir.path, kCacheKey}));
}

// The loaded component keeps the cache file's bytes that were checked: a writer of the file who changes it in
// place after the check (to a form that would import the network) changes nothing the runner holds.
TEST(ComponentCache, ChangesToTheFileAfterItsCheckDoNotReachTheLoadedBytes) {
    // Keeps a copy of the SharedBytes, which also keeps their owner alive, so the bytes can be
    // compared after the file has changed.
    struct KeepingEngine : TextEngine {
        platform::SharedBytes kept;
        platform::Result<std::unique_ptr<CompiledComponent>> deserialize(platform::SharedBytes serialized,
                                                                         platform::SharedBytes component) override {
            kept = serialized;
            return TextEngine::deserialize(std::move(serialized), std::move(component));
        }
    };
    test::TempDir dir;
    fs::path file = dir.path / "h-runner-0.1.0.cwasm";
    std::string checked = "cwasm-v1\ncomponent\nwasi:io/poll@0.2.12\n";
    std::ofstream(file, std::ios::binary) << cache_file_text(checked, "h");
    KeepingEngine engine;
    auto component = load_runtime_component(engine, bytes_of("component\n"), "h", ComponentCache{dir.path, kCacheKey});
    ASSERT_TRUE(component);
    // No compile means that the file was accepted and went through deserialize, so kept has been
    // filled.
    ASSERT_EQ(engine.compiles, 0);
    {
        // Opening with both in and out keeps the content, so the same file is altered in place and
        // not cut to nothing first.
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        // The serialised form starts the file, so an offset in checked is also the offset in the
        // file. "io/poll" and "sockets" both have 7 characters, so the length stays the same.
        f.seekp(static_cast<std::streamoff>(checked.find("io/poll")));
        f << "sockets";
    }
    // Makes sure the change did reach the file, as the comparison below would prove nothing
    // otherwise.
    ASSERT_NE(read_text(file).find("sockets"), std::string::npos);
    EXPECT_EQ(std::string(engine.kept.bytes.begin(), engine.kept.bytes.end()), checked);
}

// Every byte of the file, whatever size the system reports for it: an empty file, one of several pages, and one
// that reports no size and holds more (as files under /proc do, where a read of the reported size alone would
// stop short).
TEST(ComponentCache, ReadsWholeFiles) {
    test::TempDir dir;
    // 3 * 4096 + 17 gives 12'305 bytes, so the content does not end on a multiple of 4096.
    std::string pages(3 * 4096 + 17, '\0');
    // Because 7 is odd, the pattern takes on all 256 byte values, zero and newline included, so a
    // read that treats the file as text would show.
    for (std::size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<char>(i * 7 + 1);
    for (const std::string& content : {std::string(), pages}) {
        std::ofstream(dir.path / "f", std::ios::binary | std::ios::trunc) << content;
        auto read = read_private(dir.path / "f");
        ASSERT_TRUE(read);
        EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), content);
    }
    // Runs just where the system has this file and reports its size as 0, as Linux does.
    if (fs::exists("/proc/self/status") && fs::file_size("/proc/self/status") == 0) {
        auto read = read_private("/proc/self/status");
        ASSERT_TRUE(read);
        EXPECT_NE(std::string(read->bytes.begin(), read->bytes.end()).find("\nPid:"), std::string::npos);
    }
    EXPECT_FALSE(read_private(dir.path / "missing"));
}

TEST(ComponentCache, UnwritableCacheStillStarts) {
    // A file stands where the cache folder would be made, on every system (and modes would not stop root).
    test::TempDir dir;
    std::ofstream(dir.path / "blocker", std::ios::binary) << "not a folder";
    TextEngine engine;
    // Nothing could be written on the first round, so the second has to compile again, which makes
    // 2.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(load_runtime_component(engine, bytes_of("component\n"), "h",
                                           ComponentCache{dir.path / "blocker" / "cache", kCacheKey}));
    }
    EXPECT_EQ(engine.compiles, 2);
    // nullopt means no cache at all. Unlike an unusable cache, a source that does not compile ends
    // the load with the engine's error.
    auto bad = load_runtime_component(engine, bytes_of("not a component"), "h", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "not a component: bad magic");
}

// ---- Start-up through serve_parent ----

struct StartRun {
    int status;
    std::string out, err;
    std::vector<std::string> frames;
};

// Runs serve_parent on scratch descriptors. The input ends after the given bytes, so the call
// returns even without an exit message. compiles and tier are filled when the caller passes them.
StartRun start(std::vector<std::string> args, std::string input = "", int* compiles = nullptr,
               std::optional<Tier>* tier = nullptr) {
    StdStreams s{test::input_of(input), test::scratch_fd(), test::scratch_fd()};
    auto engine = std::make_shared<TextEngine>();
    StartRun run;
    run.status = serve_parent(
        args,
        [&](Tier asked) -> platform::Result<std::shared_ptr<ComponentEngine>> {
            // The same TextEngine is returned for either tier, so the test sees the choice through
            // the recorded request.
            if (tier) *tier = asked;
            return engine;
        },
        s);
    run.out = test::read_all_fd(s.out);
    run.err = test::read_all_fd(s.err);
    if (compiles) *compiles = engine->compiles;
    ::close(s.in);
    ::close(s.out);
    ::close(s.err);
    return run;
}

// A failed start gives status 1 with the reason on the error stream, while --public-key and
// --imports print their text and end with status 0 without serving messages.
TEST(StartUp, FailuresAndOneShotModes) {
    test::TempDir dir;
    fs::path good = dir.path / "good.wasm";
    fs::path refused = dir.path / "refused.wasm";
    std::ofstream(good, std::ios::binary) << "component\nwasi:io/streams@0.2.12\ntovrin:plugin/log@0.1.0\n";
    std::ofstream(refused, std::ios::binary)
        << "component\nwasi:io/streams@0.2.12\nwasi:sockets/network@0.2.12\nwasi:http/types@0.2.12\n";
    std::string key = (dir.path / "k" / "key").string();

    StartRun none = start({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "[runner] --runtime <path to the JS-runtime component> is required\n");
    EXPECT_EQ(none.out, "");

    StartRun eq = start({"--runtime=" + good.string()});
    EXPECT_EQ(eq.status, 1);
    EXPECT_EQ(eq.err, "[runner] ignoring --runtime=" + good.string() +
                          "\n[runner] --runtime <path to the JS-runtime component> is required\n");

    StartRun no_key = start({"--public-key", "--runtime", good.string()});
    EXPECT_EQ(no_key.status, 1);
    EXPECT_EQ(no_key.err, "[runner] --public-key needs --key\n");

    // --public-key is handled before --imports and before the runtime is opened: the path given
    // here does not exist, yet the status is 0.
    StartRun pk1 = start({"--public-key", "--key", key, "--imports", "--runtime", "/no/such/file"});
    EXPECT_EQ(pk1.status, 0);
    // 64 hex digits for a public key of 32 bytes, and the newline.
    ASSERT_EQ(pk1.out.size(), 65u);
    EXPECT_EQ(pk1.out.back(), '\n');
    // The first run made the key and this one reads it back, so both print the same text, and the
    // order of the arguments has no effect.
    StartRun pk2 = start({"--key", key, "--public-key"});
    EXPECT_EQ(pk2.out, pk1.out);
    auto log = load_log_key("", key);
    ASSERT_TRUE(log);
    EXPECT_EQ(pk1.out, platform::crypto::to_hex(log->key.public_key) + "\n");

    StartRun unreadable = start({"--runtime", (dir.path / "missing.wasm").string()});
    EXPECT_EQ(unreadable.status, 1);
    auto missing = platform::File::open(dir.path / "missing.wasm", platform::FileMode::read);  // the system's text
    ASSERT_FALSE(missing);
    EXPECT_EQ(unreadable.err, "[runner] " + missing.error().message + "\n");

    // --imports lists and ends before the load log and its key are looked at, so the unusable key
    // path does not matter. A refused import is marked in the list and does not change the status.
    StartRun listing =
        start({"--runtime", refused.string(), "--imports", "--load-log", "x", "--key", "/proc/nokey/k"});
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(
        listing.out,
        "wasi:io/streams@0.2.12\nREFUSED wasi:sockets/network@0.2.12\nREFUSED wasi:http/types@0.2.12\n");

    // The same component without --imports does not start, and the message names the first refused
    // import although http/types would be refused as well.
    StartRun refusal = start({"--runtime", refused.string()});
    EXPECT_EQ(refusal.status, 1);
    EXPECT_EQ(
        refusal.err,
        "[runner] the runtime component imports wasi:sockets/network@0.2.12, which plugins may not have\n");

    // The message shows that the length is checked before the digits: "xyz" is refused for its odd
    // length, not for its letters.
    std::ofstream(dir.path / "bad.key", std::ios::binary) << "xyz";
    StartRun bad_key =
        start({"--runtime", good.string(), "--load-log", "l", "--key", (dir.path / "bad.key").string()});
    EXPECT_EQ(bad_key.status, 1);
    EXPECT_EQ(bad_key.err, "[runner] the load-log key isn't hex: Odd number of digits\n");
    // With only one of the two, the key is not looked at.
    EXPECT_EQ(start({"--runtime", good.string(), "--key", (dir.path / "bad.key").string()}).status, 0);
}

// Sets an environment variable, or removes it for nullopt.
void set_variable(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value->c_str() : "");
#else
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
#endif
}

// The engine's tier is set by the environment; `--tier` on the command line is an unknown argument.
TEST(StartUp, TheEnvironmentPicksTheEngineTier) {
    test::TempDir dir;
    fs::path good = dir.path / "good.wasm";
    std::ofstream(good, std::ios::binary) << "component\nwasi:io/streams@0.2.12\n";
    const char* kept = std::getenv(kTierVariable);
    // Copied into a string because the pointer from getenv may become invalid once the variable is
    // changed.
    std::optional<std::string> saved = kept ? std::optional<std::string>(kept) : std::nullopt;
    std::optional<Tier> tier;

    // Unset first, or a value from the surrounding environment could decide the result.
    set_variable(kTierVariable, std::nullopt);
    StartRun asked = start({"--tier", "interpreter", "--runtime", good.string()}, "", nullptr, &tier);
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.err, "[runner] ignoring --tier\n[runner] ignoring interpreter\n");
    EXPECT_EQ(tier, Tier::compiled);

    set_variable(kTierVariable, "interpreter");
    StartRun set = start({"--runtime", good.string()}, "", nullptr, &tier);
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.err, "");
    EXPECT_EQ(tier, Tier::interpreter);

    // The variable belongs to the whole process, so later tests would see the changed value. The
    // checks above are EXPECTs, which don't leave the function, so this line is reached even when
    // one of them fails.
    set_variable(kTierVariable, saved);
}

TEST(StartUp, ServesFramesAndEndsWithItsInput) {
    test::TempDir dir;
    fs::path good = dir.path / "good.wasm";
    std::ofstream(good, std::ios::binary) << "component\nwasi:io/streams@0.2.12\n";
    int compiles = 0;
    // Two of the four frames are answered: exit has no answer and ends the loop before the call
    // with id 9.
    std::string input = frame_bytes(R"({"type":"call","id":7})") + frame_bytes(R"({"type":"init","id":1})") +
                        frame_bytes(R"({"type":"exit"})") + frame_bytes(R"({"type":"call","id":9})");
    std::vector<std::string> cached = {"--runtime", good.string(), "--cache", (dir.path / "cache").string(),
                                       "--key", (dir.path / "keys" / "runner.key").string()};
    StartRun run = start(cached, input, &compiles);
    EXPECT_EQ(run.status, 0);
    auto frames = test::frame_bodies(run.out);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(
        frames[0],
        R"J({"error":{"kind":"refused","message":"no plugin loaded (send init first)"},"id":7,"type":"done"})J");
    EXPECT_EQ(
        frames[1],
        R"({"error":{"kind":"refused","message":"init needs the plugin's source"},"id":1,"type":"done"})");
    EXPECT_EQ(compiles, 1);
    // start makes a new engine with its own count each time, so the two runs share just the
    // folders on disk.
    StartRun again = start(cached, "", &compiles);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");  // nothing is written before the first answer
    EXPECT_EQ(compiles, 0);    // the cache served this start
    EXPECT_EQ(again.err, "");
    // The cache's key sits beside the signing key, made like it; the signing key itself is made only for a
    // load log.
    EXPECT_EQ(read_text(dir.path / "keys" / "runner.key.cache-key").size(), 64u);
    EXPECT_FALSE(fs::exists(dir.path / "keys" / "runner.key"));

    // Without a key, or with one that cannot be read, the cache is passed over and the runner says so.
    std::ofstream(dir.path / "bad.key.cache-key", std::ios::binary) << "xyz";
    const std::pair<std::vector<std::string>, std::string> uncached[] = {
        {{"--runtime", good.string(), "--cache", (dir.path / "cache").string()},
         "[runner] not using the compiled-component cache: it needs --key\n"},
        {{"--runtime", good.string(), "--cache", (dir.path / "cache").string(), "--key",
          (dir.path / "bad.key").string()},
         "[runner] not using the compiled-component cache: the cache key isn't hex: Odd number of digits\n"},
    };
    // The cache folder already holds the file from the first run, so one compile shows that it was
    // passed over and not that it was empty.
    for (const auto& [args, err] : uncached) {
        StartRun plain = start(args, "", &compiles);
        EXPECT_EQ(plain.status, 0);
        EXPECT_EQ(plain.err, err);
        EXPECT_EQ(compiles, 1);
    }

    // The first frame is valid JSON and gets an answer although it is not an object. The second
    // has text after its object, so it is reported on the error stream and gets none.
    StartRun bad = start({"--runtime", good.string()}, frame_bytes("1") + frame_bytes("{} x"));
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(test::frame_bodies(bad.out).size(), 1u);
    // rfind from position 0 tests for a prefix, so the parser's own wording is left out of the
    // comparison.
    EXPECT_EQ(bad.err.rfind("[runner] bad frame from the host: ", 0), 0u);
}

}  // namespace
}  // namespace runner

#include "main/world_layout.h"

namespace runner {
namespace {

// The lookup turns export names into their positions in the instance's list, whatever order they
// come in: here run is first and gets 0, manifest is last and gets 3.
TEST(WorldLayout, ExportLookup) {
    using Map = std::map<std::string, std::vector<std::string>, std::less<>>;
    Map full = {{"tovrin:plugin/runtime@0.1.0", {"init"}},
                {"tovrin:plugin/computations@0.1.0", {"run", "load", "keys", "manifest"}}};
    auto ok = find_world_exports(full);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->manifest, 3u);
    EXPECT_EQ(ok->run, 0u);

    Map no_comp = {{"tovrin:plugin/runtime@0.1.0", {"init"}}};
    EXPECT_EQ(find_world_exports(no_comp).error().message,
              "no exported instance named `tovrin:plugin/computations@0.1.0`");
    // An instance that is there but lacks a function gives a message of its own, which names both
    // the instance and the function.
    Map no_run = {{"tovrin:plugin/runtime@0.1.0", {"init"}},
                  {"tovrin:plugin/computations@0.1.0", {"manifest", "keys", "load"}}};
    EXPECT_EQ(find_world_exports(no_run).error().message,
              "instance export `tovrin:plugin/computations@0.1.0` does not have export `run`");
    // This map has no computations instance either, yet the error is about init, so the runtime
    // instance is checked first.
    Map no_init = {{"tovrin:plugin/runtime@0.1.0", {}}};
    EXPECT_EQ(find_world_exports(no_init).error().message,
              "instance export `tovrin:plugin/runtime@0.1.0` does not have export `init`");
    // Every linked name passes the import allow-list (the socket creators are linked but may not be
    // imported).
    for (auto name : kPluginWorldInterfaces) EXPECT_TRUE(import_allowed(plugin_world_instance(name))) << name;
    int refused = 0;
    // Each refused name adds 1. The total equals the number of wasi sockets interfaces refused in
    // the ImportAllowList test, so a change to the linked interfaces or to the allow-list can
    // change it, and the two have to be kept in step.
    for (auto name : kWasiInterfaces)
        refused += !import_allowed(std::string(name) + "@" + std::string(kWasiVersion));
    EXPECT_EQ(refused, 5);
}

}  // namespace
}  // namespace runner
