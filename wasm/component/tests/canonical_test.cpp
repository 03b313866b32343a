/*
 * Checks the conversion between component values and core wasm in both directions, against a guest
 * memory that is a plain byte vector. A test builds an AbiContext over that memory, lowers or
 * stores a value and lifts or loads it back, or feeds hand-made core values to the lifting side
 * and compares the trap message. The memory's allocator can be told what to answer, so the checks
 * on guest allocations are driven case by case. The handle tests add a HandleTable whose entries
 * and lends carry over from one conversion to the next, so the order of calls in them matters.
 */
#include "wasm/component/canonical.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace wasm::component;

namespace {

// A guest memory with a bump allocator whose answers a test can spoil.
class FakeMemory : public GuestMemory {
  public:
    // Allocations begin at 4096 whatever the size is, so the bytes below stay free for data a test
    // places by hand, and a memory of exactly 4096 bytes has no room for a real allocation.
    explicit FakeMemory(size_t size = 65536) : bytes_(size) {}
    std::span<uint8_t> bytes() override { return bytes_; }
    // The old pointer and old size are ignored, so a block is handed out afresh with nothing
    // copied into it. There is no check against the end of the memory: the code under test has to
    // make it on the address it gets back.
    wasm::Result<uint32_t> realloc(uint32_t, uint32_t, uint32_t align, uint32_t size) override {
        // Counted before the outcome is chosen, so failures and scripted answers count like real
        // allocations.
        ++calls;
        // A failure takes precedence over a scripted answer. The error is given a trap code
        // because the tests tell a guest's trap from a host error with is_trap().
        if (fail) {
            wasm::Error e(*fail);
            e.trap = wasm::TrapCode::Host;
            return std::unexpected(e);
        }
        if (answer) return *answer;
        // Rounds up to a multiple of align, which must not be zero: with next_ at 4099 and align
        // 4, 4102 / 4 * 4 gives 4100. A scripted answer returns before this and leaves next_ where
        // it was.
        next_ = (next_ + align - 1) / align * align;
        uint32_t p = next_;
        next_ += size;
        return p;
    }
    // Copies the value in the host's byte order, which equals wasm's little-endian order on a
    // little-endian host. The caller keeps at + 4 within the memory.
    void put32(uint32_t at, uint32_t v) { std::memcpy(bytes_.data() + at, &v, 4); }
    void put(uint32_t at, std::initializer_list<uint8_t> b) {
        std::copy(b.begin(), b.end(), bytes_.begin() + at);
    }

    std::optional<uint32_t> answer;   // what realloc returns instead of a real allocation
    std::optional<std::string> fail;  // the trap realloc gives instead of an allocation
    int calls = 0;

