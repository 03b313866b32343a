/*
 * Pins down how JSON from the parent becomes typed values, and how values become JSON again. The
 * readers are lenient: a member that is missing or of the wrong kind gives a default, an absent
 * optional or a skipped list item, not a failure. Nested JSON such as a fact's value or a run
 * item's input is kept as compact text with sorted keys. The tests share no state, only small
 * parse helpers, so each can be read and run alone.
 */
#include "host/conversions.h"

#include <gtest/gtest.h>

namespace runner {
namespace {

// The result is dereferenced unchecked, so pass only text that is valid JSON.
Json parse(std::string_view text) {
    return *platform::json::parse(text);
}

TEST(Conversions, FactDefaultsAndValueText) {
    Fact empty = facts_from_json(parse("{}"));
    EXPECT_EQ(empty.id, "");
    EXPECT_EQ(empty.entity, "");
    // `value` holds JSON text, not a decoded value: a missing member reads as the four letters
    // null, and a string keeps its quotes and escapes.
    EXPECT_EQ(empty.value, "null");
    EXPECT_FALSE(empty.ref);
    EXPECT_FALSE(empty.confidence);
    EXPECT_FALSE(empty.anchor);
    EXPECT_EQ(empty.created_at, 0);

    // An array has no members to look up, so it reads like an empty object.
    Fact not_object = facts_from_json(parse("[1,2]"));
    EXPECT_EQ(not_object.value, "null");

    EXPECT_EQ(facts_from_json(parse(R"({"value":3})")).value, "3");
    EXPECT_EQ(facts_from_json(parse(R"({"value":{ "b" : 2, "a" : 1 }})")).value, R"({"a":1,"b":2})");
    EXPECT_EQ(facts_from_json(parse(R"({"value":"x\"y"})")).value, R"("x\"y")");
    EXPECT_EQ(facts_from_json(parse(R"({"value":null})")).value, "null");
    // The exponent makes this a floating-point number, which is written back with a fraction
    // although 1E2 is whole.
    EXPECT_EQ(facts_from_json(parse(R"({"value":1E2})")).value, "100.0");
}

TEST(Conversions, FactMembers) {
    Fact f = facts_from_json(
        parse(R"({"id":"f1","entity":"e","attribute":"a","ref":"r","source":"s","confidence":1,)"
              R"("anchor":{"start":4294967297,"end":7,"quote":"q"},"createdAt":-5})"));
    EXPECT_EQ(f.id, "f1");
    EXPECT_EQ(f.ref, "r");
    EXPECT_EQ(f.source, "s");
    ASSERT_TRUE(f.confidence);
    EXPECT_EQ(*f.confidence, 1.0);
    ASSERT_TRUE(f.anchor);
    // 4294967297 is 2^32 + 1, so cutting it to 32 bits leaves 1.
    EXPECT_EQ(*f.anchor, (Anchor{1, 7, "q"}));  // low 32 bits
    EXPECT_EQ(f.created_at, -5);
}

// An anchor is taken whole or not at all: one bad member drops it. Times must be written as
// integers, so even 1e3 gives 0, and 9223372036854775807 is the largest that fits, with one more
// giving 0. An empty ref still counts as present, and a number in quotes is no confidence.
TEST(Conversions, FactMembersOfTheWrongKind) {
    struct Case {
        const char* json;
        bool anchor;
        std::int64_t created_at;
        bool has_ref;
        bool has_confidence;
    } cases[] = {
        {R"({"anchor":{"start":1,"end":2}})", false, 0, false, false},               // no quote
        {R"({"anchor":{"start":-1,"end":2,"quote":""}})", false, 0, false, false},   // negative start
        {R"({"anchor":{"start":1.0,"end":2,"quote":""}})", false, 0, false, false},  // fraction
        {R"({"anchor":{"start":0,"end":0,"quote":""}})", true, 0, false, false},
        {R"({"createdAt":1.5})", false, 0, false, false},
        {R"({"createdAt":1e3})", false, 0, false, false},
        {R"({"createdAt":"12"})", false, 0, false, false},
        {R"({"createdAt":9223372036854775807})", false, INT64_MAX, false, false},
        {R"({"createdAt":9223372036854775808})", false, 0, false, false},
        {R"({"ref":3,"confidence":"0.5"})", false, 0, false, false},
        {R"({"ref":"","confidence":2.5e-1})", false, 0, true, true},
    };
    for (const Case& c : cases) {
        Fact f = facts_from_json(parse(c.json));
        EXPECT_EQ(f.anchor.has_value(), c.anchor) << c.json;
        EXPECT_EQ(f.created_at, c.created_at) << c.json;
        EXPECT_EQ(f.ref.has_value(), c.has_ref) << c.json;
        EXPECT_EQ(f.confidence.has_value(), c.has_confidence) << c.json;
    }
}

TEST(Conversions, Files) {
    FileMeta f = files_from_json(parse(
        R"({"id":"i","sha256":"h","name":"n","mime":"m","size":18446744073709551615,"created_at":-2})"));
    EXPECT_EQ(f.id, "i");
    EXPECT_EQ(f.sha256, "h");
    EXPECT_EQ(f.name, "n");
    EXPECT_EQ(f.mime, "m");
    // The size is read as unsigned 64-bit, so the largest such value survives without passing
    // through a signed or floating type.
    EXPECT_EQ(f.size, UINT64_MAX);
    EXPECT_EQ(f.created_at, -2);

    FileMeta g = files_from_json(parse(R"({"size":-1,"createdAt":5,"name":7})"));
    // A negative size becomes 0 and doesn't wrap round to a huge number.
    EXPECT_EQ(g.size, 0u);
    EXPECT_EQ(g.created_at, 0);  // the files reply spells it created_at
    EXPECT_EQ(g.name, "");
    EXPECT_EQ(files_from_json(parse(R"({"size":2.0})")).size, 0u);
    EXPECT_EQ(files_from_json(parse("null")).id, "");
}

// A pair needs an array whose first two items are strings. Further items are ignored; anything
// shorter or of another kind gives no pair.
TEST(Conversions, HeaderPairs) {
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(header_pair_from_json(parse(R"(["a","b"])")), (Pair{"a", "b"}));
    EXPECT_EQ(header_pair_from_json(parse(R"(["a","b","c"])")), (Pair{"a", "b"}));
    EXPECT_FALSE(header_pair_from_json(parse(R"(["a"])")));
    EXPECT_FALSE(header_pair_from_json(parse(R"(["a",1])")));
    EXPECT_FALSE(header_pair_from_json(parse(R"({"a":"b"})")));
    EXPECT_FALSE(header_pair_from_json(parse(R"("ab")")));
}

TEST(Conversions, AnchorToJsonIsSortedCompact) {
    // 4294967295 is the largest 32-bit unsigned value. A signed 32-bit step on the way out would
    // turn it into -1.
    EXPECT_EQ(platform::json::write(anchor_to_json(Anchor{3, 4294967295u, "q\""})),
              R"({"end":4294967295,"quote":"q\"","start":3})");
}

// Items that aren't strings are skipped and repeats collapse into one. A bare string isn't treated
// as a list of one, so it grants nothing.
TEST(Conversions, GrantSet) {
    EXPECT_EQ(grant_set_from_json(parse(R"(["notes",3,null,"notes","store",{},[]])")),
              (GrantSet{"notes", "store"}));
    EXPECT_TRUE(grant_set_from_json(parse("[]")).empty());
    EXPECT_TRUE(grant_set_from_json(parse(R"("notes")")).empty());
}

TEST(Conversions, RunItems) {
    auto items = run_items_from_json(
        parse(R"([{"key":"k","input":{"b":[1,2.5],"a":"x"}},{"key":4},7,{"input":null}])"));
    // Every element yields an item, even the bare 7, so an item's index still matches its place in
    // the parent's list.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], (RunItem{"k", R"({"a":"x","b":[1,2.5]})"}));
    EXPECT_EQ(items[1], (RunItem{"", "null"}));
    EXPECT_EQ(items[2], (RunItem{"", "null"}));
    EXPECT_EQ(items[3], (RunItem{"", "null"}));
}

TEST(Conversions, Sha256Hex) {
    EXPECT_EQ(sha256_hex(std::string_view()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace runner

namespace runner {
namespace {

Json j(std::string_view text) {
    return *platform::json::parse(text);
}

// An integer too big for u32 or u16 keeps its low bits: 70000 - 65536 = 4464. One outside the
// 64-bit range gives 0 instead, as 18446744073709551616, which is 2^64, does. Numbers written with
// a fraction or an exponent don't count as integers, even when whole.
TEST(ReplyValues, Numbers) {
    EXPECT_EQ(read_u32(j("4294967297")), 1u);
    EXPECT_EQ(read_u16(j("70000")), 4464u);
    EXPECT_EQ(read_u64(j("18446744073709551615")), UINT64_MAX);
    for (const char* zero : {"-1", "2.0", "1e2", "\"7\"", "null", "18446744073709551616"}) {
        EXPECT_EQ(read_u64(j(zero)), 0u) << zero;
    }
    EXPECT_EQ(read_s64(j("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(read_s64(j("9223372036854775808")), 0);
    EXPECT_EQ(read_s64(j("1.5")), 0);
    EXPECT_EQ(read_f64(j("1")), 1.0);
    EXPECT_EQ(read_f64(j("-2.5e1")), -25.0);
    EXPECT_EQ(read_f64(j("\"1\"")), 0.0);
    EXPECT_EQ(read_f32(j("2.5")), 2.5f);
    // Too large for a float, the value goes to infinity with its sign kept; it doesn't fall back
    // to 0 as a wrong kind does.
    EXPECT_EQ(read_f32(j("1e39")), INFINITY);
    EXPECT_EQ(read_f32(j("-1e300")), -INFINITY);
    EXPECT_EQ(read_f32(j("null")), 0.0f);
    // JSON has no way to write NaN or infinity, so they go out as null.
    EXPECT_TRUE(f64_to_json(std::nan("")).is_null());
    EXPECT_TRUE(f64_to_json(-INFINITY).is_null());
    EXPECT_EQ(platform::json::write(f64_to_json(0.1)), "0.1");
}

TEST(ReplyValues, TextsListsAndBytes) {
    EXPECT_EQ(read_string(j("3")), "");
    EXPECT_FALSE(read_bool(j("\"true\"")));
    EXPECT_TRUE(read_bool(j("true")));
    // The wrong item is dropped and the others keep their order, so positions in the result may
    // differ from those in the reply.
    EXPECT_EQ(read_string_list(j(R"(["a",1,"b"])")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(read_string_list(j("null")).empty());
    // Only canonical, padded, standard base64 is decoded; other text gives no bytes at all. In
    // "AAE=" the E is 000100: its first four bits finish the second byte as 1, and the two left
    // over are zero. F is 000101, so its leftover bits are 01 and the text is refused.
    EXPECT_EQ(read_bytes(j(R"("AAE=")")), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_TRUE(read_bytes(j(R"("AAE")")).empty());   // padding missing
    EXPECT_TRUE(read_bytes(j(R"("AAF=")")).empty());  // stray bits: not canonical
    EXPECT_TRUE(read_bytes(j(R"("AA-_")")).empty());  // URL alphabet
    std::vector<std::uint8_t> two = {0xfb, 0xff};
    // The bits 11111011 11111111 split into 62, 63 and 60, the last filled up with two zero bits:
    // +, / and 8, then one padding sign.
    EXPECT_EQ(bytes_to_json(two), "+/8=");
    Json items[] = {Json(1), Json("a")};
    EXPECT_EQ(to_json_array(items), Json::array({1, "a"}));
}

// Dashed names become camel case behind the interface name. In "writes", a leading "write-" is
// dropped as well, so write-begin becomes writes.begin, while set-value has no such prefix and
// becomes writes.setValue.
TEST(ReplyValues, CallNames) {
    EXPECT_EQ(host_call_name("notes", "facts-pointing-at"), "notes.factsPointingAt");
    EXPECT_EQ(host_call_name("notes", "block"), "notes.block");
    EXPECT_EQ(host_call_name("writes", "write-begin"), "writes.begin");
    EXPECT_EQ(host_call_name("writes", "write-end"), "writes.end");
    EXPECT_EQ(host_call_name("writes", "set-value"), "writes.setValue");
    EXPECT_EQ(host_call_name("ai", "find-personal"), "ai.findPersonal");
}

}  // namespace
}  // namespace runner
