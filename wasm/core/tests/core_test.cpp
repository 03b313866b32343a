// The engine's own behaviour beyond the reference tests: trap codes, fuel, epochs, limits, host functions,
// re-entry, feature refusals and the serialised form.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <pthread.h>

#include "wasm/core/module.h"
#include "wasm/core/store.h"

#if defined(__linux__) && defined(__x86_64__)
#include <sys/mman.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#define WASM_TEST_GUARD_REGIONS 1
#elif defined(_WIN64) && defined(__x86_64__)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define WASM_TEST_GUARD_REGIONS 1
#endif

namespace {

using wasm::Value;
using wasm::ValType;

// The tier under test (CTest runs the suite each way), from WASM_CORE_TIER: "interpreter"; "mixed", where
// each function's first call runs on the interpreter and later ones as machine code, so that the tiers call
// each other; "explicit": the compiled tier with guard regions off, every access checked by a compare;
// "optimized": the optimising compiler makes every function's machine code at its first call (the baseline
// where it does not handle a function); "tiering": functions start as baseline code and move to the optimising
// compiler's after two calls or loop rounds (a running loop goes on in the new code); otherwise the compiled
// tier, every function compiled at its first call.
std::string tier_name() {
    const char* tier = std::getenv("WASM_CORE_TIER");
    return tier ? tier : "";
}
bool native_tier() { return tier_name() != "interpreter" && wasm::Engine::native_code_available(); }
wasm::Config tier_config(bool fuel = true, bool epochs = true) {
    wasm::Config c{fuel, epochs, native_tier(), tier_name() == "mixed" ? 1u : 0u};
    c.guard_regions = tier_name() != "explicit";
    if (tier_name() == "optimized") c.optimize_after = 0;
    if (tier_name() == "tiering") c.optimize_after = 2;
    return c;
}
#ifdef WASM_TEST_GUARD_REGIONS
// Whether memories are made with guard regions on this tier and machine.
bool guarded_tier() { return native_tier() && tier_name() != "explicit"; }
#endif
// The kinds of machine code a module has on this tier: with explicit checks, and for guard regions where made.
size_t code_kinds() {
#ifdef WASM_TEST_GUARD_REGIONS
    return guarded_tier() ? 2 : 1;
#else
    return 1;
#endif
}

std::vector<uint8_t> module_bytes(const std::string& name) {
    std::ifstream in(std::string(WASM_TEST_MODULES) + "/" + name + ".wasm", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

wasm::Module compile(wasm::Engine& engine, const std::string& name) {
    auto m = engine.compile(module_bytes(name));
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
    if (m) {
        EXPECT_EQ(m->has_native_code(), engine.config().native_code) << name;
    }
    return *m;
}

wasm::Instance* instantiate(wasm::Store& store, const wasm::Module& m, std::vector<wasm::Extern> imports = {}) {
    auto i = store.instantiate(m, imports);
    EXPECT_TRUE(i.has_value()) << (i ? "" : i.error().long_form());
    return i ? *i : nullptr;
}

// A test module instantiated in a store of its own with ample fuel.
struct Guest {
    wasm::Engine engine{tier_config()};
    wasm::Store store{engine};
    wasm::Instance* inst = nullptr;
    explicit Guest(const std::string& name) {
        EXPECT_TRUE(store.set_fuel(1'000'000));
        inst = instantiate(store, compile(engine, name));
    }
};

TEST(Traps, EachFaultHasItsCode) {
    Guest g("traps");
    ASSERT_NE(g.inst, nullptr);
    const std::pair<const char*, wasm::TrapCode> cases[] = {
        {"unreachable", wasm::TrapCode::Unreachable},
        {"oob_load", wasm::TrapCode::MemoryOutOfBounds},
        {"div_zero", wasm::TrapCode::IntegerDivideByZero},
        {"overflow", wasm::TrapCode::IntegerOverflow},
        {"bad_conversion", wasm::TrapCode::InvalidConversion},
        {"type_mismatch", wasm::TrapCode::IndirectCallTypeMismatch},
        {"undefined_element", wasm::TrapCode::UndefinedElement},
        {"uninitialized_element", wasm::TrapCode::UninitializedElement},
        {"table_oob", wasm::TrapCode::TableOutOfBounds},
    };
    for (const auto& [name, code] : cases) {
        auto r = g.store.call(g.inst->get_func(name), {});
        ASSERT_FALSE(r.has_value()) << name;
        ASSERT_TRUE(r.error().trap.has_value()) << name;
        EXPECT_EQ(*r.error().trap, code) << name << ": " << r.error().message;
        EXPECT_EQ(r.error().message, wasm::trap_message(code));
    }
}

TEST(Traps, LoadAddressSumsWrapBeforeTheOffsetIsAdded) {
    Guest g("traps");
    ASSERT_NE(g.inst, nullptr);
    // Bytes 4..7 hold 01 02 03 04. 0xFFFFFFF8 + 8 wraps to 0, so both read bytes 4..7; 65528 + 8 + 4 lies past the one
    // page. Shifted left by 2, 0x3FFFFFFE and 0xBFFFFFFE both give 0xFFFFFFF8, and 16382 gives 65528.
    struct Case {
        const char* func;
        std::vector<Value> args;
        bool traps;
    };
    const Case cases[] = {
        {"load_sum_imm", {Value::i32(static_cast<int32_t>(0xFFFFFFF8u))}, false},
        {"load_sum", {Value::i32(static_cast<int32_t>(0xFFFFFFF0u)), Value::i32(16)}, false},
        {"load_sum_computed_imm", {Value::i32(static_cast<int32_t>(0xFFFFFFF8u))}, false},
        {"load_scaled", {Value::i32(0x3FFFFFFE)}, false},
        {"load_scaled", {Value::i32(static_cast<int32_t>(0xBFFFFFFEu))}, false},
        {"load_scaled", {Value::i32(16382)}, true},
        {"load_sum_imm", {Value::i32(65528)}, true},
        {"load_sum_computed_imm", {Value::i32(65528)}, true},
        {"load_sum", {Value::i32(65520), Value::i32(16)}, true},
    };
    for (const auto& c : cases) {
        auto r = g.store.call(g.inst->get_func(c.func), c.args);
        if (c.traps) {
            ASSERT_FALSE(r.has_value()) << c.func;
            EXPECT_EQ(r.error().trap, wasm::TrapCode::MemoryOutOfBounds);
        } else {
            ASSERT_TRUE(r.has_value()) << c.func << ": " << r.error().message;
            EXPECT_EQ((*r)[0].as_i32(), 0x04030201u) << c.func;
        }
    }
}

TEST(Traps, EveryAccessThroughALocalIsCheckedUntilAnEarlierCheckCoversIt) {
    Guest g("traps");
    ASSERT_NE(g.inst, nullptr);
    // The last access reads 4 bytes at the local (+ 4, or + 65532 in near_then_far) in a memory of 65536 bytes,
    // after an access through the same local that passed; nullopt: it traps.
    struct Case {
        const char* func;
        std::vector<Value> args;
        std::optional<uint32_t> result;
    };
    auto i32 = [](int32_t v) { return Value::i32(v); };
    const Case cases[] = {
        {"near_then_far", {i32(0)}, 0},
        {"near_then_far", {i32(4)}, std::nullopt},
        {"far_then_reset", {i32(0), i32(0)}, 0x04030201u},
        {"far_then_reset", {i32(0), i32(65533)}, std::nullopt},
        {"far_then_tee", {i32(0), i32(0)}, 0x04030201u},
        {"far_then_tee", {i32(0), i32(65533)}, std::nullopt},
        {"far_unless_skipped", {i32(0), i32(0)}, 0x04030201u},
        {"far_unless_skipped", {i32(0), i32(1)}, 0x04030201u},
        {"far_unless_skipped", {i32(65533), i32(1)}, std::nullopt},
        {"far_unless_skipped", {i32(65533), i32(0)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.func) + "(" + std::to_string(c.args[0].as_i32()) + ", " +
                     std::to_string(c.args.size() > 1 ? c.args[1].as_i32() : 0u) + ")");
        auto r = g.store.call(g.inst->get_func(c.func), c.args);
        if (!c.result) {
            EXPECT_FALSE(r.has_value());
            if (!r) {
                EXPECT_EQ(r.error().trap, wasm::TrapCode::MemoryOutOfBounds);
            }
        } else {
            EXPECT_TRUE(r.has_value()) << r.error().message;
            if (r) {
                EXPECT_EQ((*r)[0].as_i32(), *c.result);
            }
        }
    }
}

#ifdef WASM_TEST_GUARD_REGIONS
// Whether the first byte past `m`'s end lies in a mapping without access that reaches as far as any access
// from the memory's base can (2^33 + 6 bytes).
bool reserved_beyond(const wasm::Memory& m) {
    auto base = reinterpret_cast<uintptr_t>(m.data());
    uintptr_t end = base + m.size_bytes(), reach = base + (uint64_t{1} << 33) + 8;
#ifdef _WIN32
    // Reserved address space, nothing committed (so every access faults), from the end on to the reach.
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<void*>(end), &info, sizeof info) != sizeof info) return false;
    return info.State == MEM_RESERVE &&
           reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize >= reach;
#else
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        if (end >= lo && end < hi) return std::string(perms, 3) == "---" && hi >= reach;
    }
    return false;
#endif
}
#endif

TEST(Bounds, AccessesAtTheEdgesOfAGrowingMemory) {
    wasm::Engine engine{tier_config()};
    wasm::Store store{engine};
    ASSERT_TRUE(store.set_fuel(1'000'000));
    wasm::Instance* a = instantiate(store, compile(engine, "bounds"));
    ASSERT_NE(a, nullptr);
    wasm::Memory* mem = a->get_memory("memory");
    wasm::Instance* b = instantiate(store, compile(engine, "bounds_user"), {wasm::Extern::memory(mem)});
    ASSERT_NE(b, nullptr);
#ifdef WASM_TEST_GUARD_REGIONS
    if (guarded_tier()) {
        EXPECT_TRUE(reserved_beyond(*mem));
    }
#endif
    const std::vector<uint8_t> marks(8, 0x11);
    ASSERT_TRUE(mem->write(65528, marks));
    // In order: `a` owns the memory, `b` imports it. nullopt: traps with the out-of-bounds trap. After each
    // step the 8 bytes at `mark` must read `mark_byte` (a store that traps writes none of its bytes).
    struct Step {
        wasm::Instance* inst;
        const char* func;
        std::vector<Value> args;
        std::optional<uint64_t> result;
        uint64_t mark = 65528;
        uint8_t mark_byte = 0x11;
    };
    auto at = [](uint32_t v) { return std::vector{Value::i32(static_cast<int32_t>(v))}; };
    const uint64_t ones = ~uint64_t{0};
    const Step steps[] = {
        {a, "load8", at(65535), 0x11},
        {a, "load8", at(65536), std::nullopt},
        {a, "load64", at(65528), 0x1111111111111111},
        {a, "load64", at(65529), std::nullopt},
        {a, "store64", at(65532), std::nullopt},
        {b, "store64", at(65529), std::nullopt},
        {b, "load8", at(65536), std::nullopt},
        {a, "load_far", at(0), std::nullopt},
        {a, "load_far", at(0xFFFFFFFF), std::nullopt},
        {a, "store_far", at(0), std::nullopt},
        {a, "store_far", at(0xFFFFFFFF), std::nullopt},
        {a, "fill", {Value::i32(65535), Value::i32(2)}, std::nullopt},
        {a, "init", at(65533), std::nullopt},
        {a, "grow", at(1), 1},
        {a, "size", {}, 2},
        {a, "load8", at(65536), 0},
        {b, "load8", at(131071), 0},
        {b, "load8", at(131072), std::nullopt},
        {b, "store64", at(131068), std::nullopt, 131064, 0},
        {a, "store64", at(131065), std::nullopt, 131064, 0},
        {a, "store64", at(131064), 0, 131064, 0xFF},
        {a, "load64", at(131064), ones, 131064, 0xFF},
        {a, "init", at(131069), std::nullopt, 131064, 0xFF},
        {a, "fill", {Value::i32(131064), Value::i32(9)}, std::nullopt, 131064, 0xFF},
        {a, "fill", {Value::i32(131064), Value::i32(8)}, 0, 131064, 0xCD},
        {a, "init", at(131068), 0},
        {b, "load8", at(131071), 4},
        {a, "grow", at(2), static_cast<uint32_t>(-1)},
        {a, "grow", at(1), 2},
        {b, "load8", at(196607), 0},
        {a, "load8", at(196608), std::nullopt},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.inst == a ? "a." : "b.") + s.func + "(" +
                     (s.args.empty() ? "" : std::to_string(s.args[0].as_i32())) + ")");
        auto r = store.call(s.inst->get_func(s.func), s.args);
        if (!s.result) {
            EXPECT_FALSE(r.has_value());
            if (!r) {
                EXPECT_EQ(r.error().trap, wasm::TrapCode::MemoryOutOfBounds);
                EXPECT_EQ(r.error().message, wasm::trap_message(wasm::TrapCode::MemoryOutOfBounds));
            }
        } else {
            EXPECT_TRUE(r.has_value()) << r.error().message;
            if (r && !r->empty()) {
                EXPECT_EQ((*r)[0].bits, *s.result);
            }
        }
        std::vector<uint8_t> bytes(8);
        if (s.mark != 131064 || mem->size_bytes() > 131064) {
            ASSERT_TRUE(mem->read(s.mark, bytes));
            EXPECT_EQ(bytes, std::vector<uint8_t>(8, s.mark_byte));
        }
    }
#ifdef WASM_TEST_GUARD_REGIONS
    if (guarded_tier()) {
        EXPECT_TRUE(reserved_beyond(*mem));
    }
#endif
}

#if defined(WASM_TEST_GUARD_REGIONS) && defined(__linux__)
// A memory ends on a 2 MiB boundary, and the readable and writable mapping that holds it starts on the boundary
// at or below its first byte, advised for large pages (the "hg" flag): so every byte of it, a memory smaller than
// 2 MiB too, can lie on large pages, written into with one fault per 2 MiB. A memory smaller than the stretch
// that would lie below it starts on the boundary instead. It stays guarded as it grows, and what it grows into
// reads zero.
TEST(Bounds, AMemoryLiesInWhole2MiBStretchesAdvisedForLargePages) {
    if (!guarded_tier()) GTEST_SKIP() << "needs guard regions";
    constexpr uintptr_t large = uintptr_t{2} << 20;
    wasm::Engine engine{tier_config()};
    wasm::Store store{engine};
    for (uint64_t pages : {64u, 26u, 17u, 1u}) {
        SCOPED_TRACE(pages);
        auto made = store.create_memory(wasm::MemoryType{{pages, std::nullopt}});
        ASSERT_TRUE(made.has_value()) << made.error().message;
        wasm::Memory* mem = *made;
        ASSERT_EQ(mem->size_bytes(), pages * 65536);
        auto base = reinterpret_cast<uintptr_t>(mem->data());
        bool stretch_below = pages * 65536 % large >= large / 2;
        EXPECT_EQ((stretch_below ? base + mem->size_bytes() : base) % large, 0u);
        std::ifstream smaps("/proc/self/smaps");
        std::string line, flags, perms;
        unsigned long from = 0;
        bool holds = false;
        while (std::getline(smaps, line)) {
            unsigned long lo = 0, hi = 0;
            char p[5] = {};
            if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, p) == 3) {
                holds = base >= lo && base + mem->size_bytes() <= hi;
                if (holds) from = lo, perms = std::string(p, 2);
            }
            if (holds && line.rfind("VmFlags:", 0) == 0) flags = line;
        }
        EXPECT_LE(from, base / large * large);
        EXPECT_EQ(perms, "rw");
        if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
            EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
        }
        EXPECT_TRUE(reserved_beyond(*mem));
        std::vector<uint8_t> ones(mem->size_bytes(), 1);
        ASSERT_TRUE(mem->write(0, ones));
        auto grown = mem->grow(1);
        ASSERT_TRUE(grown.has_value() && grown->has_value());
        EXPECT_TRUE(reserved_beyond(*mem));
        std::vector<uint8_t> added(65536, 1);
        ASSERT_TRUE(mem->read(pages * 65536, added));
        EXPECT_EQ(std::count(added.begin(), added.end(), 0), 65536);
    }
}
#endif