  private:
    std::vector<uint8_t> bytes_;
    uint32_t next_ = 4096;
};

// Takes 16 bytes in memory, aligned to 4: two u32 fields, then the string's pointer and length.
// The flat form is four i32 values.
TypeRef anchor() {
    return t::record({{"start", t::u32()}, {"end", t::u32()}, {"quote", t::string()}});
}
// The four cases share one payload type, so the flat form is a discriminant, a pointer and a
// length, three i32 values whichever case is set. Valid discriminants are 0 to 3.
TypeRef host_call_error() {
    return t::variant({{"budget-reached", t::string()},
                       {"not-allowed", t::string()},
                       {"failed", t::string()},
                       {"unavailable", t::string()}});
}

std::vector<wasm::Value> i32s(std::initializer_list<uint32_t> v) {
    std::vector<wasm::Value> out;
    for (uint32_t x : v) out.push_back(wasm::Value::i32(x));
    return out;
}

struct Sample {
    const char* what;
    TypeRef type;
    Val value;
};

// Several values sit on an edge of their layout. Ten flags need two bytes, and 0x201 sets bit 0 in
// the first and bit 9 overall, in the second. The character 0x1F600 lies above 0xFFFF, so a string
// holding it takes a surrogate pair in UTF-16 and cannot be Latin-1, while the string ending in
// U+00E9 can.
std::vector<Sample> samples(ResourceId res) {
    // In the variants over f32 and u64 both payloads share one flat slot, which has to be an i64,
    // so the f32 case travels as its bits widened to 64. The nested options keep none, some(none)
    // and some(some(5)) apart, which takes a discriminant at each level.
    return {
        {"bool", t::bool_(), Val::bool_(true)},
        {"s8", t::s8(), Val::s8(-5)},
        {"u16", t::u16(), Val::u16(65535)},
        {"s32", t::s32(), Val::s32(-123456)},
        {"u64", t::u64(), Val::u64(0xFFFFFFFFFFFFFFFFull)},
        {"s64", t::s64(), Val::s64(-2)},
        {"f32", t::f32(), Val::f32(1.5f)},
        {"f64", t::f64(), Val::f64(-0.25)},
        {"char", t::char_(), Val::char_(0x1F600)},
        {"string", t::string(), Val::string("h\xC3\xA9llo \xF0\x9F\x98\x80")},
        {"latin1 string", t::string(), Val::string("caf\xC3\xA9")},
        {"empty string", t::string(), Val::string("")},
        {"list", t::list(t::u16()), Val::list({Val::u16(1), Val::u16(2), Val::u16(3)})},
        {"anchor", anchor(), Val::record({Val::u32(3), Val::u32(9), Val::string("quoted")})},
        {"tuple", t::tuple({t::u8(), t::f64(), t::string()}),
         Val::tuple({Val::u8(7), Val::f64(2.0), Val::string("x")})},
        {"variant joining f32 and i64", t::variant({{"a", t::f32()}, {"b", t::u64()}, {"c", nullptr}}),
         Val::variant(0, Val::f32(3.25f))},
        {"variant joining, wide case", t::variant({{"a", t::f32()}, {"b", t::u64()}, {"c", nullptr}}),
         Val::variant(1, Val::u64(1ull << 40))},
        {"host-call-error", host_call_error(), Val::variant(3, Val::string("gone"))},
        {"enum", t::enum_({"debug", "info", "warn", "error"}), Val::enum_(2)},
        {"flags", t::flags({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}), Val::flags(0x201)},
        {"option none", t::option(t::option(t::u32())), Val::none()},
        {"option some none", t::option(t::option(t::u32())), Val::some(Val::none())},
        {"option some some", t::option(t::option(t::u32())), Val::some(Val::some(Val::u32(5)))},
        {"result ok", t::result(t::option(t::string()), host_call_error()),
         Val::ok(Val::some(Val::string("v")))},
        {"result err", t::result(t::option(t::string()), host_call_error()),
         Val::err(Val::variant(1, Val::string("no")))},
        {"result without types", t::result(nullptr, nullptr), Val::err()},
        {"list of anchors", t::list(anchor()),
         Val::list({Val::record({Val::u32(1), Val::u32(2), Val::string("a")}),
                    Val::record({Val::u32(3), Val::u32(4), Val::string("b")})})},
        {"own", t::own(res), Val::own(77)},
    };
}

// A lift that succeeds gives a fixed text instead of a message, so a comparison with the expected
// trap fails readably and error() is not read on a result that has none.
std::string trap_of(const wasm::Result<std::vector<Val>>& r) {
    if (r) return "(no trap)";
    EXPECT_TRUE(r.error().is_trap()) << r.error().message;
    return r.error().message;
}

}  // namespace

TEST(CanonicalAbi, EveryTypeRoundTripsThroughMemoryAndFlatValues) {
    auto res = fresh_resource("stream");
    for (auto enc : {StringEncoding::Utf8, StringEncoding::Utf16, StringEncoding::Latin1Utf16}) {
        for (const auto& s : samples(res)) {
            // Memory and handle table are new for each sample, so an allocation or a handle left
            // by one cannot hide a mistake in the next.
            FakeMemory m;
            HandleTable handles;
            AbiContext cx{&m, enc, &handles, nullptr, {}};
            // 64 is a multiple of 8, the largest alignment a sample needs, and lies well below
            // 4096, so strings and lists allocated during the store do not overlap the value
            // itself.
            uint32_t at = 64;
            ASSERT_TRUE(store(cx, s.value, *s.type, at)) << s.what;
            auto back = load(cx, at, *s.type);
            ASSERT_TRUE(back) << s.what << ": " << back.error().message;
            EXPECT_EQ(*back, s.value) << s.what;

            std::vector<wasm::Value> flat;
            ASSERT_TRUE(lower_flat(cx, s.value, *s.type, flat)) << s.what;
            // The expected core types are worked out from the component type alone, without the
            // value. A variant's shared slot must therefore carry the joined type even when the
            // active case is narrower: 3.25f in the f32/u64 variant has to arrive as an i64.
            auto want = flatten(*s.type, SIZE_MAX);
            ASSERT_EQ(flat.size(), want.size()) << s.what;
            for (size_t i = 0; i < flat.size(); ++i)
                EXPECT_EQ(static_cast<uint8_t>(flat[i].type), want[i]) << s.what;
            // lift_flat advances pos past what it reads. It must end at flat.size() even when a
            // case leaves slots unused: none of option<option<u32>> has three flat values, and the
            // two after the outer discriminant still have to be stepped over, or the next
            // parameter would be read from the wrong place.
            size_t pos = 0;
            auto lifted = lift_flat(cx, flat, pos, *s.type);
            ASSERT_TRUE(lifted) << s.what << ": " << lifted.error().message;
            EXPECT_EQ(*lifted, s.value) << s.what;
            EXPECT_EQ(pos, flat.size()) << s.what;
        }
    }
}

TEST(CanonicalAbi, StringEncodingsUseTheirOwnLayouts) {
    FakeMemory m;
    AbiContext cx{&m, StringEncoding::Latin1Utf16, nullptr, nullptr, {}};
    std::vector<wasm::Value> flat;
    // A string lowers to a pointer in flat[0] and a length in flat[1]. U+00E9 is two bytes in
    // UTF-8 but the single byte 0xE9 in Latin-1, so the length is 4 and that byte sits at offset
    // 3.
    ASSERT_TRUE(lower_flat(cx, Val::string("caf\xC3\xA9"), *t::string(), flat));
    EXPECT_EQ(flat[1].as_i32(), 4u);  // latin-1, untagged
    EXPECT_EQ(m.bytes()[flat[0].as_i32() + 3], 0xE9);
    flat.clear();
    // U+20AC does not fit Latin-1, so the string switches to UTF-16. The top bit of the length
    // marks that form and the rest counts 16-bit units, hence 0x80000001 for one unit, and the
    // pointer must be even.
    ASSERT_TRUE(lower_flat(cx, Val::string("\xE2\x82\xAC"), *t::string(), flat));
    EXPECT_EQ(flat[1].as_i32(), 0x80000001u);  // one UTF-16 unit, tagged
    EXPECT_EQ(flat[0].as_i32() % 2, 0u);

    // An unpaired surrogate in UTF-16 is refused with the runtime's decoding error.
    AbiContext u16{&m, StringEncoding::Utf16, nullptr, nullptr, {}};
    // In little-endian order these are the units 0xD800 and 0x0041: a high surrogate followed by
    // an ordinary letter instead of a low surrogate. The length of 2 given below counts units, not
    // bytes.
    m.put(100, {0x00, 0xD8, 0x41, 0x00});
    EXPECT_EQ(trap_of(lift_params(u16, FuncType{{{"s", t::string()}}, {}}, i32s({100, 2}))),
              "invalid utf-16 sequence in string");
}