TEST(Bounds, TrapsInSeveralThreadsAtOnce) {
    wasm::Engine engine{tier_config()};
    wasm::Module m = compile(engine, "bounds");
    std::atomic<int> traps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            wasm::Store store{engine};
            if (!store.set_fuel(1'000'000)) return;
            auto inst = store.instantiate(m, {});
            if (!inst) return;
            for (int i = 0; i < 200; ++i) {
                auto r = store.call((*inst)->get_func("load64"), std::vector{Value::i32(65529 + i % 8)});
                if (!r && r.error().trap == wasm::TrapCode::MemoryOutOfBounds) ++traps;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(traps.load(), 800);
}

#if defined(WASM_TEST_GUARD_REGIONS) && defined(__linux__)
// The bounds module in a child process of a death test, which ends with code 3 when it cannot be set up.
struct BoundsChild {
    wasm::Engine engine{tier_config()};
    wasm::Store store{engine};
    wasm::Instance* inst = nullptr;
    BoundsChild() {
        auto m = engine.compile(module_bytes("bounds"));
        if (!m) std::_Exit(3);
        auto i = store.instantiate(*m, {});
        if (!i || !store.set_fuel(1000)) std::_Exit(3);
        inst = *i;
    }
    wasm::Result<std::vector<Value>> call(const char* func, uint32_t at) {
        return store.call(inst->get_func(func), std::vector{Value::i32(static_cast<int32_t>(at))});
    }
};

// A fault that is not an access of machine code goes on to the handler installed before the engine's (which
// turns a fault at an access into the trap), and without one still ends the process.
TEST(Bounds, OtherFaultsReachTheHandlerInstalledBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto fault_after_a_trap = [] {
        BoundsChild child;
        auto r = child.call("load8", 65536);
        if (r || r.error().trap != wasm::TrapCode::MemoryOutOfBounds) std::_Exit(4);
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) std::_Exit(3);
        *static_cast<volatile int*>(page) = 1;
        std::_Exit(5);
    };
    EXPECT_EXIT(fault_after_a_trap(), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, [](int) { std::_Exit(42); });
            fault_after_a_trap();
        },
        ::testing::ExitedWithCode(42), "");
}

// Where the address space for guard regions is refused, the memory is an ordinary allocation and the module
// (compiled for guard regions too) runs with explicit checks against it.
TEST(Bounds, ARefusedReservationFallsBackToExplicitChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run_limited = [] {
        rlimit limit{uint64_t{4} << 30, uint64_t{4} << 30};
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        BoundsChild child;
        wasm::Memory* mem = child.inst->get_memory("memory");
        if (reserved_beyond(*mem)) std::_Exit(5);
        auto in = child.call("load8", 65535);
        auto out = child.call("store64", 65532);
        std::vector<uint8_t> last(4);
        if (!in || out || out.error().trap != wasm::TrapCode::MemoryOutOfBounds) std::_Exit(6);
        if (!mem->read(65532, last) || last != std::vector<uint8_t>(4, 0)) std::_Exit(7);
        std::_Exit(0);
    };
    EXPECT_EXIT(run_limited(), ::testing::ExitedWithCode(0), "");
}
#elif defined(WASM_TEST_GUARD_REGIONS) && defined(_WIN32)
// A fault that is not an access of machine code goes on down the chain of vectored handlers, past the
// engine's (first in the chain, where it turns a fault at an access into the trap) to one added after it;
// traps still work afterwards.
TEST(Bounds, OtherFaultsReachTheHandlersAfterTheEngines) {
    if (!guarded_tier()) GTEST_SKIP() << "no guard regions: the engine adds no handler";
    Guest g("bounds");
    ASSERT_NE(g.inst, nullptr);
    auto load8 = [&](uint32_t at) {
        return g.store.call(g.inst->get_func("load8"), std::vector{Value::i32(static_cast<int32_t>(at))});
    };
    auto r = load8(65536);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().trap, wasm::TrapCode::MemoryOutOfBounds);

    static std::atomic<uintptr_t> page{0};
    static std::atomic<int> seen{0};
    page = reinterpret_cast<uintptr_t>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
    ASSERT_NE(page.load(), 0u);
    // Makes the page writable and has the faulting store run again.
    PVOID handler = AddVectoredExceptionHandler(0, [](EXCEPTION_POINTERS* e) -> LONG {
        const EXCEPTION_RECORD* rec = e->ExceptionRecord;
        if (rec->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || rec->NumberParameters < 2 ||
            rec->ExceptionInformation[1] != page.load())
            return EXCEPTION_CONTINUE_SEARCH;
        ++seen;
        DWORD old = 0;
        VirtualProtect(reinterpret_cast<void*>(page.load()), 4096, PAGE_READWRITE, &old);
        return EXCEPTION_CONTINUE_EXECUTION;
    });
    ASSERT_NE(handler, nullptr);
    *reinterpret_cast<volatile int*>(page.load()) = 7;
    RemoveVectoredExceptionHandler(handler);
    EXPECT_EQ(seen.load(), 1);
    EXPECT_EQ(*reinterpret_cast<volatile int*>(page.load()), 7);
    VirtualFree(reinterpret_cast<void*>(page.load()), 0, MEM_RELEASE);

    r = load8(65536);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().trap, wasm::TrapCode::MemoryOutOfBounds);
    r = load8(65535);
    EXPECT_TRUE(r.has_value());
}
#endif

TEST(Arithmetic, DivisionAndRemainderByAConstantMatchTheOperators) {
    Guest g("divs");
    ASSERT_NE(g.inst, nullptr);
    // The main table divides by -7 (unsigned: 2^N - 7); `_tee` returns the result twice added. Then by 10 and 1.
    const int64_t xs[] = {0, 1, 6, 7, -7, 13, -13, -1, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX, -0x123456789};
    const char* ops[] = {"div_s", "div_u", "rem_s", "rem_u"};
    for (int wide = 0; wide < 2; ++wide) {
        for (const char* op : ops) {
            for (int64_t x : xs) {
                uint64_t expected;
                std::string o = op;
                if (wide) {
                    uint64_t u = static_cast<uint64_t>(x), d = static_cast<uint64_t>(int64_t{-7});
                    expected = o == "div_s"   ? static_cast<uint64_t>(x / -7)
                               : o == "rem_s" ? static_cast<uint64_t>(x % -7)
                               : o == "div_u" ? u / d
                                              : u % d;
                } else {
                    int32_t v = static_cast<int32_t>(x);
                    uint32_t u = static_cast<uint32_t>(v), d = static_cast<uint32_t>(-7);
                    expected = o == "div_s"   ? static_cast<uint32_t>(v / -7)
                               : o == "rem_s" ? static_cast<uint32_t>(v % -7)
                               : o == "div_u" ? u / d
                                              : u % d;
                }
                for (const char* form : {"_imm", "_li", "_tee"}) {
                    std::string name = std::string(wide ? "i64." : "i32.") + op + form;
                    Value arg = wide ? Value::i64(x) : Value::i32(static_cast<int32_t>(x));
                    auto r = g.store.call(g.inst->get_func(name), std::vector{arg});
                    ASSERT_TRUE(r.has_value()) << name << " " << x << ": " << r.error().message;
                    uint64_t want = std::string(form) == "_tee" ? expected * 2 : expected;
                    uint64_t got = wide ? static_cast<uint64_t>((*r)[0].as_i64()) : (*r)[0].as_i32();
                    if (!wide) want = static_cast<uint32_t>(want);
                    EXPECT_EQ(got, want) << name << "(" << x << ")";
                }
            }
        }
    }
    for (int64_t x : xs) {
        uint32_t u = static_cast<uint32_t>(x);
        const std::vector arg{Value::i32(u)};
        const std::pair<const char*, uint32_t> cases[] = {
            {"i32.div_u_by10_li", u / 10}, {"i32.rem_u_by10_tee", u % 10 * 2},
            {"i32.div_u_by1_imm", u},      {"i32.rem_u_by1_imm", 0},
        };
        for (const auto& [name, want] : cases) {
            auto r = g.store.call(g.inst->get_func(name), arg);
            ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message;
            EXPECT_EQ((*r)[0].as_i32(), want) << name << "(" << u << ")";
        }
    }
}

TEST(Locals, FoldedAndOmittedStoresKeepTheirValues) {
    Guest g("locals");
    ASSERT_NE(g.inst, nullptr);
    struct Case {
        const char* func;
        std::vector<Value> args;
        uint64_t result;
    };
    const Case cases[] = {
        {"zero_after_write", {}, 0},
        {"zero_to_param", {Value::i32(7)}, 0},
        {"zero_i64_after_tee", {}, 0},
        {"zero_in_loop", {Value::i32(3)}, 1},
        {"zero_in_loop", {Value::i32(0)}, 0},
        {"select_set", {Value::i32(1), Value::i32(2), Value::i32(1)}, 101},
        {"select_set", {Value::i32(1), Value::i32(2), Value::i32(0)}, 102},
        {"select_tee", {Value::i32(1), Value::i32(2), Value::i32(5)}, 102},
        {"select_tee", {Value::i32(1), Value::i32(2), Value::i32(0)}, 104},
        {"pick_imm", {Value::i32(2), Value::i32(6)}, 108},
        {"pick_imm", {Value::i32(5), Value::i32(2)}, 107},
        {"pick_imm", {Value::i32(-9), Value::i32(-3)}, 88},
        {"pick_imm_set", {Value::i32(4), Value::i32(0)}, 105},
        {"pick_imm_set", {Value::i32(3), Value::i32(0)}, 107},
        {"pick_imm_tee", {Value::i32(4), Value::i32(1)}, 110},
        {"pick_imm_tee", {Value::i32(4), Value::i32(0)}, 86},
        {"pick_li", {Value::i32(5), Value::i32(0)}, 105},
        {"pick_li", {Value::i32(-5), Value::i32(0)}, 101},
        {"pick_li_set", {Value::i32(9), Value::i64(59)}, 109},
        {"pick_li_set", {Value::i32(9), Value::i64(-1)}, 160},
        {"pick_li_tee", {Value::i32(59), Value::i32(0)}, 218},
        {"pick_li_tee", {Value::i32(-1), Value::i32(0)}, 220},
        {"pick_negative", {Value::i32(3), Value::i32(1)}, 3},
        {"pick_negative", {Value::i32(3), Value::i32(0)}, 0xFFFFFFF9u},
    };
    for (const auto& c : cases) {
        auto r = g.store.call(g.inst->get_func(c.func), c.args);
        ASSERT_TRUE(r.has_value()) << c.func << ": " << r.error().message;
        EXPECT_EQ((*r)[0].bits, c.result) << c.func;
    }
}

TEST(Branches, SteppedLoopCountersBranchOnTheNewValue) {
    Guest g("steps");
    ASSERT_NE(g.inst, nullptr);
    struct Case {
        const char* func;
        int32_t start;
        int32_t result;  // turns * 100 + the counter's last value
    };
    const Case cases[] = {
        {"lt_s", -5, 510},  {"lt_s", 20, 123},   {"lt_u", -5, 98},  {"lt_u", 0, 412},
        {"nonzero", -6, 300}, {"zero", -6, 300}, {"into", 0, 505},
    };
    for (const auto& c : cases) {
        auto r = g.store.call(g.inst->get_func(c.func), std::vector{Value::i32(c.start)});
        ASSERT_TRUE(r.has_value()) << c.func << ": " << r.error().message;
        EXPECT_EQ(static_cast<int32_t>((*r)[0].as_i32()), c.result) << c.func << "(" << c.start << ")";
    }
}