TEST(CanonicalAbi, LiftingAndLoweringFailuresTrapWithTheirMessages) {
    // One parameter more than the 16 that may travel as flat values, so the arguments arrive as a
    // single pointer to a tuple of 17 u32, 68 bytes long.
    auto seventeen = [] {
        FuncType f;
        for (int i = 0; i < 17; ++i) f.params.push_back({"p" + std::to_string(i), t::u32()});
        return f;
    }();
    FuncType string_param{{{"s", t::string()}}, {}};
    FuncType list_param{{{"l", t::list(t::u32())}}, {}};
    FuncType option_param{{{"o", t::option(t::u32())}}, {}};
    FuncType error_param{{{"e", host_call_error()}}, {}};
    FuncType enum_param{{{"e", t::enum_({"a", "b", "c"})}}, {}};
    // An element takes two bytes, the option's discriminant and then its payload. A list of length
    // 2 at address 300 thus covers four bytes, and its first element reads discriminant 2 with
    // payload 0.
    FuncType options_in_list{{{"l", t::list(t::record({{"x", t::option(t::u8())}}))}}, {}};
    FuncType string_result{{}, {{"", t::string()}}};
    FuncType list_result{{}, {{"", t::list(t::u32())}}};

    // The allocator starts at 4096, the very end of this memory, so an unscripted allocation of
    // one byte or more is out of bounds. The lowering cases that are meant to get past the return
    // pointer set m.answer first.
    FakeMemory m(4096);
    AbiContext cx{&m, StringEncoding::Utf8, nullptr, nullptr, {}};
    m.put(200, {0xC3, 0x28});  // invalid UTF-8
    m.put(300, {2, 0, 1, 0});  // list of records of option<u8>: second discriminant is 2
    struct Case {
        const char* what;
        wasm::Result<std::vector<Val>> got;
        std::string message;
    };
    // A case lifts its arguments at the moment it is added, not in the loop below, so the bytes at
    // 200 and 300 have to be in place before this point.
    std::vector<Case> cases;
    cases.push_back(
        {"argument tuple misaligned", lift_params(cx, seventeen, i32s({2})), "pointer not aligned"});
    // 4032 is aligned and leaves 64 bytes, four fewer than the 68 the tuple needs. Sixteen values
    // would have fitted exactly.
    cases.push_back({"argument tuple outside memory", lift_params(cx, seventeen, i32s({4096 - 64})),
                     "pointer out of bounds"});
    // 4090 + 10 is 4100, four bytes past the end.
    cases.push_back({"string outside memory", lift_params(cx, string_param, i32s({4090, 10})),
                     "string pointer/length out of bounds of memory"});
    // In 32 bits 10 + 0xFFFFFFFF wraps to 9, which would pass a bounds check, so the sum has to be
    // made in a wider type.
    cases.push_back({"string length wraps", lift_params(cx, string_param, i32s({10, 0xFFFFFFFF})),
                     "string pointer/length out of bounds of memory"});
    cases.push_back({"string not UTF-8", lift_params(cx, string_param, i32s({200, 2})),
                     "invalid utf-8 sequence in string"});
    cases.push_back(
        {"list misaligned", lift_params(cx, list_param, i32s({2, 1})), "list pointer is not aligned"});
    // The length counts elements: 4092 plus 2 * 4 bytes ends at 4100.
    cases.push_back({"list outside memory", lift_params(cx, list_param, i32s({4092, 2})),
                     "list pointer/length out of bounds of memory"});
    cases.push_back({"option discriminant 2", lift_params(cx, option_param, i32s({2, 0})),
                     "invalid option discriminant"});
    cases.push_back({"option discriminant inside a list", lift_params(cx, options_in_list, i32s({300, 2})),
                     "invalid option discriminant"});
    // Four cases make 4 the first invalid discriminant. Variants and enums report the number they
    // got, while options have a message of their own without it.
    cases.push_back({"variant discriminant", lift_params(cx, error_param, i32s({4, 0, 0})),
                     "unexpected discriminant: 4"});
    cases.push_back(
        {"enum discriminant", lift_params(cx, enum_param, i32s({3})), "unexpected discriminant: 3"});
    for (auto& c : cases) EXPECT_EQ(trap_of(c.got), c.message) << c.what;

    // A string or list result is two flat values, more than the one a core function may return
    // here, so args holds a return pointer, where the eight bytes of pointer and length are
    // written.
    auto lower_trap = [&](const FuncType& ft, const Val& v, std::vector<wasm::Value> args) {
        auto r = lower_results(cx, ft, std::span(&v, 1), args);
        if (r) return std::string("(no trap)");
        EXPECT_TRUE(r.error().is_trap());
        return r.error().message;
    };
    // The message shows that the return pointer is checked before the text is allocated: the
    // allocator would answer 4096 for the three bytes, and that would be reported as a realloc
    // beyond the end of memory.
    EXPECT_EQ(lower_trap(string_result, Val::string("abc"), i32s({3})), "pointer not aligned");
    EXPECT_EQ(lower_trap(string_result, Val::string("abc"), i32s({4092})), "pointer out of bounds");
    // 4094 + 3 is 4097, one byte past the end.
    m.answer = 4094;
    EXPECT_EQ(lower_trap(string_result, Val::string("abc"), i32s({16})),
              "realloc return: beyond end of memory");
    // 6 is within memory but not a multiple of 4, as a u32 list needs.
    m.answer = 6;
    EXPECT_EQ(lower_trap(list_result, Val::list({Val::u32(1)}), i32s({16})),
              "realloc return: result not aligned");
    // The control case: 4 is aligned and in bounds, and the element at 4 to 8 stays clear of the
    // return area at 16, so the two failures above come from the answer alone.
    m.answer = 4;
    EXPECT_EQ(lower_trap(list_result, Val::list({Val::u32(1)}), i32s({16})), "(no trap)");
}