TEST(Traps, DeepRecursionExhaustsTheCallStackWithoutCrashing) {
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    ASSERT_TRUE(store.set_fuel(UINT64_MAX / 2));
    auto* inst = instantiate(store, compile(engine, "traps"));
    auto r = store.call(inst->get_func("deep"), std::vector{Value::i32(0)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().trap, wasm::TrapCode::CallStackExhausted);
    // The store stays usable after the unwind.
    auto again = store.call(inst->get_func("div_zero"), {});
    EXPECT_EQ(again.error().trap, wasm::TrapCode::IntegerDivideByZero);
}

// Runs `fn` on a thread whose whole stack is `bytes` (on Windows, where the size asked for is only what is
// committed at first, the program's larger reservation).
void on_thread_with_stack(size_t bytes, void (*fn)(void*), void* arg) {
    struct Call {
        void (*fn)(void*);
        void* arg;
    } call{fn, arg};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    auto start = [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        c->fn(c->arg);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, start, &call), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Recursion that the call-depth and value-stack limits would let go far deeper than a 1 MiB native stack
// reaches on the compiled tier (a frame of `deep` takes 16 bytes of it): the engine's own check of the native
// stack must trap before the system's end of the stack does (a crash, or on Windows its stack-overflow
// exception), on every tier, and leave the store usable. The interpreter does not recurse natively but counts
// the same native bytes per call, and stops where machine code does.
TEST(Traps, RecursionBeyondTheNativeStackTrapsWithoutCrashing) {
    std::vector<std::string> outcome;
    on_thread_with_stack(
        size_t{1} << 20,
        [](void* out) {
            auto& texts = *static_cast<std::vector<std::string>*>(out);
            wasm::Engine engine{tier_config()};
            wasm::Store store(engine);
            wasm::StoreLimits limits;
            limits.max_call_depth = 400'000;
            store.set_limits(limits);
            if (!store.set_fuel(UINT64_MAX / 2)) return;
            auto m = engine.compile(module_bytes("traps"));
            if (!m) return;
            auto inst = store.instantiate(*m, {});
            if (!inst) return;
            for (const char* func : {"deep", "div_zero", "deep"}) {
                std::vector<Value> args;
                if (std::string(func) == "deep") args.push_back(Value::i32(0));
                auto r = store.call((*inst)->get_func(func), args);
                texts.push_back(r ? "returned" : r.error().message);
            }
        },
        &outcome);
    EXPECT_EQ(outcome, (std::vector<std::string>{"call stack exhausted", "integer divide by zero",
                                                 "call stack exhausted"}));
}

// The tiers as the call depth test runs them.
std::vector<std::pair<const char*, wasm::Config>> depth_tiers() {
    std::vector<std::pair<const char*, wasm::Config>> t{{"interpreter", wasm::Config{true, true, false}}};
    if (!wasm::Engine::native_code_available()) return t;
    wasm::Config baseline{true, true, true, 0};
    baseline.optimize_after = UINT32_MAX;
    wasm::Config optimized{true, true, true, 0};
    optimized.optimize_after = 0;
    wasm::Config mixed{true, true, true, 1};
    mixed.optimize_after = 3;
    t.push_back({"baseline", baseline});
    t.push_back({"optimised", optimized});
    t.push_back({"mixed", mixed});
    t.push_back({"default", wasm::Config{}});
    return t;
}

// Every tier runs out of call stack at the same depth, however much native stack its machine code's frames
// take: a function keeping 40 i64 values live across its call of itself (whose optimised frame holds them in
// slots of the native stack) and one keeping none recurse until they trap, on threads of 1 MiB and 8 MiB, on
// the interpreter, baseline code, optimised code from the first call, the tiers mixed, and the default tiering
// (where the function moves to machine code and then to optimised code while it recurses). Each must trap
// "call stack exhausted" after as many calls as the interpreter. (Before, optimised code ran out of native
// stack at less than half the interpreter's depth, and a function could start trapping when it tiered up.)
// With a value stack far smaller than the native stack, that is what runs out, at the same depth again.
TEST(Calls, EveryTierRunsOutOfCallStackAtTheSameDepth) {
    const size_t tiers = depth_tiers().size();
    struct Case {
        size_t mib;
        uint32_t stack_slots;  // 0: the default
    };
    for (Case c : {Case{1, 0}, Case{8, 0}, Case{8, 20'000}}) {
        size_t mib = c.mib;
        struct Run {
            uint32_t stack_slots;
            std::vector<std::string> outcomes;  // per function and tier: the trap and the calls that began
        } run{c.stack_slots, {}};
        std::vector<std::string>& outcomes = run.outcomes;
        on_thread_with_stack(
            mib << 20,
            [](void* p) {
                auto& run = *static_cast<Run*>(p);
                auto& out = run.outcomes;
                for (const char* func : {"wide", "narrow"}) {
                    for (auto& [name, config] : depth_tiers()) {
                        wasm::Engine engine(config);
                        wasm::Store store(engine);
                        if (run.stack_slots) {
                            wasm::StoreLimits limits;
                            limits.value_stack_slots = run.stack_slots;
                            store.set_limits(limits);
                        }
                        if (!store.set_fuel(UINT64_MAX / 2)) return;
                        auto m = engine.compile(module_bytes("frames"));
                        if (!m) return;
                        auto inst = store.instantiate(*m, {});
                        if (!inst) return;
                        auto r = store.call((*inst)->get_func(func), std::vector{Value::i32(1'000'000)});
                        out.push_back(std::string(func) + " on " + name + ": " +
                                      (r ? "returned" : r.error().message) + " after " +
                                      std::to_string((*inst)->get_global("entered")->get().as_i32()) + " calls");
                    }
                }
            },
            &run);
        ASSERT_EQ(outcomes.size(), 2 * tiers) << mib << " MiB";
        for (size_t k = 0; k < outcomes.size(); ++k) {
            const std::string& first = outcomes[k - k % tiers];  // the interpreter's
            std::string want = first.substr(first.find(": "));
            EXPECT_EQ(outcomes[k].substr(outcomes[k].find(": ")), want) << mib << " MiB, " << outcomes[k];
            EXPECT_NE(want.find("call stack exhausted after "), std::string::npos) << want;
        }
#if defined(__linux__)
        // The native stack is what ran out (where the thread's stack is the size asked for), not the depth
        // limit (50,000) or the value stack (about 48,000 frames of `wide`): except for `narrow` on 8 MiB.
        for (const std::string& o : outcomes) {
            int calls = std::stoi(o.substr(o.rfind("after ") + 6));
            bool wide = o.starts_with("wide");
            if (c.stack_slots) {
                // 20,000 slots: a few hundred frames of `wide` (44 slots each), a few thousand of `narrow`; far
                // from what the native stack holds.
                EXPECT_LT(calls, wide ? 500 : 8'000) << o;
                EXPECT_GT(calls, wide ? 300 : 2'000) << o;
                continue;
            }
            if (wide || mib == 1) {
                EXPECT_LT(calls, 40'000) << mib << " MiB, " << o;
            }
            EXPECT_GT(calls, wide ? 1'000 : 8'000) << mib << " MiB, " << o;
        }
#endif
    }
}

// The same with the guest's frames spread over nested calls of the store: the guest calls the host, which calls
// back into the guest, whose frames start on the value stack where its caller's end. With a value stack far
// smaller than the native stack, every tier runs out of it at the interpreter's depth, and none writes past it.
TEST(Calls, RecursionThroughTheHostRunsOutOfTheValueStackAtTheSameDepthOnEveryTier) {
    std::vector<std::string> outcomes;
    on_thread_with_stack(
        size_t{8} << 20,
        [](void* p) {
            auto& out = *static_cast<std::vector<std::string>*>(p);
            for (auto& [name, config] : depth_tiers()) {
                wasm::Engine engine(config);
                wasm::Store store(engine);
                wasm::StoreLimits limits;
                limits.value_stack_slots = 20'000;
                store.set_limits(limits);
                if (!store.set_fuel(UINT64_MAX / 2)) return;
                // `down n` runs `nest n 100`: a hundred calls in the guest, then the host again.
                auto* down = store.create_host_function(
                    {{ValType::I32, ValType::I32}, {ValType::I64}},
                    [](wasm::Caller& caller, std::span<const Value> a, std::span<Value> r) -> wasm::Result<void> {
                        auto back = caller.store.call(caller.function("nest"),
                                                      std::vector{Value::i32(a[0].as_i32()), Value::i32(100)});
                        if (!back) return std::unexpected(back.error());
                        r[0] = (*back)[0];
                        return {};
                    });
                auto m = engine.compile(module_bytes("nested"));
                if (!m) return;
                std::vector<wasm::Extern> imports{wasm::Extern::func(down)};
                auto inst = store.instantiate(*m, imports);
                if (!inst) return;
                auto r = store.call((*inst)->get_func("nest"), std::vector{Value::i32(60), Value::i32(100)});
                out.push_back(std::string(name) + ": " + (r ? "returned" : r.error().message) + " after " +
                              std::to_string((*inst)->get_global("entered")->get().as_i32()) + " calls");
            }
        },
        &outcomes);
    ASSERT_EQ(outcomes.size(), depth_tiers().size());
    const std::string want = outcomes[0].substr(outcomes[0].find(": "));
    EXPECT_NE(want.find("call stack exhausted after "), std::string::npos) << outcomes[0];
    // Deeper than one nested call of the store goes, far short of the nesting limit.
    int calls = std::stoi(want.substr(want.rfind("after ") + 6));
    EXPECT_GT(calls, 202) << want;
    EXPECT_LT(calls, 2'000) << want;
    for (const std::string& o : outcomes) EXPECT_EQ(o.substr(o.find(": ")), want) << o;
}

#if defined(__linux__)
// Guest code runs on a thread with a small stack as it does on the interpreter, which keeps no guest frames
// on it, and running out of that stack is the call-stack trap, never a crash.
TEST(Traps, SmallThreadStacksRunGuestCodeAndTrapWhenExhausted) {
    struct Outcome {
        wasm::Engine* engine;
        const wasm::Module* calls;
        const wasm::Module* traps;
        std::string run_error;
        uint32_t run_result = 0;
        std::optional<wasm::TrapCode> deep_trap;
    };
    wasm::Engine engine{tier_config()};
    auto calls = compile(engine, "calls");
    auto traps = compile(engine, "traps");
    for (size_t kib : {64, 128, 256}) {
        Outcome out{&engine, &calls, &traps, {}, 0, std::nullopt};
        on_thread_with_stack(kib * 1024, [](void* p) {
            auto& o = *static_cast<Outcome*>(p);
            wasm::Store store(*o.engine);
            (void)store.set_fuel(10'000'000);
            auto calls = store.instantiate(*o.calls, {});
            auto traps = store.instantiate(*o.traps, {});
            if (!calls || !traps) {
                o.run_error = "not instantiated";
                return;
            }
            auto r = store.call((*calls)->get_func("run"), std::vector{Value::i32(20)});
            if (r)
                o.run_result = (*r)[0].as_i32();
            else
                o.run_error = r.error().message;
            auto deep = store.call((*traps)->get_func("deep"), std::vector{Value::i32(0)});
            if (!deep) o.deep_trap = deep.error().trap;
        }, &out);
        EXPECT_EQ(out.run_error, "") << kib << " KiB";
        EXPECT_EQ(out.run_result, 20u * 21 + 20 * 21 / 2 + 20 + 1000) << kib << " KiB";
        EXPECT_EQ(out.deep_trap, wasm::TrapCode::CallStackExhausted) << kib << " KiB";
    }
}
#endif

TEST(Fuel, LoopsConsumeFuelAndStopWithTheFuelTrap) {
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    auto* inst = instantiate(store, compile(engine, "budget"));
    ASSERT_TRUE(store.set_fuel(1'000'000));
    auto r = store.call(inst->get_func("count"), std::vector{Value::i32(1000)});
    ASSERT_TRUE(r.has_value());
    uint64_t left = *store.get_fuel();
    EXPECT_LT(left, 1'000'000u - 1000 * 5);  // at least five operators per iteration were charged
    EXPECT_GT(left, 1'000'000u - 1000 * 20);

    ASSERT_TRUE(store.set_fuel(10'000));
    auto spin = store.call(inst->get_func("spin"), {});
    ASSERT_FALSE(spin.has_value());
    EXPECT_EQ(spin.error().trap, wasm::TrapCode::OutOfFuel);
    EXPECT_EQ(*store.get_fuel(), 0u);

    // Fuel is replaced, not added to; zero fuel stops at the first operator.
    ASSERT_TRUE(store.set_fuel(0));
    auto none = store.call(inst->get_func("count"), std::vector{Value::i32(1)});
    EXPECT_EQ(none.error().trap, wasm::TrapCode::OutOfFuel);
}

TEST(Fuel, EveryOperatorRunIsChargedExactlyOnce) {
    struct Case {
        const char* func;
        int32_t arg;
        uint64_t operators;
    };
    const Case cases[] = {
        {"exit_early", 1, 3}, {"exit_early", 0, 4}, {"ifs", 1, 7},    {"ifs", 0, 5},
        {"down", 1, 6},       {"down", 3, 16},      {"calls", 1, 15}, {"calls", 2, 20},
        {"falls", 0, 19},     {"falls", 1, 19},     {"dead", 3, 4},   {"free", 5, 2},
        {"jump_table", 3, 6}, {"jump_table", 0, 6}, {"jump_table", 1, 14}, {"jump_table", 2, 19},
    };
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    auto* inst = instantiate(store, compile(engine, "budget"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.func) + "(" + std::to_string(c.arg) + ")");
        ASSERT_TRUE(store.set_fuel(1000));
        const std::vector args{Value::i32(c.arg)};
        ASSERT_TRUE(store.call(inst->get_func(c.func), args).has_value());
        EXPECT_EQ(*store.get_fuel(), 1000 - c.operators);
        ASSERT_TRUE(store.set_fuel(c.operators));
        EXPECT_TRUE(store.call(inst->get_func(c.func), args).has_value());
        ASSERT_TRUE(store.set_fuel(c.operators - 1));
        auto r = store.call(inst->get_func(c.func), args);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().trap, wasm::TrapCode::OutOfFuel);
    }
}

TEST(Fuel, RunningOutBeforeAStoreLeavesMemoryAlone) {
    // Whichever operator the fuel runs out at, the store after it never happens and the trap is the fuel's.
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    auto* inst = instantiate(store, compile(engine, "budget"));
    wasm::Memory* mem = inst->get_memory("memory");
    for (uint64_t fuel = 0; fuel <= 10; ++fuel) {
        SCOPED_TRACE("fuel " + std::to_string(fuel));
        std::vector<uint8_t> zero(4), stored(4);
        ASSERT_TRUE(mem->write(64, zero).has_value());
        ASSERT_TRUE(store.set_fuel(fuel));
        auto r = store.call(inst->get_func("add_then_store"), std::vector{Value::i32(5)});
        ASSERT_TRUE(mem->read(64, stored).has_value());
        EXPECT_EQ(*store.get_fuel(), 0u);
        if (fuel == 10) {
            EXPECT_TRUE(r.has_value());
            EXPECT_EQ(stored[0], 6);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().trap, wasm::TrapCode::OutOfFuel);
            EXPECT_EQ(stored[0], 0);
        }
    }
}

TEST(Fuel, RunningOutBeforeATrapGivesTheFuelTrap) {
    // The trap needs fuel for `operators`; with one less the region holding it cannot be paid.
    struct Case {
        const char* func;
        int32_t arg;
        uint64_t operators;
        wasm::TrapCode trap;
    };
    const Case cases[] = {
        {"load_at", 65536, 6, wasm::TrapCode::MemoryOutOfBounds},
        {"store_at", 65534, 6, wasm::TrapCode::MemoryOutOfBounds},
        {"divide_by", 1, 9, wasm::TrapCode::IntegerDivideByZero},
        {"overflow", 1, 9, wasm::TrapCode::IntegerOverflow},
    };
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    auto* inst = instantiate(store, compile(engine, "budget"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.func);
        const std::vector args{Value::i32(c.arg)};
        for (uint64_t fuel : {c.operators, c.operators - 1}) {
            ASSERT_TRUE(store.set_fuel(fuel));
            auto r = store.call(inst->get_func(c.func), args);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().trap, fuel == c.operators ? c.trap : wasm::TrapCode::OutOfFuel) << "fuel " << fuel;
            EXPECT_EQ(*store.get_fuel(), 0u);
        }
    }
}

TEST(Fuel, EngineWithoutFuelRefusesToSetIt) {
    wasm::Engine engine(tier_config(false, false));
    wasm::Store store(engine);
    EXPECT_FALSE(store.set_fuel(5).has_value());
    EXPECT_FALSE(store.get_fuel().has_value());
    auto* inst = instantiate(store, compile(engine, "budget"));
    auto r = store.call(inst->get_func("count"), std::vector{Value::i32(100000)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0].as_i32(), 0u);
}

TEST(Epochs, DeadlineCallbackContinuesThenInterrupts) {
    // A back-edge by br and one by br_table; fuel for far longer than the three ticks, so that a missed check
    // ends in the fuel trap instead of running on.
    for (const char* loop : {"spin", "table_spin"}) {
        SCOPED_TRACE(loop);
        wasm::Engine engine{tier_config()};
        wasm::Store store(engine);
        ASSERT_TRUE(store.set_fuel(1'000'000'000));
        auto* inst = instantiate(store, compile(engine, "budget"));
        std::atomic<bool> stop{false};
        std::thread ticker([&] {
            while (!stop.load()) {
                engine.increment_epoch();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        int calls = 0;
        store.set_epoch_deadline(1);
        store.set_epoch_deadline_callback([&](wasm::Store&) -> wasm::Result<wasm::DeadlineAction> {
            ++calls;
            if (calls < 3) return wasm::DeadlineAction::continue_for(1);
            return wasm::DeadlineAction::stop();
        });
        auto r = store.call(inst->get_func(loop), {});
        stop = true;
        ticker.join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().trap, wasm::TrapCode::Interrupt);
        EXPECT_EQ(calls, 3);
    }
}

TEST(Epochs, PassedDeadlineWithoutCallbackInterruptsAtTheFirstCheck) {
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    ASSERT_TRUE(store.set_fuel(1000));
    auto* inst = instantiate(store, compile(engine, "budget"));
    store.set_epoch_deadline(0);
    auto r = store.call(inst->get_func("count"), std::vector{Value::i32(5)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().trap, wasm::TrapCode::Interrupt);
    EXPECT_NE(r.error().trap, wasm::TrapCode::OutOfFuel);
}

TEST(Epochs, ADeadlineAHostFunctionSetsStopsTheLoopAfterIt) {
    // The host function moves the deadline to the current epoch: the loop after it stops at its first check,
    // instead of going round until the fuel runs out.
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    ASSERT_TRUE(store.set_fuel(1'000'000));
    store.set_epoch_deadline(1000);
    auto* tick = store.create_host_function(
        {{ValType::I32}, {ValType::I32}}, [](wasm::Caller& caller, auto a, auto r) -> wasm::Result<void> {
            caller.store.set_epoch_deadline(0);
            r[0] = a[0];
            return {};
        });
    auto* inst = instantiate(store, compile(engine, "loops"), {wasm::Extern::func(tick)});
    ASSERT_NE(inst, nullptr);
    auto r = store.call(inst->get_func("tick_then_spin"), std::vector{Value::i32(1)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().trap, wasm::TrapCode::Interrupt);
    EXPECT_GT(*store.get_fuel(), 999'900u);
}

TEST(Epochs, AModuleLoadedIntoAnotherEngineFollowsThatEnginesEpoch) {
    // The same module compiled in one engine and loaded serialised into another: only a store's own engine's
    // epoch counts against its deadline. A deadline that is not met ends the spinning loop in the fuel trap.
    wasm::Engine first{tier_config()}, second{tier_config()};
    auto compiled = compile(first, "budget");
    auto loaded = second.deserialize(compiled.serialize());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    auto spin = [](wasm::Engine& engine, const wasm::Module& m, uint64_t ticks) -> std::optional<wasm::TrapCode> {
        wasm::Store store(engine);
        EXPECT_TRUE(store.set_fuel(100'000));
        store.set_epoch_deadline(ticks);
        auto* inst = instantiate(store, m);
        if (!inst) return std::nullopt;
        auto r = store.call(inst->get_func("spin"), {});
        if (r.has_value()) return std::nullopt;
        return r.error().trap;
    };
    for (int i = 0; i < 3; ++i) first.increment_epoch();
    EXPECT_EQ(spin(second, *loaded, 1), wasm::TrapCode::OutOfFuel);  // the first engine's 3 is past 1
    EXPECT_EQ(spin(second, *loaded, 0), wasm::TrapCode::Interrupt);
    for (int i = 0; i < 5; ++i) second.increment_epoch();
    EXPECT_EQ(spin(first, compiled, 1), wasm::TrapCode::OutOfFuel);  // the second engine's 5 is past 3 + 1
    EXPECT_EQ(spin(first, compiled, 0), wasm::TrapCode::Interrupt);
}

struct TestLimiter : wasm::ResourceLimiter {
    uint64_t max_bytes = 2 * 65536;
    bool fail_memory = false;
    uint64_t max_elems = 3;
    std::vector<std::pair<uint64_t, uint64_t>> memory_asks;
    wasm::Result<bool> memory_growing(uint64_t current, uint64_t desired, std::optional<uint64_t>) override {
        memory_asks.emplace_back(current, desired);
        if (fail_memory && desired > current) return wasm::fail("memory budget exceeded");
        return desired <= max_bytes;
    }
    wasm::Result<bool> table_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override {
        return desired <= max_elems;
    }
};

TEST(Limits, LimiterDecidesEveryGrowthIncludingInitialSizes) {
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    TestLimiter limiter;
    store.set_limiter(&limiter);
    ASSERT_TRUE(store.set_fuel(1'000'000));
    auto* inst = instantiate(store, compile(engine, "budget"));
    ASSERT_NE(inst, nullptr);
    ASSERT_FALSE(limiter.memory_asks.empty());
    EXPECT_EQ(limiter.memory_asks[0], std::make_pair(uint64_t{0}, uint64_t{65536}));

    auto grow = inst->get_func("grow");
    EXPECT_EQ((*store.call(grow, std::vector{Value::i32(1)}))[0].as_i32(), 1u);           // allowed: 2 pages
    EXPECT_EQ((*store.call(grow, std::vector{Value::i32(1)}))[0].as_i32(), 0xFFFFFFFFu);  // refused
    EXPECT_EQ(inst->get_memory("memory")->size_pages(), 2u);

    auto grow_table = inst->get_func("grow_table");
    EXPECT_EQ((*store.call(grow_table, std::vector{Value::i32(2)}))[0].as_i32(), 1u);
    EXPECT_EQ((*store.call(grow_table, std::vector{Value::i32(1)}))[0].as_i32(), 0xFFFFFFFFu);

    limiter.fail_memory = true;
    auto r = store.call(grow, std::vector{Value::i32(1)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().trap, wasm::TrapCode::Host);
    EXPECT_NE(r.error().long_form().find("memory budget exceeded"), std::string::npos);
}

TEST(Limits, InitialMemoryRefusedFailsInstantiation) {
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    TestLimiter limiter;
    limiter.max_bytes = 0;
    store.set_limiter(&limiter);
    auto r = store.instantiate(compile(engine, "budget"), {});
    EXPECT_FALSE(r.has_value());
}

TEST(Limits, CountsOfInstancesMemoriesAndTablesAreEnforced) {
    wasm::Engine engine{tier_config()};
    auto m = compile(engine, "budget");  // one memory, one table
    struct Case {
        wasm::StoreLimits limits;
        int ok;
    };
    wasm::StoreLimits by_instances;
    by_instances.instances = 2;
    wasm::StoreLimits by_memories;
    by_memories.memories = 3;
    wasm::StoreLimits by_tables;
    by_tables.tables = 1;
    for (const Case& c : {Case{by_instances, 2}, Case{by_memories, 3}, Case{by_tables, 1}}) {
        wasm::Store store(engine);
        store.set_limits(c.limits);
        int made = 0;
        while (made < 10 && store.instantiate(m, {}).has_value()) ++made;
        EXPECT_EQ(made, c.ok);
    }
}

struct HostFixture : ::testing::Test {
    wasm::Engine engine{tier_config()};
    wasm::Store store{engine};
    wasm::Instance* inst = nullptr;
    int failures = 0;

    void SetUp() override {
        ASSERT_TRUE(store.set_fuel(1'000'000));
        auto* add = store.create_host_function(
            {{ValType::I32, ValType::I64}, {ValType::I64}},
            [](wasm::Caller&, std::span<const Value> a, std::span<Value> r) -> wasm::Result<void> {
                r[0] = Value::i64(a[0].as_i32() + a[1].as_i64());
                return {};
            });
        auto* fail = store.create_host_function({{}, {}}, [](wasm::Caller&, auto, auto) -> wasm::Result<void> {
            return wasm::fail("the host said no");
        });
        // Lowers a string into the caller's memory through its allocator, as a component host call does.
        auto* reenter = store.create_host_function(
            {{ValType::I32}, {ValType::I32}},
            [](wasm::Caller& caller, std::span<const Value> a, std::span<Value> r) -> wasm::Result<void> {
                auto p = caller.store.call(caller.function("alloc"), std::vector{Value::i32(a[0].as_i32())});
                if (!p) return std::unexpected(p.error());
                uint32_t at = (*p)[0].as_i32();
                std::string text(a[0].as_i32(), 'x');
                auto w = caller.memory()->write(at, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
                if (!w) return std::unexpected(w.error());
                r[0] = Value::i32(at);
                return {};
            });
        inst = instantiate(store, compile(engine, "host"),
                           {wasm::Extern::func(add), wasm::Extern::func(fail), wasm::Extern::func(reenter)});
        ASSERT_NE(inst, nullptr);
    }
};

TEST_F(HostFixture, TypedValuesCrossBothWays) {
    auto r = store.call(inst->get_func("call_add"), std::vector{Value::i32(2), Value::i64(40)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0].as_i64(), 42u);
    auto tail = store.call(inst->get_func("tail_add"), std::vector{Value::i32(1), Value::i64(1)});
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ((*tail)[0].as_i64(), 2u);
    // Wrong argument types are refused before any guest code runs.
    EXPECT_FALSE(store.call(inst->get_func("call_add"), std::vector{Value::i64(2), Value::i64(40)}).has_value());
}

TEST_F(HostFixture, HostErrorTrapsWithItsMessage) {
    auto r = store.call(inst->get_func("call_fail"), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().trap, wasm::TrapCode::Host);
    EXPECT_EQ(r.error().message, "the host said no");
}

TEST(Host, ExceptionFromAHostFunctionTrapsCompiledCode) {
    // Machine code has no unwind information, so the compiled tier turns the exception into a host failure.
    if (!native_tier() || tier_name() == "mixed")
        GTEST_SKIP() << "the interpreter (which runs a first call here) lets the exception pass through";
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    ASSERT_TRUE(store.set_fuel(1000));
    auto unused = [](wasm::Caller&, auto, auto) -> wasm::Result<void> { return {}; };
    auto* add = store.create_host_function({{ValType::I32, ValType::I64}, {ValType::I64}}, unused);
    auto* reenter = store.create_host_function({{ValType::I32}, {ValType::I32}}, unused);
    auto* thrower = store.create_host_function({{}, {}}, [](wasm::Caller&, auto, auto) -> wasm::Result<void> {
        throw std::runtime_error("out of luck");
    });
    auto* inst = instantiate(store, compile(engine, "host"),
                             {wasm::Extern::func(add), wasm::Extern::func(thrower), wasm::Extern::func(reenter)});
    ASSERT_NE(inst, nullptr);
    auto r = store.call(inst->get_func("call_fail"), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().trap, wasm::TrapCode::Host);
    EXPECT_NE(r.error().message.find("out of luck"), std::string::npos);
    // The store is usable afterwards.
    auto again = store.call(inst->get_func("alloc"), std::vector{Value::i32(4)});
    ASSERT_TRUE(again.has_value());
}

TEST_F(HostFixture, HostFunctionCallsBackIntoTheGuest) {
    auto r = store.call(inst->get_func("call_reenter"), std::vector{Value::i32(5)});
    ASSERT_TRUE(r.has_value()) << r.error().long_form();
    uint32_t at = (*r)[0].as_i32();
    EXPECT_EQ(at, 1024u);
    std::vector<uint8_t> back(5);
    ASSERT_TRUE(inst->get_memory("memory")->read(at, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), "xxxxx");
    std::vector<uint8_t> hello(5);
    ASSERT_TRUE(inst->get_memory("memory")->read(16, hello));
    EXPECT_EQ(std::string(hello.begin(), hello.end()), "hello");
}

TEST_F(HostFixture, HostMemoryAccessIsBoundsChecked) {
    wasm::Memory* mem = inst->get_memory("memory");
    std::vector<uint8_t> buf(8);
    EXPECT_TRUE(mem->read(65536 - 8, buf).has_value());
    EXPECT_FALSE(mem->read(65536 - 7, buf).has_value());
    EXPECT_FALSE(mem->write(UINT64_MAX - 2, buf).has_value());
}

TEST(Host, ThirtyTwoBitValuesWithUpperBitsSetAreCutTo32Bits) {
    // A host may hand over an i32 whose 64-bit slot has its upper bits set; guest code sees only the low 32 bits
    // (16 here) whether it comes as a host result, an argument or a global's value.
    constexpr uint64_t wide = 0xFFFF'FFFF'0000'0010u;
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    ASSERT_TRUE(store.set_fuel(1000));
    auto* host = store.create_host_function({{}, {ValType::I32}},
                                            [](wasm::Caller&, auto, std::span<Value> r) -> wasm::Result<void> {
                                                r[0] = Value{ValType::I32, wide};
                                                return {};
                                            });
    auto g = store.create_global({ValType::I32, false}, Value{ValType::I32, wide});
    ASSERT_TRUE(g.has_value());
    auto* inst = instantiate(store, compile(engine, "wide"), {wasm::Extern::func(host), wasm::Extern::global(*g)});
    ASSERT_NE(inst, nullptr);
    ASSERT_TRUE(inst->get_global("g")->set(Value{ValType::I32, wide}).has_value());
    struct Case {
        const char* name;
        std::vector<Value> args;
        uint64_t expected;
    };
    for (const Case& c : {Case{"load", {}, 42}, Case{"extend", {}, 16}, Case{"extend_arg", {Value{ValType::I32, wide}}, 16},
                          Case{"extend_global", {}, 16}, Case{"extend_imported", {}, 16}}) {
        auto r = store.call(inst->get_func(c.name), c.args);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().long_form();
        EXPECT_EQ((*r)[0].bits, c.expected) << c.name;
    }
}

TEST(Imports, MistypedOrMissingImportsAreRefused) {
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    auto m = compile(engine, "host");
    auto* wrong = store.create_host_function({{ValType::I32}, {}}, [](wasm::Caller&, auto, auto) -> wasm::Result<void> {
        return {};
    });
    std::vector<wasm::Extern> imports{wasm::Extern::func(wrong), wasm::Extern::func(wrong), wasm::Extern::func(wrong)};
    auto r = store.instantiate(m, imports);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("incompatible import type"), std::string::npos);
    EXPECT_FALSE(store.instantiate(m, {}).has_value());
}

std::vector<uint8_t> with_header(std::vector<uint8_t> sections) {
    sections.insert(sections.begin(), {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00});
    return sections;
}

TEST(Instantiation, DeepConstantExpressionsEvaluateFully) {
    wasm::Engine engine{tier_config()};
    wasm::Store store(engine);
    auto* inst = instantiate(store, compile(engine, "consts"));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->get_global("sum")->get().as_i32(), 3240u);
}

TEST(Instantiation, DataSegmentsAreWrittenInOrderUpToTheFirstOutOfBounds) {
    // (import "m" "mem" (memory 2)), then active segments: "a" at 100, "bc" at 70000 (the second page), "z" at
    // 100 again (out of order: overwrites the first), "wxyz" at 131070 (past the memory's end by two bytes).
    auto bytes = with_header({0x02, 0x0A, 0x01, 0x01, 0x6D, 0x03, 0x6D, 0x65, 0x6D, 0x02, 0x00, 0x02,  //
                              0x0B, 0x23, 0x04,                                                      //
                              0x00, 0x41, 0xE4, 0x00, 0x0B, 0x01, 0x61,                              //
                              0x00, 0x41, 0xF0, 0xA2, 0x04, 0x0B, 0x02, 0x62, 0x63,                  //
                              0x00, 0x41, 0xE4, 0x00, 0x0B, 0x01, 0x7A,                              //
                              0x00, 0x41, 0xFE, 0xFF, 0x07, 0x0B, 0x04, 0x77, 0x78, 0x79, 0x7A});
    wasm::Engine engine{tier_config()};
    auto m = engine.compile(bytes);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    wasm::Store store(engine);
    auto mem = store.create_memory(wasm::MemoryType{{2, std::nullopt}});
    ASSERT_TRUE(mem.has_value());
    std::vector<wasm::Extern> imports{wasm::Extern::memory(*mem)};
    auto r = store.instantiate(*m, imports);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().trap, wasm::TrapCode::MemoryOutOfBounds);
    std::vector<uint8_t> at100(2), at70000(3), end(2);
    ASSERT_TRUE((*mem)->read(99, at100).has_value());
    ASSERT_TRUE((*mem)->read(69999, at70000).has_value());
    ASSERT_TRUE((*mem)->read(131070, end).has_value());
    EXPECT_EQ(at100, (std::vector<uint8_t>{0, 'z'}));
    EXPECT_EQ(at70000, (std::vector<uint8_t>{0, 'b', 'c'}));
    EXPECT_EQ(end, (std::vector<uint8_t>{0, 0}));  // the segment out of bounds writes nothing
}

TEST(Validation, UnsupportedFeaturesAreRefusedByName) {
    const std::pair<std::vector<uint8_t>, const char*> cases[] = {
        // type section: (func (param v128))
        {with_header({0x01, 0x05, 0x01, 0x60, 0x01, 0x7B, 0x00}), "SIMD"},
        // memory section: shared memory
        {with_header({0x05, 0x04, 0x01, 0x03, 0x01, 0x02}), "threads"},
        // memory section: 64-bit memory
        {with_header({0x05, 0x03, 0x01, 0x04, 0x01}), "memory64"},
        // memory section: two memories
        {with_header({0x05, 0x05, 0x02, 0x00, 0x01, 0x00, 0x01}), "multi-memory"},
        // memory section: a memory of 1-byte pages (page size 2^0), without and with a maximum
        {with_header({0x05, 0x04, 0x01, 0x08, 0x01, 0x00}), "custom page sizes"},
        {with_header({0x05, 0x05, 0x01, 0x09, 0x01, 0x02, 0x00}), "custom page sizes"},
        // tag section
        {with_header({0x0D, 0x01, 0x00}), "exceptions"},
        // type section: a struct type
        {with_header({0x01, 0x03, 0x01, 0x5F, 0x00}), "GC"},
        // type section: (func (param (ref null any))), (func (param (ref null 0))), (func (param exnref))
        {with_header({0x01, 0x06, 0x01, 0x60, 0x01, 0x63, 0x6E, 0x00}), "GC"},
        {with_header({0x01, 0x06, 0x01, 0x60, 0x01, 0x63, 0x00, 0x00}), "typed function references"},
        {with_header({0x01, 0x05, 0x01, 0x60, 0x01, 0x69, 0x00}), "exceptions"},
        // table section: a table with 64-bit indices
        {with_header({0x04, 0x04, 0x01, 0x70, 0x04, 0x01}), "memory64"},
        // a function whose body is a try_table
        {with_header({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00,
                      0x0A, 0x08, 0x01, 0x06, 0x00, 0x1F, 0x40, 0x00, 0x0B, 0x0B}), "exceptions"},
    };
    wasm::Engine engine{tier_config()};
    for (const auto& [bytes, feature] : cases) {
        auto r = engine.compile(bytes);
        ASSERT_FALSE(r.has_value()) << feature;
        EXPECT_NE(r.error().message.find("uses " + std::string(feature)), std::string::npos) << r.error().message;
    }
}

TEST(Validation, MalformedInputIsAnErrorNotACrash) {
    wasm::Engine engine{tier_config()};
    auto good = module_bytes("traps");
    ASSERT_TRUE(engine.compile(good).has_value());
    // Section boundaries: a module cut there is a shorter module, which may be valid.
    std::vector<size_t> boundaries{8};
    for (size_t at = 8; at < good.size();) {
        size_t p = at + 1, size = 0, shift = 0;
        while (good[p] & 0x80) size |= size_t(good[p++] & 0x7F) << (shift += 7, shift - 7);
        size |= size_t(good[p++]) << shift;
        at = p + size;
        boundaries.push_back(at);
    }
    for (size_t cut = 0; cut < good.size(); ++cut) {
        std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
        bool boundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
        auto r = engine.compile(truncated);
        if (!boundary) {
            EXPECT_FALSE(r.has_value()) << cut;
        }
    }
    // A vector count far beyond the bytes present is refused before anything is allocated for it.
    EXPECT_FALSE(engine.compile(with_header({0x01, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})).has_value());
    // Limits flags beyond those known are malformed; a memory cut short after the flag of a page size of its own
    // is malformed, not refused as a proposal.
    for (auto bytes : {with_header({0x05, 0x02, 0x01, 0x10}), with_header({0x05, 0x02, 0x01, 0x08})}) {
        auto r = engine.compile(bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message.find("which this engine does not support"), std::string::npos) << r.error().message;
    }
}

TEST(Serialisation, RoundTripRunsWithoutCompiling) {
    wasm::Engine engine{tier_config()};
    auto m = compile(engine, "host");
    auto bytes = m.serialize();
    auto loaded = engine.deserialize(bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->imports().size(), 3u);
    wasm::Store store(engine);
    ASSERT_TRUE(store.set_fuel(1000));
    auto* noop = store.create_host_function({{}, {}}, [](wasm::Caller&, auto, auto) -> wasm::Result<void> { return {}; });
    auto* add = store.create_host_function({{ValType::I32, ValType::I64}, {ValType::I64}},
                                           [](wasm::Caller&, std::span<const Value>, std::span<Value> r) -> wasm::Result<void> {
                                               r[0] = Value::i64(7);
                                               return {};
                                           });
    auto* re = store.create_host_function({{ValType::I32}, {ValType::I32}},
                                          [](wasm::Caller&, auto, auto) -> wasm::Result<void> { return {}; });
    auto* inst = instantiate(store, *loaded, {wasm::Extern::func(add), wasm::Extern::func(noop), wasm::Extern::func(re)});
    ASSERT_NE(inst, nullptr);
    auto r = store.call(inst->get_func("alloc"), std::vector{Value::i32(8)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0].as_i32(), 1024u);
}

#if defined(__linux__) || defined(_WIN32)
#if defined(__linux__)
// The process's anonymous mappings: permissions ("r-xp", "rw-p", ...) and size, from /proc/self/maps.
std::vector<std::pair<std::string, uint64_t>> anonymous_mappings() {
    std::vector<std::pair<std::string, uint64_t>> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode >> path;
        auto dash = range.find('-');
        uint64_t size = std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
        if (inode == "0" && path.empty()) out.push_back({perms, size});
    }
    return out;
}
#else
// The process's private committed regions: permissions in the same letters ("r-xp", "rw-p", ...) and size.
std::vector<std::pair<std::string, uint64_t>> anonymous_mappings() {
    std::vector<std::pair<std::string, uint64_t>> out;
    MEMORY_BASIC_INFORMATION info;
    for (auto p = uintptr_t{0};
         VirtualQuery(reinterpret_cast<void*>(p), &info, sizeof info) == sizeof info;) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
            DWORD prot = info.Protect & 0xFF;
            bool w = prot == PAGE_READWRITE || prot == PAGE_WRITECOPY || prot == PAGE_EXECUTE_READWRITE ||
                     prot == PAGE_EXECUTE_WRITECOPY;
            bool x = prot == PAGE_EXECUTE || prot == PAGE_EXECUTE_READ || prot == PAGE_EXECUTE_READWRITE ||
                     prot == PAGE_EXECUTE_WRITECOPY;
            out.push_back({std::string("r") + (w ? 'w' : '-') + (x ? 'x' : '-') + 'p', info.RegionSize});
        }
        uintptr_t next = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (next <= p) break;
        p = next;
    }
    return out;
}
#endif

TEST(MachineCode, IsNeverWritableAndExecutableAtOnce) {
    if (!native_tier()) GTEST_SKIP() << "the interpreter makes no machine code";
    auto before = anonymous_mappings();
    wasm::Engine engine{tier_config()};
    auto m = compile(engine, "budget");
    auto loaded = engine.deserialize(m.serialize());
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->has_native_code());
    wasm::Store store(engine);
    ASSERT_TRUE(store.set_fuel(1'000'000));
    auto* inst = instantiate(store, *loaded);
    ASSERT_NE(inst, nullptr);
    for (int round = 0; round < 2; ++round)  // the second call runs as machine code with the tiers mixed
        ASSERT_TRUE(store.call(inst->get_func("count"), std::vector{Value::i32(1000)}).has_value());
    auto after = anonymous_mappings();
    uint64_t executable_before = 0, executable_after = 0;
    for (const auto& [perms, size] : before) executable_before += perms[2] == 'x' ? size : 0;
    for (const auto& [perms, size] : after) {
        EXPECT_FALSE(perms[1] == 'w' && perms[2] == 'x') << perms;
        executable_after += perms[2] == 'x' ? size : 0;
    }
    EXPECT_GT(executable_after, executable_before);  // the code is there, read-only and executable
}
#endif

// Functions get their machine code on their first call: several threads making the first calls of one
// module's functions at once (each in its own store) all see them run, through every kind of call.
TEST(Calls, FirstCallsFromSeveralThreadsAtOnce) {
    wasm::Engine engine{tier_config()};
    auto m = compile(engine, "calls");
    auto expected = [](int32_t n) { return n * (n + 1) + n * (n + 1) / 2 + n + (n % 2 == 0 ? 1000 : 0); };
    constexpr int threads = 8;
    std::atomic<int> ready{0};
    std::vector<int32_t> got(threads, -1);
    std::vector<std::string> errors(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            wasm::Store store(engine);
            (void)store.set_fuel(10'000'000);
            auto inst = store.instantiate(m, {});
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            if (!inst) {
                errors[t] = inst.error().message;
                return;
            }
            auto r = store.call((*inst)->get_func("run"), std::vector{Value::i32(10 + t)});
            if (r)
                got[t] = static_cast<int32_t>((*r)[0].as_i32());
            else
                errors[t] = r.error().message;
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(got[t], expected(10 + t)) << errors[t];
}

// Functions turn from the interpreter to machine code after a number of calls, in the middle of a run, so
// calls cross between the tiers in both directions (direct, through a table, tail calls, recursion). Whatever
// the number, and wherever the fuel or the call depth runs out, a run gives the interpreter's result, trap
// and fuel left.
TEST(Calls, TiersCallingEachOtherAgreeWithTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    auto run = [](wasm::Engine& engine, int32_t n, uint64_t fuel, uint32_t depth) {
        wasm::Store store(engine);
        wasm::StoreLimits limits;
        limits.max_call_depth = depth;
        store.set_limits(limits);
        auto* inst = instantiate(store, compile(engine, "calls"));
        std::string text;
        for (int round = 0; round < 3; ++round) {  // later rounds find more functions compiled
            (void)store.set_fuel(fuel);
            auto r = store.call(inst->get_func("run"), std::vector{Value::i32(n + round)});
            text += r ? std::to_string((*r)[0].as_i32()) : "trap " + r.error().message;
            text += " fuel " + std::to_string(*store.get_fuel()) + "; ";
        }
        return text;
    };
    wasm::Engine interpreter(wasm::Config{true, true, false});
    for (uint32_t calls : {1u, 2u, 3u, 5u, 40u}) {
        wasm::Engine mixed(wasm::Config{true, true, true, calls});
        for (auto [n, fuel, depth] : {std::tuple{12, 100'000ull, 1000u}, {30, 2'000ull, 1000u}, {9, 100'000ull, 6u},
                                       {40, 100'000ull, 20u}, {7, 377ull, 1000u}}) {
            SCOPED_TRACE("compiled after " + std::to_string(calls) + " calls, run(" + std::to_string(n) +
                         ") with fuel " + std::to_string(fuel) + ", depth " + std::to_string(depth));
            EXPECT_EQ(run(mixed, n, fuel, depth), run(interpreter, n, fuel, depth));
        }
    }
}

// One NaN rule on every tier: a float operator whose result is NaN gives its first NaN operand, made quiet, or,
// with no NaN operand, the negative quiet NaN without payload. Every float operator runs on every pair of
// NaNs (quiet and signalling, either sign, with payloads) and numbers that make NaNs (infinities, zeros, -1),
// with NaN constants on either side of the commutative ones; each result must be the rule's and the
// interpreter's. (Before, `add` and `mul` of two NaNs gave the second one on the interpreter.)
template <class U>
struct NanWidth {
    static constexpr bool wide = sizeof(U) == 8;
    static constexpr U sign = U{1} << (8 * sizeof(U) - 1);
    static constexpr U quiet = wide ? U{1} << 51 : U{1} << 22;
    static constexpr U exponent = wide ? U{0x7FF} << 52 : U{0xFF} << 23;
    static bool is_nan(U b) { return (b & exponent) == exponent && (b & (quiet | (quiet - 1))) != 0; }
    static constexpr U generated = sign | exponent | quiet;
    static Value value(U b) { return wide ? Value::i64(static_cast<int64_t>(b)) : Value::i32(static_cast<int32_t>(b)); }
    static U bits(const Value& v) { return static_cast<U>(v.bits); }
};
using Nan32 = NanWidth<uint32_t>;
using Nan64 = NanWidth<uint64_t>;

TEST(Arithmetic, EveryTierGivesTheSameNans) {
    Guest g("nans");
    ASSERT_NE(g.inst, nullptr);
    wasm::Engine interp_engine(wasm::Config{true, true, false});
    wasm::Store interp_store(interp_engine);
    ASSERT_TRUE(interp_store.set_fuel(100'000'000));
    auto* interp = instantiate(interp_store, compile(interp_engine, "nans"));
    ASSERT_NE(interp, nullptr);
    ASSERT_TRUE(g.store.set_fuel(100'000'000));
    // Runs `name` on the tier under test and on the interpreter; both must agree, and the bits come back.
    auto call = [&](const std::string& name, std::vector<Value> args) -> std::optional<uint64_t> {
        auto r = g.store.call(g.inst->get_func(name), args);
        auto want = interp_store.call(interp->get_func(name), args);
        EXPECT_TRUE(r && want) << name;
        if (!r || !want) return std::nullopt;
        EXPECT_EQ((*r)[0].bits, (*want)[0].bits) << name << " on the interpreter";
        return (*r)[0].bits;
    };
    auto hex = [](uint64_t v) {
        std::ostringstream o;
        o << std::hex << v;
        return o.str();
    };
    auto width = [&]<class U>(const char* f, const std::vector<U>& ops, U k) {
        using W = NanWidth<U>;
        auto first_nan = [](U a, U b) -> std::optional<U> {
            if (W::is_nan(a)) return a | W::quiet;
            if (W::is_nan(b)) return b | W::quiet;
            return std::nullopt;
        };
        for (U a : ops) {
            for (const char* op : {"add", "sub", "mul", "div", "min", "max"}) {
                for (U b : ops) {
                    std::string name = std::string(f) + "." + op;
                    SCOPED_TRACE(name + " " + hex(a) + " " + hex(b));
                    auto got = call(name, {W::value(a), W::value(b)});
                    if (!got) continue;
                    if (auto want = first_nan(a, b)) {
                        EXPECT_EQ(hex(*got), hex(*want));
                    } else if (W::is_nan(static_cast<U>(*got))) {
                        EXPECT_EQ(hex(*got), hex(W::generated));
                    }
                }
            }
            for (const char* op : {"add", "sub", "mul"}) {
                SCOPED_TRACE(std::string(f) + "." + op + " with a constant, " + hex(a));
                auto left = call(std::string(f) + "." + op + "_kl", {W::value(a)});
                auto right = call(std::string(f) + "." + op + "_kr", {W::value(a)});
                if (left) {
                    EXPECT_EQ(hex(*left), hex(k | W::quiet));
                }
                if (right) {
                    EXPECT_EQ(hex(*right), hex(*first_nan(a, k)));
                }
            }
            for (const char* op : {"sqrt", "ceil", "floor", "trunc", "nearest"}) {
                SCOPED_TRACE(std::string(f) + "." + op + " " + hex(a));
                auto got = call(std::string(f) + "." + op, {W::value(a)});
                if (!got) continue;
                if (W::is_nan(a)) {
                    EXPECT_EQ(hex(*got), hex(a | W::quiet));
                } else if (W::is_nan(static_cast<U>(*got))) {
                    EXPECT_EQ(hex(*got), hex(W::generated));
                }
            }
            // Sign operations change the sign bit alone, even of a signalling NaN.
            EXPECT_EQ(call(std::string(f) + ".abs", {W::value(a)}), uint64_t{a & ~W::sign});
            EXPECT_EQ(call(std::string(f) + ".neg", {W::value(a)}), uint64_t{a ^ W::sign});
            for (U b : ops) {
                EXPECT_EQ(call(std::string(f) + ".copysign", {W::value(a), W::value(b)}),
                          uint64_t{(a & ~W::sign) | (b & W::sign)});
                if (!W::is_nan(a) && !W::is_nan(b)) continue;
                for (const char* op : {"eq", "lt", "gt", "le", "ge"})
                    EXPECT_EQ(call(std::string(f) + "." + op, {W::value(a), W::value(b)}), 0u) << op;
                EXPECT_EQ(call(std::string(f) + ".ne", {W::value(a), W::value(b)}), 1u);
            }
            if (!W::is_nan(a)) continue;
            for (const char* conv : {"i32.trunc_sat_", "i64.trunc_sat_"}) {
                for (const char* sign : {"_s", "_u"}) {
                    EXPECT_EQ(call(conv + std::string(f) + sign, {W::value(a)}), 0u) << conv << sign;
                }
            }
        }
    };
    const std::vector<uint32_t> ops32{0x7FC00000, 0x7FC00001, 0xFFC12345, 0x7F800001, 0xFFA00000, 0x7FB00000,
                                      0x3FC00000, 0x7F800000, 0xFF800000, 0,          0x80000000, 0xBF800000};
    const std::vector<uint64_t> ops64{0x7FF8000000000000, 0x7FF8000000000001, 0xFFF8123456789ABC,
                                      0x7FF0000000000001, 0xFFF4000000000000, 0x7FF2000000000000,
                                      0x3FF8000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
                                      0,                  0x8000000000000000, 0xBFF0000000000000};
    // The modules' constants: -nan:0x200001 and -nan:0x4000000000001 (signalling).
    width("f32", ops32, uint32_t{0xFFA00001});
    width("f64", ops64, uint64_t{0xFFF4000000000001});
    // Between the widths a NaN keeps its sign and the top of its payload, made quiet.
    for (uint64_t a : ops64) {
        if (!Nan64::is_nan(a)) continue;
        EXPECT_EQ(call("f32.demote_f64", {Value::i64(static_cast<int64_t>(a))}),
                  uint64_t{static_cast<uint32_t>((a >> 32 & Nan32::sign) | Nan32::exponent | Nan32::quiet |
                                                 ((a >> 29) & (Nan32::quiet - 1)))})
            << hex(a);
    }
    for (uint32_t a : ops32) {
        if (!Nan32::is_nan(a)) continue;
        EXPECT_EQ(call("f64.promote_f32", {Value::i32(static_cast<int32_t>(a))}),
                  (uint64_t{a & Nan32::sign} << 32) | Nan64::exponent | Nan64::quiet |
                      (uint64_t{a & (Nan32::quiet - 1)} << 29))
            << hex(a);
    }
}

// The call depth runs out where the interpreter's does, on every tier: plain recursion, a chain of direct
// calls and calls through the table, tail calls (which go no deeper), and a host function at the bottom of a
// chain that calls back in and finds how much deeper it can go. Fuel running out at any level of a chain, or
// the depth running out in it, leaves the depth as it was for the next call.
std::string run_depth(const wasm::Config& config, uint32_t depth, uint64_t fuel,
                      const std::vector<std::pair<const char*, int32_t>>& calls) {
    wasm::Engine engine(config);
    wasm::Store store(engine);
    wasm::StoreLimits limits;
    limits.max_call_depth = depth;
    store.set_limits(limits);
    std::string text;
    auto* probe = store.create_host_function(
        {{ValType::I32}, {ValType::I32}}, [&](wasm::Caller& caller, auto a, auto r) -> wasm::Result<void> {
            // The first `deep n` that does not return from here.
            int32_t n = 0;
            for (;; ++n) {
                auto got = caller.store.call(caller.function("deep"), std::vector{Value::i32(n)});
                if (!got) {
                    text += "(probe " + std::to_string(a[0].as_i32()) + ": " + got.error().message + " at " +
                            std::to_string(n) + ") ";
                    break;
                }
            }
            r[0] = Value::i32(n);
            return {};
        });
    auto* inst = instantiate(store, compile(engine, "depth"), {wasm::Extern::func(probe)});
    if (!inst) return "no instance";
    for (auto [func, n] : calls) {
        EXPECT_TRUE(store.set_fuel(fuel));
        auto r = store.call(inst->get_func(func), std::vector{Value::i32(n)});
        text += std::string(func) + " " + std::to_string(n) + ": " +
                (r ? std::to_string((*r)[0].as_i32()) : "trap " + r.error().message) + ", fuel " +
                std::to_string(*store.get_fuel()) + "; ";
    }
    return text;
}

TEST(Calls, TheCallDepthRunsOutWhereTheInterpretersDoes) {
    wasm::Config interpreter{true, true, false};
    const uint32_t depth = 12;
    const std::vector<std::pair<const char*, int32_t>> calls{
        {"deep", 11}, {"deep", 12}, {"deep", 11}, {"down", 0}, {"down", 1},  {"down", 4}, {"down", 10},
        {"down", 11}, {"down", 12}, {"deep", 11}, {"tail", 0}, {"tail", 30}, {"deep", 11}};
    std::string all = run_depth(interpreter, depth, 10'000'000, calls);
    // The interpreter's own account, which every tier must give: `deep 11` takes all 12 frames; from the
    // bottom of `down n` (n + 1 frames) the host finds `deep` failing at 11 - n; `tail` adds one frame in
    // all.
    EXPECT_NE(all.find("deep 11: 11, "), std::string::npos) << all;
    EXPECT_NE(all.find("deep 12: trap call stack exhausted, "), std::string::npos) << all;
    EXPECT_NE(all.find("(probe 0: call stack exhausted at 11) down 0: 11, "), std::string::npos) << all;
    EXPECT_NE(all.find("(probe 1: call stack exhausted at 10) down 1: 1010, "), std::string::npos) << all;
    EXPECT_NE(all.find("(probe 0: call stack exhausted at 7) down 4: 4007, "), std::string::npos) << all;
    EXPECT_NE(all.find("down 11: "), std::string::npos) << all;
    EXPECT_NE(all.find("down 12: trap call stack exhausted, "), std::string::npos) << all;
    EXPECT_NE(all.find("(probe 1: call stack exhausted at 9) tail 30: 1009, "), std::string::npos) << all;
    EXPECT_EQ(run_depth(tier_config(), depth, 10'000'000, calls), all);
    // Fuel running out at every level, in the chain and in the host's calls back in.
    const std::vector<std::pair<const char*, int32_t>> chain{{"down", 4}, {"tail", 3}, {"deep", 11}};
    std::string one = run_depth(interpreter, depth, 10'000'000, {{"down", 4}});
    uint64_t used = 10'000'000 - std::stoull(one.substr(one.rfind("fuel ") + 5));
    for (uint64_t fuel = 1; fuel <= used + 1; ++fuel) {
        SCOPED_TRACE("fuel " + std::to_string(fuel));
        EXPECT_EQ(run_depth(tier_config(), depth, fuel, chain), run_depth(interpreter, depth, fuel, chain));
    }
}

// Values kept across calls of every kind (direct, through the table, into the host, into the runtime for an
// operator) come back unchanged, however many there are.
TEST(Calls, ValuesLiveAcrossCallsOfEveryKindAreKept) {
    auto run = [](const wasm::Config& config, int32_t n) {
        wasm::Engine engine(config);
        wasm::Store store(engine);
        auto* twice = store.create_host_function(
            {{ValType::I32}, {ValType::I32}}, [](wasm::Caller&, auto a, auto r) -> wasm::Result<void> {
                r[0] = Value::i32(a[0].as_i32() * 2);
                return {};
            });
        auto* inst = instantiate(store, compile(engine, "pressure"), {wasm::Extern::func(twice)});
        if (!inst) return std::string("no instance");
        if (config.consume_fuel) {
            EXPECT_TRUE(store.set_fuel(1'000'000));
        }
        std::string text;
        for (int round = 0; round < 3; ++round) {  // later rounds on code made after the first
            auto r = store.call(inst->get_func("run"), std::vector{Value::i32(n)});
            text += (r ? std::to_string((*r)[0].as_i32()) : "trap " + r.error().message) + "; ";
        }
        return text;
    };
    for (int32_t n : {0, 1, 6, 123457, -9}) {
        SCOPED_TRACE("run(" + std::to_string(n) + ")");
        std::string expected = run(wasm::Config{true, true, false}, n);
        EXPECT_EQ(expected.find("trap"), std::string::npos) << expected;
        EXPECT_EQ(run(tier_config(), n), expected);
        // Without fuel and epoch checks a call can be a function's first operation.
        EXPECT_EQ(run(tier_config(false, false), n), expected);
    }
}

// Values kept in registers across calls come back unchanged however the callee leaves: callers and callees as
// optimised code, baseline code or on the interpreter, callees leaving by return, tail call (direct, to
// themselves, through the table) or trap, a loop going on in optimised code within the call, and the host
// calling back in (where the call back in traps at every depth). Each transcript runs `run` four times in one
// store, so later rounds run code made during the earlier ones; fuel runs out at points spread over a round.
TEST(Calls, ValuesKeptAcrossCallsComeBackHoweverTheCalleeLeaves) {
    auto run = [](const wasm::Config& config, int32_t n, uint64_t fuel) {
        wasm::Engine engine(config);
        wasm::Store store(engine);
        std::string text;
        wasm::Instance* inst = nullptr;
        auto* reenter = store.create_host_function(
            {{ValType::I32}, {ValType::I32}},
            [&](wasm::Caller& caller, auto a, auto r) -> wasm::Result<void> {
                int32_t sum = 0;
                for (int32_t d : {a[0].as_i32() & 7, (a[0].as_i32() & 7) + 1}) {  // one of them traps
                    auto got = caller.store.call(inst->get_func("deep"), std::vector{Value::i32(d)});
                    text += "(deep " + std::to_string(d) + ": " +
                            (got ? std::to_string((*got)[0].as_i32()) : got.error().message) + ") ";
                    sum += got ? (*got)[0].as_i32() : 1000 + d;
                }
                r[0] = Value::i32(sum);
                return {};
            });
        inst = instantiate(store, compile(engine, "kept"), {wasm::Extern::func(reenter)});
        if (!inst) return std::string("no instance");
        if (config.consume_fuel) {
            EXPECT_TRUE(store.set_fuel(fuel));
        }
        for (int round = 0; round < 4; ++round) {
            auto r = store.call(inst->get_func("run"), std::vector{Value::i32(n)});
            text += (r ? std::to_string((*r)[0].as_i32()) : "trap " + r.error().message);
            if (config.consume_fuel) text += ", fuel " + std::to_string(*store.get_fuel());
            text += "; ";
        }
        return text;
    };
    // (calls on the interpreter, its back-edges before a loop moves, calls and rounds before optimising)
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> moves{
        {0, 0, 2}, {0, 0, 40}, {1000, 1, 1}, {1, 3, 3}};
    for (int32_t n : {0, 1, 6, 7, 123457, -1}) {
        std::string expected = run(wasm::Config{true, true, false}, n, 1'000'000);
        if (n == -1)
            EXPECT_NE(expected.find("trap unreachable"), std::string::npos) << expected;
        else
            EXPECT_EQ(expected.find("trap"), std::string::npos) << expected;
        EXPECT_NE(expected.find(": unreachable) "), std::string::npos) << expected;
        uint64_t used = 1'000'000 - std::stoull(expected.substr(expected.find("fuel ") + 5));
        for (uint64_t fuel :
             {uint64_t{1'000'000}, used, used - 1, used / 2, used / 3, 4 * used / 5, used / 9}) {
            SCOPED_TRACE("run(" + std::to_string(n) + "), fuel " + std::to_string(fuel));
            std::string want = run(wasm::Config{true, true, false}, n, fuel);
            EXPECT_EQ(run(tier_config(), n, fuel), want);
            if (!native_tier()) continue;
            for (auto [calls, back_edges, rounds] : moves) {
                wasm::Config c{true, true, true, calls};
                c.interpreted_back_edges = back_edges;
                c.optimize_after = rounds;
                EXPECT_EQ(run(c, n, fuel), want)
                    << calls << " calls, " << back_edges << " back-edges, " << rounds << " rounds";
            }
        }
        // Without fuel and epoch checks.
        std::string unbudgeted = run(wasm::Config{false, false, false}, n, 0);
        EXPECT_EQ(run(tier_config(false, false), n, 0), unbudgeted);
    }
}

// One call of a function of "loops" in a fresh engine (so that nothing is compiled before it), with a host
// function `tick` that advances the epoch on odd arguments and an epoch callback that lets two deadlines pass
// and stops at the third. A module that exports a global `g` has `tick` add its argument to it and the
// callback add 100 times its count. Gives the results or the trap, the fuel left, how often the host and the
// callback ran, and the exported `g` and memory (a checksum) if there are; `tick_at`, when given, receives
// the native stack address of each host call.
std::string run_loops(const wasm::Config& config, const std::string& func, const std::vector<int32_t>& args,
                      uint32_t depth, uint64_t fuel, std::vector<uintptr_t>* tick_at = nullptr,
                      const char* module = "loops", uint32_t stack_slots = 0) {
    wasm::Engine engine(config);
    wasm::Store store(engine);
    wasm::StoreLimits limits;
    limits.max_call_depth = depth;
    if (stack_slots) limits.value_stack_slots = stack_slots;
    store.set_limits(limits);
    int ticks = 0, callbacks = 0;
    std::string seen;  // the fuel left as the host finds it at each call of it and each epoch callback
    auto note_fuel = [&](wasm::Store& s, char what) { seen += " " + std::string(1, what) + std::to_string(*s.get_fuel()); };
    wasm::Global* g = nullptr;
    auto add_to_g = [&](uint32_t k) {
        if (g) {
            EXPECT_TRUE(g->set(Value::i32(g->get().as_i32() + k)).has_value());
        }
    };
    auto* tick = store.create_host_function(
        {{ValType::I32}, {ValType::I32}}, [&](wasm::Caller&, auto a, auto r) -> wasm::Result<void> {
            int here = 0;
            if (tick_at) tick_at->push_back(reinterpret_cast<uintptr_t>(&here));
            ++ticks;
            note_fuel(store, 't');
            add_to_g(a[0].as_i32());
            if (a[0].as_i32() % 2) engine.increment_epoch();
            r[0] = Value::i32(a[0].as_i32() * 3);
            return {};
        });
    store.set_epoch_deadline(1);
    store.set_epoch_deadline_callback([&](wasm::Store& s) -> wasm::Result<wasm::DeadlineAction> {
        note_fuel(s, 'c');
        add_to_g(100 * static_cast<uint32_t>(++callbacks));
        return callbacks < 3 ? wasm::DeadlineAction::continue_for(1) : wasm::DeadlineAction::stop();
    });
    auto* inst = instantiate(store, compile(engine, module), {wasm::Extern::func(tick)});
    if (!inst) return "no instance";
    g = inst->get_global("g");
    EXPECT_TRUE(store.set_fuel(fuel));
    std::vector<Value> in;
    for (int32_t a : args) in.push_back(Value::i32(a));
    auto r = store.call(inst->get_func(func), in);
    std::string text;
    if (r) {
        for (const Value& v : *r) text += std::to_string(v.bits) + " ";
    } else {
        text = "trap " + r.error().message;
    }
    text += "; fuel " + std::to_string(*store.get_fuel()) + ", ticks " + std::to_string(ticks) +
            ", callbacks " + std::to_string(callbacks);
    if (g) text += ", g " + std::to_string(g->get().as_i32());
    if (wasm::Memory* memory = inst->get_memory("memory")) {
        uint64_t sum = 0;
        for (uint64_t k = 0; k < memory->size_bytes(); ++k) sum = sum * 31 + memory->data()[k];
        text += ", pages " + std::to_string(memory->size_pages()) + ", memory " + std::to_string(sum);
    }
    return text + ", host saw" + seen;
}

// The fuel levels worth trying for a run whose transcript on ample fuel is `all`: ample, exactly what it
// used, one less, half, and every `step`-th level below `below` (fuel that runs out before, at and after a
// switch of tier, and fuel that just does or does not suffice).
std::vector<uint64_t> fuels_around(const std::string& all, uint64_t below, uint64_t step) {
    uint64_t used = 1'000'000 - std::stoull(all.substr(all.find("fuel ") + 5));
    std::vector<uint64_t> fuels{1'000'000, used, used - 1, used / 2};
    for (uint64_t f = 1; f < std::min<uint64_t>(used, below); f += step) fuels.push_back(f);
    return fuels;
}

// Whether the transcript `all` ends as `ends` says: "returns", or the trap's text.
void expect_ends_as(const std::string& all, const char* ends, const std::string& func) {
    if (std::string(ends) == "returns")
        EXPECT_EQ(all.find("trap"), std::string::npos) << func << ": " << all;
    else
        EXPECT_NE(all.find(ends), std::string::npos) << func << ": " << all;
}

// A call that goes round a loop long enough on the interpreter goes on as machine code at that loop's header,
// with its frame as it stands. Wherever that happens, and wherever the fuel, the call depth or the epoch
// deadline runs out or a trap comes (right after the switch too), the call ends as on the interpreter.
TEST(Loops, SwitchingToMachineCodeAtALoopHeaderAgreesWithTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    struct Case {
        const char* func;
        std::vector<int32_t> args;
        uint32_t depth;
        const char* ends;  // how the run ends with fuel to spare, to show the case tests what it says
    };
    const Case cases[] = {
        {"nested", {9}, 100, "returns"},
        {"carried", {23}, 100, "returns"},
        {"divide", {6}, 100, "integer divide by zero"},
        {"callee_traps", {5}, 100, "integer divide by zero"},
        {"calls", {4, 3}, 100, "returns"},
        {"calls", {5, 3}, 100, "interrupt"},
        {"calls", {6, 4}, 5, "call stack exhausted"},
        {"first", {12}, 100, "returns"},
        {"tail_after_loop", {12}, 100, "returns"},
        {"tail_chain", {12}, 100, "returns"},
    };
    wasm::Config interpreter{true, true, false};
    for (const Case& c : cases) {
        std::string all = run_loops(interpreter, c.func, c.args, c.depth, 1'000'000);
        expect_ends_as(all, c.ends, c.func);
        const std::vector<uint64_t> fuels = fuels_around(all, 80, 3);
        for (auto [calls, back_edges] :
             {std::pair{1000u, 0u}, {1000u, 1u}, {1000u, 2u}, {1000u, 7u}, {1000u, 40u}, {1u, 1u}}) {
            wasm::Config mixed{true, true, true, calls};
            mixed.interpreted_back_edges = back_edges;
            for (uint64_t fuel : fuels) {
                SCOPED_TRACE(std::string(c.func) + " after " + std::to_string(back_edges) + " back-edges, " +
                             std::to_string(calls) + " calls, fuel " + std::to_string(fuel));
                EXPECT_EQ(run_loops(mixed, c.func, c.args, c.depth, fuel),
                          run_loops(interpreter, c.func, c.args, c.depth, fuel));
            }
        }
    }
}

// The switch does happen inside the running call: the host calls of its later rounds come from machine code,
// below the interpreter on the native stack.
// Baseline code that has run a function's calls and loop rounds long enough has it made again by the
// optimising compiler; a call running a loop goes on in the new code at that loop's header. Wherever that
// happens, from the interpreter or from baseline code, and wherever the fuel, the call depth or the epoch
// deadline runs out or a trap comes, the call ends as on the interpreter.
TEST(Loops, MovingToOptimisedCodeWithinACallAgreesWithTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    struct Case {
        const char* func;
        std::vector<int32_t> args;
        uint32_t depth;
    };
    const Case cases[] = {
        {"nested", {9}, 100},   {"carried", {23}, 100}, {"divide", {6}, 100}, {"callee_traps", {5}, 100},
        {"calls", {4, 3}, 100}, {"calls", {5, 3}, 100}, {"calls", {6, 4}, 5}, {"first", {12}, 100},
        {"tail_after_loop", {12}, 100},
    };
    // With and without epoch checks: loop headers without one move too.
    for (bool epochs : {true, false}) {
        wasm::Config interpreter{true, epochs, false};
        for (const Case& c : cases) {
            std::string all = run_loops(interpreter, c.func, c.args, c.depth, 1'000'000);
            const std::vector<uint64_t> fuels = fuels_around(all, 80, 3);
            // (calls on the interpreter, back-edges on the interpreter, calls and loop rounds as baseline
            // code)
            for (auto [calls, back_edges, rounds] : {std::tuple{0u, 0u, 1u},
                                                     {0u, 0u, 2u},
                                                     {0u, 0u, 5u},
                                                     {1000u, 1u, 1u},
                                                     {1u, 3u, 3u},
                                                     {0u, 0u, 40u}}) {
                wasm::Config tiered{true, epochs, true, calls};
                tiered.interpreted_back_edges = back_edges;
                tiered.optimize_after = rounds;
                for (uint64_t fuel : fuels) {
                    SCOPED_TRACE(std::string(c.func) + " optimised after " + std::to_string(rounds) +
                                 " rounds, " + std::to_string(calls) + " calls, fuel " +
                                 std::to_string(fuel) + (epochs ? "" : ", no epoch checks"));
                    EXPECT_EQ(run_loops(tiered, c.func, c.args, c.depth, fuel),
                              run_loops(interpreter, c.func, c.args, c.depth, fuel));
                }
            }
        }
    }
}

// Calls of small functions that run straight through are replaced by their code in optimised machine code;
// the call's checks stay: wherever the fuel, the call depth, the value stack or the epoch deadline runs out, or
// the callee traps, the call ends as on the interpreter.
TEST(Calls, InlinedCallsEndAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    struct Case {
        std::vector<int32_t> args;  // rounds, first round loading out of bounds, round dividing by zero
        uint32_t depth, stack_slots;
        const char* ends;
    };
    const Case cases[] = {
        {{20, 100, 100}, 100, 0, "returns"},
        {{17, 101, 100}, 100, 0, "interrupt"},
        {{20, 7, 100}, 100, 0, "out of bounds memory access"},
        {{20, 100, 5}, 100, 0, "integer divide by zero"},
        {{3, 100, 100}, 1, 0, "call stack exhausted"},
        {{3, 100, 100}, 100, 12, "call stack exhausted"},
    };
    wasm::Config interpreter{true, true, false};
    for (const Case& c : cases) {
        std::string all = run_loops(interpreter, "run", c.args, c.depth, 1'000'000, nullptr, "inline", c.stack_slots);
        expect_ends_as(all, c.ends, "run");
        const std::vector<uint64_t> fuels = fuels_around(all, 120, 2);
        for (uint32_t rounds : {0u, 3u}) {
            wasm::Config optimized{true, true, true, 0};
            optimized.optimize_after = rounds;
            optimized.guard_regions = tier_name() != "explicit";
            for (uint64_t fuel : fuels) {
                SCOPED_TRACE(std::string(c.ends) + ", optimised after " + std::to_string(rounds) + ", fuel " +
                             std::to_string(fuel));
                EXPECT_EQ(run_loops(optimized, "run", c.args, c.depth, fuel, nullptr, "inline", c.stack_slots),
                          run_loops(interpreter, "run", c.args, c.depth, fuel, nullptr, "inline", c.stack_slots));
            }
        }
    }
}

// Runs each case of `module` (through `run_loops`) on the optimising tier (from the first call, and moving
// there from baseline code or from the interpreter within the call; with guard regions and with explicit
// checks) at every fuel level that matters, against the interpreter; each case must end as `ends` says.
struct EndsAs {
    const char* func;
    std::vector<int32_t> args;
    const char* ends;  // "returns", or the trap's text
};
// Fuel levels below `below` are tried every `step`-th. `tierings`: (optimised after this many calls and loop
// rounds; from the interpreter after this many back-edges, 0: baseline code from the first call).
using Tierings = std::vector<std::pair<uint32_t, uint32_t>>;
void optimised_runs_end_as_on_the_interpreter(const char* module, const std::vector<EndsAs>& cases,
                                              uint64_t below = 60, uint64_t step = 5,
                                              const Tierings& tierings = {{0, 0}, {2, 0}, {5, 3}}) {
    wasm::Config interpreter{true, true, false};
    for (const EndsAs& c : cases) {
        std::string all = run_loops(interpreter, c.func, c.args, 100, 1'000'000, nullptr, module);
        expect_ends_as(all, c.ends, c.func);
        const std::vector<uint64_t> fuels = fuels_around(all, below, step);
        for (auto [rounds, back_edges] : tierings) {
            for (bool guards : {true, false}) {
                wasm::Config optimized{true, true, true, back_edges ? 1000u : 0u};
                optimized.interpreted_back_edges = back_edges;
                optimized.optimize_after = rounds;
                optimized.guard_regions = guards;
                for (uint64_t fuel : fuels) {
                    SCOPED_TRACE(std::string(c.func) + " optimised after " + std::to_string(rounds) +
                                 ", fuel " + std::to_string(fuel) + (guards ? "" : ", explicit checks"));
                    EXPECT_EQ(run_loops(optimized, c.func, c.args, 100, fuel, nullptr, module),
                              run_loops(interpreter, c.func, c.args, 100, fuel, nullptr, module));
                }
            }
        }
    }
}

// A loop calling through a table whose element changes under it (by `table.set`, `table.fill`, `table.copy`,
// `table.grow`, `table.init` after `elem.drop`) calls what the element holds in each round: another function,
// the host, a structurally equal type; and traps as on the interpreter at null, another type, an index past
// the end.
TEST(Calls, ElementsChangedWhileALoopCallsThroughThemAreCalledAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    const char* undefined = "undefined element";
    const char* uninitialized = "uninitialized element";
    const char* mismatch = "indirect call type mismatch";
    const std::vector<EndsAs> cases = {
        {"by_set", {9}, "returns"},
        {"by_set", {12}, uninitialized},
        {"by_fill", {5}, "returns"},
        {"by_fill", {8}, mismatch},
        {"by_copy", {7}, "returns"},
        {"by_copy", {9}, uninitialized},
        {"by_grow", {5, 0}, "returns"},
        {"by_grow", {8, 0}, undefined},
        {"by_grow", {8, 3}, undefined},
        {"by_init", {6}, "returns"},
        {"by_init", {9}, "out of bounds table access"},
    };
    optimised_runs_end_as_on_the_interpreter("indirect", cases);
}

// What calls through a table shared by two instances (each one's functions are the other's foreign ones)
// give while the host changes it between calls, each call made three times (so that code moves between tiers
// on the way), as one text.
std::string shared_table_transcript(const wasm::Config& config) {
    wasm::Engine engine(config);
    wasm::Store store(engine);
    const wasm::FuncType ii{{ValType::I32}, {ValType::I32}};
    auto* tick = store.create_host_function(ii, [](wasm::Caller&, auto a, auto r) -> wasm::Result<void> {
        r[0] = Value::i32(a[0].as_i32() * 3 + 1);
        return {};
    });
    auto* times5 = store.create_host_function(ii, [](wasm::Caller&, auto a, auto r) -> wasm::Result<void> {
        r[0] = Value::i32(a[0].as_i32() * 5);
        return {};
    });
    auto* main = instantiate(store, compile(engine, "indirect"), {wasm::Extern::func(tick)});
    if (!main) return "no instance";
    wasm::Table* t = main->get_table("table");
    auto* other = instantiate(store, compile(engine, "indirect_other"), {wasm::Extern::table(t)});
    if (!other) return "no instance";
    auto element = [&](uint64_t i) { return t->get(i).value().as_funcref(); };
    wasm::Function *double_fn = element(0), *inc = element(1), *triple = element(5);
    std::string text;
    auto call = [&](wasm::Instance* in, const char* f, std::vector<int32_t> args) {
        std::vector<Value> v;
        for (int32_t a : args) v.push_back(Value::i32(static_cast<uint32_t>(a)));
        text += f;
        for (int round = 0; round < 3; ++round) {
            EXPECT_TRUE(store.set_fuel(1'000'000));
            auto r = store.call(in->get_func(f), v);
            text += r ? " " + std::to_string((*r)[0].as_i32()) : " trap " + r.error().message;
        }
        text += "\n";
    };
    auto set = [&](uint64_t i, wasm::Function* f) { EXPECT_TRUE(t->set(i, Value::funcref(f)).has_value()); };
    call(main, "call_at", {5, 10});   // the other instance's function
    call(other, "call_at", {0, 10});  // and the reverse
    call(other, "call_at", {5, 10});  // its own
    call(other, "sum_at", {5, 4});
    call(main, "call_same_shape", {0, 10});  // a type declared twice is one type
    call(other, "call_at", {1, 10});
    call(main, "call_at", {6, 1});  // the other's function of another type
    call(main, "call_other_type", {0});
    call(main, "call_at", {2, 4});  // the host function placed by the element segment
    set(0, times5);
    call(main, "call_at", {0, 4});
    call(other, "sum_at", {0, 3});
    set(0, triple);
    call(main, "call_at", {0, 4});
    set(5, double_fn);
    call(other, "call_at", {5, 4});
    call(other, "sum_at", {5, 3});
    set(1, nullptr);
    call(main, "call_at", {1, 4});
    call(other, "call_at", {1, 4});
    call(main, "call_at", {8, 4});
    EXPECT_EQ(t->grow(2, Value::funcref(inc)).value(), std::optional<uint64_t>(8));
    call(main, "call_at", {8, 4});
    call(other, "sum_at", {9, 3});
    call(main, "call_at", {10, 4});
    call(main, "call_at", {-1, 4});
    return text;
}

TEST(Calls, TablesChangedByTheHostAndAnotherInstanceAreCalledAsOnTheInterpreter) {
    std::string want = shared_table_transcript(wasm::Config{true, true, false});
    EXPECT_EQ(
        want,
        "call_at 30 30 30\n"
        "call_at 20 20 20\n"
        "call_at 30 30 30\n"
        "sum_at 366330 366330 366330\n"
        "call_same_shape 20 20 20\n"
        "call_at 11 11 11\n"
        "call_at trap indirect call type mismatch trap indirect call type mismatch trap indirect call type "
        "mismatch\n"
        "call_other_type trap indirect call type mismatch trap indirect call type mismatch trap indirect "
        "call "
        "type mismatch\n"
        "call_at 13 13 13\n"
        "call_at 20 20 20\n"
        "sum_at 14730 14730 14730\n"
        "call_at 12 12 12\n"
        "call_at 8 8 8\n"
        "sum_at 5892 5892 5892\n"
        "call_at trap uninitialized element trap uninitialized element trap uninitialized element\n"
        "call_at trap uninitialized element trap uninitialized element trap uninitialized element\n"
        "call_at trap undefined element trap undefined element trap undefined element\n"
        "call_at 5 5 5\n"
        "sum_at 3939 3939 3939\n"
        "call_at trap undefined element trap undefined element trap undefined element\n"
        "call_at trap undefined element trap undefined element trap undefined element\n");
    EXPECT_EQ(shared_table_transcript(tier_config()), want);
    wasm::Config tiering = tier_config();
    tiering.optimize_after = 2;
    EXPECT_EQ(shared_table_transcript(tiering), want);
}

// Loops that call nothing keep the globals they read in registers (loaded before the loop); whatever changes
// a global or the memory during a run (the host, the epoch callback, a call, a `global.set`, `memory.grow`
// in the loop or in a callee) is seen as on the interpreter, however the run ends (and after a trap, the
// memory holds the same stores).
TEST(Loops, ChangedGlobalsAndMemoryAreSeenAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    const std::vector<EndsAs> cases = {
        {"by_callback", {4}, "returns"},
        {"by_callback", {6}, "interrupt"},
        {"by_host", {5}, "returns"},
        {"by_call", {5}, "returns"},
        {"joined", {0}, "returns"},
        {"joined", {3}, "returns"},
        {"joined", {4}, "returns"},
        {"grow_here", {3}, "returns"},
        {"grow_here", {6}, "out of bounds memory access"},
        {"grow_callee", {6}, "out of bounds memory access"},
        {"trap_after_stores", {20, 30}, "returns"},
        {"trap_after_stores", {20, 9}, "out of bounds memory access"},
    };
    optimised_runs_end_as_on_the_interpreter("invariants", cases);
}

// An explicit bounds check made before branches join covers an access after the join only as far as every way
// to it checked the same address, not written since: accesses past that are checked and trap as on the
// interpreter.
TEST(Bounds, ChecksCarriedAcrossBranchesTrapAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    const char* oob = "out of bounds memory access";
    const std::vector<EndsAs> cases = {
        {"both_ways", {65528, 1}, "returns"}, {"both_ways", {65532, 1}, oob},
        {"both_ways", {65532, 0}, oob},       {"one_way", {100, 1}, "returns"},
        {"one_way", {65535, 1}, oob},         {"one_way", {65535, 0}, oob},
        {"written", {30000, 1}, "returns"},   {"written", {65535, 0}, "returns"},
        {"written", {65535, 1}, oob},         {"table", {65535, 1}, "returns"},
        {"table", {65534, 2}, "returns"},     {"table", {65535, 0}, oob},
        {"table", {65535, 2}, oob},           {"looped", {30000, 3}, "returns"},
        {"looped", {40000, 3}, oob},
    };
    optimised_runs_end_as_on_the_interpreter("checks", cases);
}

// An interpreter loop whose handlers all jump back to one dispatch block (opcode loaded, its case looked up,
// `br_table`): in optimised code each jump runs a copy of that block. The header's charge and epoch check are
// made in every copy as at the header, so the fuel runs out at every level, the epoch callback runs and stops
// the run, and the dispatch's load traps, each as on the interpreter; values kept in registers and in memory
// come through every copy. The table's address (a constant plus a shifted value, one `lea`) wraps at 32 bits.
TEST(Loops, DispatchReachedFromEveryHandlerRunsAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    // Every fuel level of the shorter runs (one round of the program, up to its end or its trap).
    optimised_runs_end_as_on_the_interpreter("dispatch",
                                             {
                                                 {"run", {1, 65536}, "out of bounds memory access"},
                                                 {"run", {1, 13}, "returns"},
                                                 {"scaled", {0}, "returns"},
                                                 {"scaled", {0x3fffffff}, "returns"},
                                                 {"scaled", {-1}, "returns"},
                                                 {"scaled", {1}, "out of bounds memory access"},
                                             },
                                             1000, 1);
    optimised_runs_end_as_on_the_interpreter("dispatch",
                                             {{"run", {2, 0}, "returns"}, {"run", {30, 0}, "interrupt"}});
}

// Parameters a function never writes are read where the caller put them, in the interpreter's frame, also
// after calls, the epoch callback and a move to optimised code within the call, wherever the fuel runs out or a
// trap comes; tail calls and several results that write them there in another order pass and return the
// values they held.
TEST(Calls, ParametersReadInTheFrameEndAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    optimised_runs_end_as_on_the_interpreter("params",
                                             {
                                                 {"run", {12, 2, 100, 0}, "returns"},
                                                 {"run", {5, 3, 100, 0}, "returns"},
                                                 {"run", {12, 3, 100, 0}, "interrupt"},
                                                 {"run", {12, 2, 7, 1}, "integer divide by zero"},
                                                 {"run", {12, 2, 7, 2}, "out of bounds memory access"},
                                             },
                                             400, 3);
    // The baseline's `memory.size`, called from optimised code that holds values in every register it may
    // use, after the memory has grown and when it has not.
    optimised_runs_end_as_on_the_interpreter("params",
                                             {{"sizes", {77, 2}, "returns"}, {"sizes", {5, 0}, "returns"}});
}

// `br_table`s whose selector is a loaded word, byte, sign-extended byte, masked word, and one with only its
// default, each in an interpreter's dispatch block that every handler jumps back to: selectors in range, just
// past the targets, far past them and negative reach the same handlers at every fuel level as on the
// interpreter, and a dispatch load past the memory's end traps as there.
TEST(Loops, JumpTablesTakeEverySelectorAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    optimised_runs_end_as_on_the_interpreter("dispatch",
                                             {
                                                 {"words", {1024}, "returns"},
                                                 {"bytes", {1536}, "returns"},
                                                 {"signed", {1536}, "returns"},
                                                 {"masked", {1024}, "returns"},
                                                 {"single", {1024, 1064}, "returns"},
                                                 {"bytes", {65530}, "out of bounds memory access"},
                                             },
                                             1000, 1);
}

// A `br_table` whose selector is a value less a constant (the optimising tier indexes its table by the value,
// the first entries the default) routes every value as on the interpreter: below the constant, each target,
// just and far past them, for a loaded word and for a byte kept in a local. Loads from a constant plus an
// index whose largest value is known, shifted (addressed by the access itself), read the same words, wrap
// around 2^32 where the sum does, trap past the memory's end and with an offset past a displacement's reach,
// and a local that held a byte and then something larger (written again, or joined from a branch) is not
// taken for a byte.
TEST(Loops, SelectorsLessAConstantAndScaledIndexesEndAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    const char* oob = "out of bounds memory access";
    optimised_runs_end_as_on_the_interpreter("dispatch",
                                             {
                                                 {"biased", {1088}, "returns"},
                                                 {"biased_bytes", {1600}, "returns"},
                                                 {"indexed", {1536}, "returns"},
                                                 {"indexed", {1539}, "returns"},
                                                 {"rebound", {1536, 0x40000000, 1}, "returns"},
                                                 {"rebound", {1538, 0x40000040, 0}, "returns"},
                                                 {"wrapped", {1542}, "returns"},
                                                 {"wrapped", {1536}, oob},
                                                 {"near_end", {1542}, "returns"},
                                                 {"near_end", {1539}, oob},
                                                 {"far_offset", {1536}, oob},
                                             },
                                             400, 3);
}

// NaN-boxed words' tags tested by masking and comparing, and upper halves taken out by shifts and wraps (the
// optimising compiler compares a shifted word instead of the mask, and drops a wrap whose value has no upper
// half), and one bit of a word set, flipped or cleared by a 64-bit constant (a bit instruction there): results,
// fuel, the memory, and a wrapped address reaching past the memory's end, as on the interpreter at every fuel
// level.
TEST(Arithmetic, BoxedWordsTagsAndWrapsEndAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    optimised_runs_end_as_on_the_interpreter("boxed",
                                             {
                                                 {"tags", {3, 1}, "returns"},
                                                 {"tags", {20, 100}, "returns"},
                                                 {"tags", {20, 10}, "out of bounds memory access"},
                                                 {"bits", {0}, "returns"},
                                                 {"bits", {-1}, "returns"},
                                                 {"bits", {0x12345}, "returns"},
                                             },
                                             600, 7);
}

// A local that a loop's header writes with a constant and whose handlers read before writing it (read as the
// constant there; the constant written instead on the ways that bring it into a join with other values: before
// a jump or a conditional branch, and on a way of their own for the table's targets) ends as on the interpreter:
// runs through every handler that reads, rewrites or passes the constant on, to the exit opcode, to the epoch
// callback's stop, and at every fuel level of the shorter runs.
TEST(Loops, ConstantsWrittenAtADispatchHeaderEndAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    optimised_runs_end_as_on_the_interpreter("remat",
                                             {
                                                 {"run", {6, 0}, "returns"},
                                                 {"run", {14, 2}, "returns"},
                                                 {"run", {40, 0}, "returns"},
                                                 {"run", {400, 1}, "returns"},
                                                 {"run", {400, 33}, "interrupt"},
                                             },
                                             300, 3);
}

// Charges that optimised code carries forward from regions that run nothing observable to the next region that
// charges (through forward branches, joins reached with different charges, a copied dispatch block) end as on
// the interpreter at every fuel level of a run: the fuel left, where it runs out, and traps inside the carrying
// regions (out of bounds, division by zero) that must still see the charges due before them; a branch out of a
// block, taken or not, with values to drop between two loops; a jump back to a plain loop's header, which
// tests the charge it brings.
TEST(Fuel, ChargesCarriedForwardEndAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    optimised_runs_end_as_on_the_interpreter("carried",
                                             {
                                                 {"run", {40, 1000, 1000}, "returns"},
                                                 {"run", {40, 22, 1000}, "out of bounds memory access"},
                                                 {"run", {40, 1000, 26}, "integer divide by zero"},
                                                 {"run", {400, 1000, 1000}, "interrupt"},
                                                 {"leave", {0}, "returns"},
                                                 {"leave", {1}, "returns"},
                                                 {"rounds", {30}, "returns"},
                                             },
                                             1200, 3);
}

// Loops whose ways back carry charges to the header, of different sizes on different ways (see `round_trip`):
// the header's charge pays them, and every fuel level ends as on the interpreter, including the fuel the host
// finds at its calls and at epoch callbacks inside the loop, traps in the carrying regions, and loops entered
// from the interpreter at their header.
TEST(Fuel, ChargesCarriedRoundALoopEndAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    optimised_runs_end_as_on_the_interpreter("carried",
                                             {
                                                 {"round_trip", {9, 1000, 1000}, "returns"},
                                                 {"round_trip", {60, 1000, 1000}, "interrupt"},
                                                 {"round_trip", {60, 7, 1000}, "out of bounds memory access"},
                                                 {"round_trip", {60, 1000, 5}, "integer divide by zero"},
                                             },
                                             400, 3);
}

// Locals that hold unrelated values one after another (a counter reused for a second loop, a temporary that
// becomes a running value, one read as zero and then reused) while more values live across the loops than
// there are registers: optimised code, from the first call and entered at a loop header from the interpreter,
// ends as on the interpreter at every fuel level of the runs, after the epoch callback and at the read past
// the memory's end.
TEST(Loops, LocalsReusedForUnrelatedValuesEndAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    optimised_runs_end_as_on_the_interpreter("reused",
                                             {
                                                 {"run", {12, -1}, "returns"},
                                                 {"run", {13, -1}, "returns"},
                                                 {"run", {20, 9}, "out of bounds memory access"},
                                             },
                                             1500, 7);
}

// Callees made by the optimising compiler one at a time, each placed on its own, while the loop calling them
// runs optimised code already and calls them again: wherever the fuel runs out (in each callee's new code
// too, in its trap stubs at the code's end), at the out-of-bounds read and at the epoch callback that stops
// the run, the call ends as on the interpreter.
TEST(Calls, CalleesOptimisedOneAtATimeWhileTheirCallerRunsEndAsOnTheInterpreter) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    // Fuel levels 29 apart over the whole run (a round takes about 365).
    optimised_runs_end_as_on_the_interpreter("tierup",
                                             {
                                                 {"run", {16, 99, 99}, "returns"},
                                                 {"run", {16, 13, 99}, "out of bounds memory access"},
                                                 {"run", {16, 99, 11}, "interrupt"},
                                             },
                                             100'000, 29, {{4, 0}, {10, 0}, {6, 2}});
}

TEST(Loops, ALongLoopGoesOnAsMachineCodeWithinTheCall) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    wasm::Config config{true, true, true, 1000};
    config.interpreted_back_edges = 2;
    std::vector<uintptr_t> at;
    run_loops(config, "calls", {4, 1}, 100, 1'000'000, &at);
    ASSERT_EQ(at.size(), 4u);
    EXPECT_EQ(at[0], at[1]);  // rounds on the interpreter
    EXPECT_LT(at[3], at[0]);  // rounds as machine code
    at.clear();
    run_loops(wasm::Config{true, true, false}, "calls", {4, 1}, 100, 1'000'000, &at);
    ASSERT_EQ(at.size(), 4u);
    EXPECT_EQ(at[3], at[0]);
}

// Back-edges are counted on from one call to the next: a function that goes round its loop only a few times
// in each of many calls (each call a run of the interpreter of its own) moves to machine code as well, and its
// results stay the interpreter's.
TEST(Loops, ShortLoopsOfManyCallsGoOnAsMachineCode) {
    if (!native_tier()) GTEST_SKIP() << "only the interpreter runs here";
    auto results = [](wasm::Config config, size_t* compiled) {
        config.interpreted_back_edges = 10;
        wasm::Engine engine(config);
        wasm::Store store(engine);
        auto* tick = store.create_host_function({{ValType::I32}, {ValType::I32}},
                                                [](wasm::Caller&, auto a, auto r) -> wasm::Result<void> {
                                                    r[0] = a[0];
                                                    return {};
                                                });
        wasm::Module module = compile(engine, "loops");
        auto* inst = instantiate(store, module, {wasm::Extern::func(tick)});
        EXPECT_TRUE(store.set_fuel(1'000'000));
        std::vector<uint64_t> out;
        // nested(2) takes 2 back-edges per call.
        for (int call = 0; call < 8; ++call) {
            auto r = store.call(inst->get_func("nested"), std::vector{Value::i32(2)});
            out.push_back(r ? r->at(0).bits : 0);
            out.push_back(*store.get_fuel());
        }
        *compiled = module.machine_code_compiled();
        return out;
    };
    size_t compiled = 0, none = 0;
    auto mixed = results(wasm::Config{true, true, true, 1000}, &compiled);
    EXPECT_EQ(mixed, results(wasm::Config{true, true, false}, &none));
    EXPECT_GE(compiled, 1u);
}

TEST(Serialisation, LoadInPlaceRunsFromTheTakenBytesAndLeavesRefusedBytesAlone) {
    wasm::Engine engine{tier_config()};
    auto bytes = compile(engine, "budget").serialize();

    auto damaged = bytes;
    damaged[bytes.size() - 3] ^= 0x01;  // inside the code words
    auto refused = engine.deserialize(std::move(damaged));
    ASSERT_FALSE(refused.has_value());
    ASSERT_EQ(damaged.size(), bytes.size());  // a refused load does not take the bytes
    EXPECT_NE(damaged, bytes);

    std::optional<wasm::Module> loaded;
    {
        auto owned = bytes;
        auto r = engine.deserialize(std::move(owned));
        ASSERT_TRUE(r.has_value()) << r.error().message;
        loaded = *r;
    }  // the caller's vector is gone; the module owns the bytes it runs
    wasm::Store store(engine);
    ASSERT_TRUE(store.set_fuel(20));
    auto* inst = instantiate(store, *loaded, {});
    ASSERT_NE(inst, nullptr);
    auto r = store.call(inst->get_func("count"), std::vector{Value::i32(1000)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().trap, wasm::TrapCode::OutOfFuel);
    ASSERT_TRUE(store.set_fuel(100000));
    r = store.call(inst->get_func("count"), std::vector{Value::i32(1000)});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)[0].as_i32(), 0u);

    // Data segments stay in the taken bytes too: a module instantiated after the caller's vector is gone still
    // finds its data (bytes 4..7 of memory hold 01 02 03 04).
    std::optional<wasm::Module> with_data;
    {
        auto owned = compile(engine, "traps").serialize();
        auto d = engine.deserialize(std::move(owned));
        ASSERT_TRUE(d.has_value()) << d.error().message;
        with_data = *d;
    }
    auto* data_inst = instantiate(store, *with_data, {});
    ASSERT_NE(data_inst, nullptr);
    auto word = store.call(data_inst->get_func("load_sum_imm"), std::vector{Value::i32(static_cast<int32_t>(0xFFFFFFF8u))});
    ASSERT_TRUE(word.has_value()) << word.error().message;
    EXPECT_EQ((*word)[0].as_i32(), 0x04030201u);
}

TEST(Serialisation, OtherSettingsDamageAndTruncationAreRefused) {
    wasm::Engine engine{tier_config()};
    auto bytes = compile(engine, "traps").serialize();

    wasm::Engine other(tier_config(true, false));
    auto r = other.deserialize(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("settings"), std::string::npos);

    for (size_t at : {size_t{0}, size_t{12}, bytes.size() / 2, bytes.size() - 1}) {
        auto damaged = bytes;
        damaged[at] ^= 0x20;
        EXPECT_FALSE(engine.deserialize(damaged).has_value()) << at;
    }
    // Bytes the caller vouches for skip the checksum, nothing else: another version, other settings and
    // truncation are refused all the same.
    for (auto integrity : {wasm::Integrity::check, wasm::Integrity::checked}) {
        for (size_t cut : {size_t{0}, size_t{7}, size_t{30}, bytes.size() - 1}) {
            std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
            EXPECT_FALSE(engine.deserialize(truncated, integrity).has_value()) << cut;
        }
        EXPECT_FALSE(other.deserialize(bytes, integrity).has_value());
    }
    EXPECT_TRUE(engine.deserialize(bytes, wasm::Integrity::checked).has_value());
    auto versioned = bytes;
    versioned[8 + 4 + 4 + 5] ^= 0x01;  // a character of the engine version string
    auto v = engine.deserialize(versioned);
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().message.find("engine"), std::string::npos);

    // Code from another build of the interpreter: the same version, other operator words.
    auto rebuilt = bytes;
    rebuilt[8 + 4 + 4 + std::strlen(wasm::Engine::version()) + 1] ^= 0x01;  // the dispatch fingerprint
    auto b = engine.deserialize(rebuilt);
    ASSERT_FALSE(b.has_value());
    EXPECT_NE(b.error().message.find("another build"), std::string::npos);
}

// The "calls" module's `run(n)`.
uint32_t calls_run_result(uint32_t n) {
    return n * (n + 1) + n * (n + 1) / 2 + n + (n % 2 == 0 ? 1000 : 0);
}

// The "calls" module serialised with its baseline machine code by an engine of this tier that moves a
// function to the optimising compiler after three calls, and that engine's configuration.
struct KeptCallsCode {
    wasm::Config counting;
    std::vector<uint8_t> bytes;
};
KeptCallsCode kept_calls_code() {
    wasm::Config counting = tier_config();
    counting.optimize_after = 3;
    wasm::Engine writer{counting};
    auto bytes = compile(writer, "calls").serialize(wasm::MachineCode::all);
    return {counting, std::move(bytes)};
}

// Machine code made before a module is serialised comes back with it: the loaded module runs it from the first
// call without compiling anything, relocated for the new module's table, the runtime's helpers and the loading
// engine's type ids (which differ from the writer's here, so an indirect call's type check depends on it).
// Optimised code is never kept: a module whose every function is optimised comes back without machine code.
TEST(Serialisation, MachineCodeComesBackWithTheModule) {
    if (!native_tier()) GTEST_SKIP() << "the interpreter makes no machine code";
    const size_t kept = tier_name() == "optimized" ? 0 : 1;
    wasm::Engine writer{tier_config()};
    auto m = compile(writer, "calls");
    {
        wasm::Store store(writer);
        ASSERT_TRUE(store.set_fuel(1'000'000));
        auto* inst = instantiate(store, m);
        ASSERT_TRUE(store.call(inst->get_func("run"), std::vector{Value::i32(10)}).has_value());
    }
    ASSERT_GT(m.machine_code_compiled(), 0u);

    wasm::Engine reader{tier_config()};
    (void)reader.type_id({{ValType::F64, ValType::F64}, {ValType::I64}});  // other ids than the writer's
    (void)reader.type_id({{ValType::I64}, {}});
    struct Case {
        wasm::MachineCode which;
        size_t loaded;
    } cases[] = {
        {wasm::MachineCode::made, m.machine_code_compiled() * kept},
        {wasm::MachineCode::none, 0},
        {wasm::MachineCode::all, m.defined_functions() * code_kinds() * kept},
    };
    for (const Case& c : cases) {
        auto loaded = reader.deserialize(m.serialize(c.which));
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        EXPECT_EQ(loaded->machine_code_loaded(), c.loaded) << static_cast<int>(c.which);
        wasm::Store store(reader);
        ASSERT_TRUE(store.set_fuel(1'000'000));
        auto* inst = instantiate(store, *loaded);
        for (uint32_t n : {10u, 7u}) {
            auto r = store.call(inst->get_func("run"), std::vector{Value::i32(n)});
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ((*r)[0].as_i32(), calls_run_result(n));
        }
        if (c.which != wasm::MachineCode::none && kept && tier_name() != "mixed") {
            EXPECT_EQ(loaded->machine_code_compiled(), 0u) << "nothing to compile with the code loaded";
        }
    }
}

// Kept machine code is the baseline's with its counts: loaded into a module that moves hot functions to the
// optimising compiler, it still does so (at calls and in a running loop), relocated to the new module's counts,
// with the same results; an engine of another tiering takes none of it.
TEST(Serialisation, KeptBaselineCodeMovesToTheOptimisingCompilerWhenHot) {
    if (!native_tier() || tier_name() == "optimized") GTEST_SKIP() << "needs baseline machine code";
    auto [counting, bytes] = kept_calls_code();
    wasm::Engine reader{counting};
    (void)reader.type_id({{ValType::F64, ValType::F64}, {ValType::I64}});  // other ids than the writer's
    auto loaded = reader.deserialize(bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    ASSERT_EQ(loaded->machine_code_loaded(), loaded->defined_functions() * code_kinds());
    wasm::Store store(reader);
    ASSERT_TRUE(store.set_fuel(10'000'000));
    auto* inst = instantiate(store, *loaded);
    for (uint32_t n : {1u, 40u, 7u, 12u, 9u, 2u, 3u, 4u, 5u, 6u, 8u}) {
        auto r = store.call(inst->get_func("run"), std::vector{Value::i32(n)});
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ((*r)[0].as_i32(), calls_run_result(n)) << n;
    }
    EXPECT_EQ(loaded->machine_code_compiled(), 0u) << "nothing to compile with the code loaded";
    // Every function but $odd, whose tail call through a table the optimising compiler leaves to the baseline.
    EXPECT_EQ(loaded->machine_code_optimized(), loaded->defined_functions() - 1);
    wasm::Config other = counting;
    other.optimize_after = UINT32_MAX;
    wasm::Engine baseline_only{other};
    auto left_out = baseline_only.deserialize(bytes);
    ASSERT_TRUE(left_out.has_value()) << left_out.error().message;
    EXPECT_EQ(left_out->machine_code_loaded(), 0u);
}

// Under the engine's hold on optimising, kept baseline code that runs out of its count goes on as it is (the same
// results), counting once more, 64 times as long; a function that stays that hot, under the hold or after it,
// is optimised all the same.
TEST(Serialisation, HeldOptimisingLeavesBrieflyHotCodeToTheBaseline) {
    if (!native_tier() || tier_name() == "optimized") GTEST_SKIP() << "needs baseline machine code";
    auto [counting, bytes] = kept_calls_code();
    wasm::Engine reader{counting};
    auto loaded = reader.deserialize(bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    wasm::Store store(reader);
    ASSERT_TRUE(store.set_fuel(100'000'000));
    auto* inst = instantiate(store, *loaded);
    auto call = [&](uint32_t n) {
        auto r = store.call(inst->get_func("run"), std::vector{Value::i32(n)});
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ((*r)[0].as_i32(), calls_run_result(n)) << n;
    };
    reader.hold_optimizing();
    // What optimises every function but one when nothing holds (see the test above).
    for (uint32_t n : {1u, 40u, 7u, 12u, 9u, 2u, 3u, 4u, 5u, 6u, 8u}) call(n);
    EXPECT_EQ(loaded->machine_code_optimized(), 0u);
    int calls = 0;
    for (; loaded->machine_code_optimized() == 0 && calls < 1000; ++calls) call(12);
    EXPECT_GT(loaded->machine_code_optimized(), 0u) << "still hot after the longer count, under the hold";
    reader.release_optimizing();
    EXPECT_FALSE(reader.optimizing_held());
    // After the hold, the functions still hot are optimised as they run out of their longer count (not all of
    // them: those that optimised callers now inline run no more).
    size_t under_hold = loaded->machine_code_optimized();
    for (int i = 0; i < 2000 && loaded->machine_code_optimized() == under_hold; ++i) call(i % 50);
    EXPECT_GT(loaded->machine_code_optimized(), under_hold);
    EXPECT_EQ(loaded->machine_code_compiled(), 0u);
}

#ifdef WASM_TEST_GUARD_REGIONS
// Code made for memories with guard regions never runs against an ordinary memory: an engine without guard
// regions takes only the code with explicit checks from the same bytes.
TEST(Serialisation, MachineCodeForAnotherKindOfMemoryIsLeftOut) {
    if (!guarded_tier()) GTEST_SKIP() << "needs guard regions";
    if (tier_name() == "optimized") GTEST_SKIP() << "optimised code is not kept";
    wasm::Engine writer{tier_config()};
    auto bytes = compile(writer, "bounds").serialize(wasm::MachineCode::all);
    wasm::Config explicit_checks = tier_config();
    explicit_checks.guard_regions = false;
    wasm::Engine reader{explicit_checks};
    auto loaded = reader.deserialize(bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->machine_code_loaded(), loaded->defined_functions());
}
#endif

}  // namespace

// The serialised form's checksum, which guards against damage only: a forger recomputes it.
namespace wasm::detail {
uint64_t serialized_checksum(const uint8_t* p, size_t n);
}

namespace {

// Machine code is only as trustworthy as the bytes it comes in (the runner authenticates its cache files), but
// code whose records do not fit the module is refused, never placed, even under a sound checksum.
TEST(Serialisation, MachineCodeThatDoesNotFitTheModuleIsRefused) {
    if (!native_tier()) GTEST_SKIP() << "the interpreter makes no machine code";
    if (tier_name() == "optimized") GTEST_SKIP() << "optimised code is not kept";
    wasm::Engine engine{tier_config()};
    auto bytes = compile(engine, "calls").serialize(wasm::MachineCode::all);
    // The last four bytes end the last function's records (relocations, loop entries, access sites): make them
    // point far outside its code, then seal the payload again as a forger would.
    for (size_t k = 1; k <= 4; ++k) bytes[bytes.size() - k] = 0xF0;
    size_t payload = 8 + 4 + 4 + std::strlen(wasm::Engine::version()) + 1 + 8 + 8 + 8;
    uint64_t sum = wasm::detail::serialized_checksum(bytes.data() + payload, bytes.size() - payload);
    for (int k = 0; k < 8; ++k) bytes[payload - 8 + k] = static_cast<uint8_t>(sum >> (8 * k));
    auto copy = bytes;
    auto r = engine.deserialize(std::move(copy));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("machine code does not fit"), std::string::npos) << r.error().message;
    EXPECT_EQ(copy, bytes) << "refused bytes stay with the caller";
}

// A machine code section of another identity is skipped, not read, but its counts are still held to the bytes
// that are there: counts that each fit but together run past the end are malformed, whatever the checksum says.
TEST(Serialisation, MachineCodeRecordsThatRunPastTheEndAreMalformed) {
    wasm::Engine engine{tier_config()};
    auto bytes = compile(engine, "calls").serialize(wasm::MachineCode::none);
    ASSERT_EQ(bytes.back(), 0) << "no machine code sections";
    size_t payload = 8 + 4 + 4 + std::strlen(wasm::Engine::version()) + 1 + 8 + 8 + 8;
    auto u32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    bytes.back() = 1;  // one section: code with explicit checks, of an identity no build has
    bytes.push_back(0);
    for (int k = 0; k < 8; ++k) bytes.push_back(k == 0 ? 1 : 0);
    // Two functions; the first has no code and three times as many pairs as there are bytes for, so that
    // skipping them would land a few megabytes past the end.
    constexpr uint32_t there = 1u << 20;
    u32(2);
    for (uint32_t v : {0u, 0u, there / 8, there / 8, there / 8}) u32(v);
    bytes.insert(bytes.end(), there, 0);
    uint64_t length = bytes.size() - payload;
    for (int k = 0; k < 8; ++k) bytes[payload - 16 + k] = static_cast<uint8_t>(length >> (8 * k));
    uint64_t sum = wasm::detail::serialized_checksum(bytes.data() + payload, length);
    for (int k = 0; k < 8; ++k) bytes[payload - 8 + k] = static_cast<uint8_t>(sum >> (8 * k));
    auto r = engine.deserialize(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("malformed"), std::string::npos) << r.error().message;
}

}  // namespace