TEST(CanonicalAbi, ManyParametersGoThroughMemoryAndOneFlatResultStaysFlat) {
    FuncType wide;
    std::vector<Val> args;
    for (int i = 0; i < 20; ++i) {
        // Alternating u64 and u8 makes the tuple's padding matter: after each u8 the next u64 must
        // start on a multiple of 8, so the pairs lie 16 bytes apart.
        wide.params.push_back({"p" + std::to_string(i), i % 2 ? t::u8() : t::u64()});
        args.push_back(i % 2 ? Val::u8(static_cast<uint8_t>(i)) : Val::u64(1000ull * i));
    }
    wide.results.push_back({"", t::u32()});
    auto sig = core_signature(wide, false);
    EXPECT_EQ(sig.params, std::vector<wasm::ValType>{wasm::ValType::I32});
    EXPECT_EQ(sig.results, std::vector<wasm::ValType>{wasm::ValType::I32});

    FakeMemory m;
    AbiContext cx{&m, StringEncoding::Utf8, nullptr, nullptr, {}};
    auto core = lower_params(cx, wide, args);
    ASSERT_TRUE(core) << core.error().message;
    ASSERT_EQ(core->size(), 1u);
    // The whole tuple needs a single allocation, since numbers bring no memory of their own.
    EXPECT_EQ(m.calls, 1);
    auto lifted = lift_params(cx, wide, *core);
    ASSERT_TRUE(lifted) << lifted.error().message;
    EXPECT_EQ(*lifted, args);

    auto res = lift_results(cx, wide, i32s({42}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->at(0), Val::u32(42));

    // A result of two flat values comes back through a return pointer.
    FuncType two{{}, {{"", t::tuple({t::u32(), t::u32()})}}};
    // With true as the second argument the return pointer is a parameter and the core function
    // returns nothing.
    EXPECT_EQ(core_signature(two, true).params, std::vector<wasm::ValType>{wasm::ValType::I32});
    EXPECT_TRUE(core_signature(two, true).results.empty());
    // The tuple is laid out by hand as the callee would leave it, the second u32 four bytes after
    // the first.
    m.put32(512, 9);
    m.put32(516, 10);
    auto pair = lift_results(cx, two, i32s({512}));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->at(0), Val::tuple({Val::u32(9), Val::u32(10)}));
    EXPECT_EQ(trap_of(lift_results(cx, two, i32s({513}))), "pointer not aligned");
}

TEST(CanonicalAbi, HandlesMoveThroughTheInstanceTable) {
    auto stream = fresh_resource("stream");
    auto other = fresh_resource("other");
    FakeMemory m;
    HandleTable handles;
    AbiContext cx{&m, StringEncoding::Utf8, &handles, nullptr, {}};

    std::vector<wasm::Value> flat;
    ASSERT_TRUE(lower_flat(cx, Val::own(5), *t::own(stream), flat));
    // Index 0 is not a valid handle: a lookup of it is refused further down, so a fresh handle
    // must not get it.
    uint32_t index = flat[0].as_i32();
    EXPECT_NE(index, 0u);
    EXPECT_EQ(handles.size(), 1u);

    // A borrow leaves the handle in place, lent until the call ends: it cannot move out meanwhile. The wrong
    // resource type and a missing handle are refused.
    FuncType borrow_param{{{"self", t::borrow(stream)}}, {}};
    FuncType other_param{{{"self", t::borrow(other)}}, {}};
    FuncType own_param{{{"s", t::own(stream)}}, {}};
    FuncType borrow_then_own{{{"self", t::borrow(stream)}, {"s", t::own(stream)}}, {}};
    // The lifted borrow carries the representation, 5, and not the index. The lend it makes is
    // recorded in cx and outlives this lift.
    auto b = lift_params(cx, borrow_param, i32s({index}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->at(0), Val::borrow(5));
    EXPECT_EQ(trap_of(lift_params(cx, own_param, i32s({index}))), "cannot remove owned resource while borrowed");
    // Ends the lend of the lift above. Otherwise the next check would trap because of that older
    // lend, and not because of the borrow in its own argument list.
    end_lends(cx);
    // The same rule within one call: parameters are lifted in order, so the handle is already lent
    // by the first when the second tries to move it out.
    EXPECT_EQ(trap_of(lift_params(cx, borrow_then_own, i32s({index, index}))),
              "cannot remove owned resource while borrowed");
    end_lends(cx);
    // The refused lifts here must leave nothing lent, because the own handle is moved out next
    // without another end_lends.
    EXPECT_EQ(trap_of(lift_params(cx, other_param, i32s({index}))), "resource is of another type");
    EXPECT_EQ(trap_of(lift_params(cx, borrow_param, i32s({index + 1}))), "resource not present");
    EXPECT_EQ(trap_of(lift_params(cx, borrow_param, i32s({0}))), "resource not present");

    // Lifting the own handle moves it out: a second lift finds nothing.
    auto o = lift_params(cx, own_param, i32s({index}));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->at(0), Val::own(5));
    EXPECT_EQ(trap_of(lift_params(cx, own_param, i32s({index}))), "resource not present");

    // A component's abstract resource resolves to the host's through the link-time map.
    auto abstract = fresh_resource("abstract");
    // Keyed by the id of the abstract resource, with the host's resource as the value. The handle
    // is then lowered as one and lifted as the other.
    ResourceMap map{{abstract.id, stream}};
    cx.resources = &map;
    // lower_flat appends, so without clearing, flat[0] would still be the index of the handle
    // lowered earlier.
    flat.clear();
    ASSERT_TRUE(lower_flat(cx, Val::own(8), *t::own(stream), flat));
    auto viaMap = lift_params(cx, FuncType{{{"s", t::own(abstract)}}, {}}, flat);
    ASSERT_TRUE(viaMap) << viaMap.error().message;
    EXPECT_EQ(viaMap->at(0), Val::own(8));

    // A borrow lowered into an instance is a borrow handle there, counted until the instance drops it; the
    // instance that implements the resource receives the representation itself.
    HandleTable callee;
    AbiContext in{&m, StringEncoding::Utf8, &callee, nullptr, {}, nullptr};
    flat.clear();
    ASSERT_TRUE(lower_flat(in, Val::borrow(9), *t::borrow(stream), flat));
    EXPECT_EQ(callee.borrows(), 1u);
    EXPECT_EQ((*callee.get(flat[0].as_i32(), stream.id))->rep, 9u);
    // Removing the handle is what lowers the borrow count; a count above zero at the end of a call
    // makes the call fail.
    ASSERT_TRUE(callee.remove(flat[0].as_i32(), stream.id));
    EXPECT_EQ(callee.borrows(), 0u);
    // With the resource in this set the guest gets 9 itself, and the table stays empty, so there
    // is no handle for it to drop.
    std::set<uint64_t> implemented{stream.id};
    in.implemented = &implemented;
    flat.clear();
    ASSERT_TRUE(lower_flat(in, Val::borrow(9), *t::borrow(stream), flat));
    EXPECT_EQ(flat[0].as_i32(), 9u);
    EXPECT_EQ(callee.size(), 0u);
}

TEST(CanonicalAbi, ListsOfNumbersCrossPackedWithTheSameChecks) {
    FakeMemory m(8192);  // the allocator starts at 4096
    AbiContext cx{&m, StringEncoding::Utf8, nullptr, nullptr, {}};
    m.put(8, {0xFF, 0xFF, 0x02, 0x00, 0x01, 0x00, 0xC0, 0x7F});  // as s16: -1, 2, 1, 0x7FC0
    m.put(16, {0x01, 0x00, 0xA0, 0x7F});                         // an f32 NaN with payload
    auto list_of = [](TypeRef elem) { return FuncType{{{"l", t::list(std::move(elem))}}, {}}; };

    // Lifting: one copy of the range, after the same alignment and bounds checks as element by element.
    struct Lift {
        const char* what;
        TypeRef elem;
        uint32_t ptr, len;
        // When this is set, bytes is not looked at.
        std::string trap;  // empty: lifts
        size_t bytes = 0;
    };
    // An empty list is checked like a longer one: with length 0, address 8192 passes and 8193 does
    // not, and address 2 is refused for u32 although nothing would be read. Products and sums must
    // not wrap: 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which would look in bounds.
    std::vector<Lift> lifts{
        {"empty list at 0", t::u8(), 0, 0, "", 0},
        {"empty list at the end of memory", t::u32(), 8192, 0, "", 0},
        {"empty list past the end", t::u8(), 8193, 0, "list pointer/length out of bounds of memory"},
        {"empty list still aligned", t::u32(), 2, 0, "list pointer is not aligned"},
        {"bytes up to the end", t::u8(), 8186, 6, "", 6},
        {"bytes one past the end", t::u8(), 8186, 7, "list pointer/length out of bounds of memory"},
        {"u16 misaligned", t::u16(), 1, 1, "list pointer is not aligned"},
        {"f64 misaligned", t::f64(), 4, 1, "list pointer is not aligned"},
        {"u32 length wraps 32 bits (4 * 0x40000001)", t::u32(), 4, 0x40000001u,
         "list pointer/length out of bounds of memory"},
        {"u64 length wraps to 0 (8 * 0x20000000)", t::u64(), 0, 0x20000000u,
         "list pointer/length out of bounds of memory"},
        {"largest length", t::u8(), 0, 0xFFFFFFFFu, "list pointer/length out of bounds of memory"},
        {"pointer and length add past 2^32", t::u8(), 0xFFFFFFF0u, 0x20,
         "list pointer/length out of bounds of memory"},
    };
    for (const auto& c : lifts) {
        auto r = lift_params(cx, list_of(c.elem), i32s({c.ptr, c.len}));
        if (!c.trap.empty()) {
            EXPECT_EQ(trap_of(r), c.trap) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        const Val& v = r->at(0);
        EXPECT_TRUE(v.is_packed()) << c.what;
        EXPECT_EQ(v.packed_elem, c.elem->kind) << c.what;
        EXPECT_EQ(v.packed.size(), c.bytes) << c.what;
    }

    // Packed values read as their elements: sign extension, NaNs made canonical, equality with the same
    // elements given one by one.
    auto s16s = lift_params(cx, list_of(t::s16()), i32s({8, 4}));
    ASSERT_TRUE(s16s);
    EXPECT_EQ(s16s->at(0), Val::list({Val::s16(-1), Val::s16(2), Val::s16(1), Val::s16(0x7FC0)}));
    // The packed bytes 0xFF 0xFF must widen with their sign, so u holds all ones and not 65535.
    EXPECT_EQ(static_cast<int64_t>(s16s->at(0).list_at(0).u), -1);
    EXPECT_NE(s16s->at(0), Val::list({Val::s16(-1), Val::s16(2), Val::s16(1)}));
    auto nan = lift_params(cx, list_of(t::f32()), i32s({16, 1}));
    ASSERT_TRUE(nan);
    // The bytes at 16 are 0x7FA00001; reading the element drops the payload and gives the
    // canonical NaN.
    EXPECT_EQ(nan->at(0).list_at(0).u, 0x7FC00000u);
    auto bytes = lift_params(cx, list_of(t::u8()), i32s({8, 3}));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->at(0).to_bytes(), (std::vector<uint8_t>{0xFF, 0xFF, 0x02}));
    EXPECT_EQ(Val::list({Val::u8(0xFF), Val::u8(0xFF), Val::u8(2)}).to_bytes(), bytes->at(0).to_bytes());

    // Lowering: one allocation and one copy; the allocation is checked as for any list.
    FuncType bytes_result{{}, {{"", t::list(t::u8())}}};
    FuncType u32s_result{{}, {{"", t::list(t::u32())}}};
    struct Lower {
        const char* what;
        const FuncType* type;
        Val value;
        std::optional<uint32_t> answer;
        std::optional<std::string> fail;
        std::string trap;  // empty: lowers
    };
    // Packed u32 values are given as their little-endian bytes, four per element. The memory ends
    // at 8192, so three bytes at 8189 just fit and at 8190 end one past it. An empty list's answer
    // is held to the bounds too, which is why 8193 traps with nothing to copy.
    std::vector<Lower> lowers{
        {"empty bytes", &bytes_result, Val::bytes({}), std::nullopt, std::nullopt, ""},
        {"bytes", &bytes_result, Val::bytes({1, 2, 3}), std::nullopt, std::nullopt, ""},
        {"u32s given packed", &u32s_result, Val::packed_list(Kind::U32, {1, 0, 0, 0, 2, 0, 0, 0}),
         std::nullopt, std::nullopt, ""},
        {"u32s given one by one", &u32s_result, Val::list({Val::u32(1), Val::u32(2)}), std::nullopt,
         std::nullopt, ""},
        {"realloc beyond the end", &bytes_result, Val::bytes({1, 2, 3}), 8190u, std::nullopt,
         "realloc return: beyond end of memory"},
        {"realloc just fits", &bytes_result, Val::bytes({1, 2, 3}), 8189u, std::nullopt, ""},
        {"realloc misaligned", &u32s_result, Val::packed_list(Kind::U32, {1, 0, 0, 0}), 6u, std::nullopt,
         "realloc return: result not aligned"},
        {"realloc past the end for an empty list", &bytes_result, Val::bytes({}), 8193u, std::nullopt,
         "realloc return: beyond end of memory"},
        {"realloc traps", &bytes_result, Val::bytes({1}), std::nullopt, "out of memory in the guest",
         "out of memory in the guest"},
    };
    for (const auto& c : lowers) {
        // All three are set anew for each case, since they stay in m from one to the next.
        m.answer = c.answer;
        m.fail = c.fail;
        m.calls = 0;
        Val v = c.value;
        auto r = lower_results(cx, *c.type, std::span(&v, 1), i32s({64}));
        // Exactly one allocation is wanted even for an empty list and for one given element by
        // element.
        EXPECT_EQ(m.calls, 1) << c.what;
        if (!c.trap.empty()) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_TRUE(r.error().is_trap()) << c.what;
            EXPECT_EQ(r.error().message, c.trap) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        uint32_t ptr, len;
        // The return area at 64 holds the pointer and then the length, in elements.
        std::memcpy(&ptr, m.bytes().data() + 64, 4);
        std::memcpy(&len, m.bytes().data() + 68, 4);
        EXPECT_EQ(len, c.value.list_size()) << c.what;
        // The element type is taken from the result's list type, so the same lines serve both
        // element types. What comes back is packed, and it must equal the value even where that
        // was given one by one.
        auto back = lift_params(cx, list_of(c.type->results[0].type->elems[0]), i32s({ptr, len}));
        ASSERT_TRUE(back) << c.what;
        EXPECT_EQ(back->at(0), c.value) << c.what;
    }
    // The last case leaves fail set, and a trap from the allocator could then stand in for the
    // error wanted below.
    m.answer.reset();
    m.fail.reset();

    // A packed list of another element type is the host's mistake, not the guest's.
    Val wrong = Val::bytes({1, 2, 3, 4});
    auto r = lower_results(cx, u32s_result, std::span(&wrong, 1), i32s({64}));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_trap());
}
