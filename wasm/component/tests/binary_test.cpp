/*
 * Tests decode_component on fixtures, whose names and printed types are compared with expected
 * ones, and on byte strings built by hand. with_section wraps a body in a header and a correct
 * length, so a case can be wrong in just the spot it is about. decode_error flattens a refusal
 * into one searchable line and gives an empty string when decoding succeeds. The last test runs
 * the decoder, and the linker after it, over cut and altered fixtures.
 */
#include "wasm/component/binary.h"

#include <gtest/gtest.h>

#include <random>

#include "fixture.h"
#include "wasm/component/linker.h"

using namespace wasm::component;
using component_test::fixture;

namespace {

std::vector<uint8_t> preamble() {
    return {0x00, 0x61, 0x73, 0x6D, 0x0d, 0x00, 0x01, 0x00};
}

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 200 becomes
// 0xC8 0x01. The do loop makes 0 come out as one byte instead of none.
void leb(std::vector<uint8_t>& out, uint32_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? (b | 0x80) : b);
    } while (v);
}

// Type indices inside value types are signed (their negative range holds the primitive types).
void sleb(std::vector<uint8_t>& out, int64_t v) {
    // Stops only once the remaining bits agree with bit 6 of the last byte, which a reader extends
    // as the sign. So 63 is 0x3F alone, while 64 needs 0xC0 0x00, because a lone 0x40 would read
    // as -64.
    while (true) {
        uint8_t b = v & 0x7F;
        v >>= 7;
        if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
            out.push_back(b);
            return;
        }
        out.push_back(b | 0x80);
    }
}

std::vector<uint8_t> with_section(uint8_t id, std::vector<uint8_t> body) {
    auto out = preamble();
    out.push_back(id);
    leb(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string decode_error(const std::vector<uint8_t>& bytes) {
    auto r = decode_component(bytes);
    if (r) return "";
    std::string all = r.error().message;
    for (const auto& c : r.error().causes) all += " | " + c;
    return all;
}

}  // namespace

TEST(ComponentBinary, ListsTopLevelImportsInDeclarationOrder) {
    auto c = decode_component(fixture("plugin_world"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(import_names(**c),
              (std::vector<std::string>{"wasi:io/streams@0.2.0", "tovrin:plugin/types@0.1.0",
                                        "tovrin:plugin/notes@0.1.0"}));
    ASSERT_EQ((*c)->exports.size(), 3u);
    EXPECT_EQ((*c)->exports[0].name, "tovrin:plugin/runtime@0.1.0");
    EXPECT_EQ((*c)->exports[1].name, "run-item");
    EXPECT_EQ((*c)->exports[2].name, "tovrin:plugin/computations@0.1.0");

    // The notes import carries its function types, with the record type seen through the types import.
    const auto& notes = (*c)->imports[2].desc.instance;
    ASSERT_TRUE(notes);
    const auto* block = notes->find("block");
    ASSERT_TRUE(block && block->desc.func);
    EXPECT_EQ(
        to_string(*block->desc.func),
        "func(id: string) -> option<record { id: string, text: string, anchor: option<record { start: u32, "
        "end: u32, quote: string }> }>");

    const auto& runtime = (*c)->exports[0].desc.instance;
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(runtime->find("init"));
    EXPECT_EQ(to_string(*runtime->find("init")->desc.func),
              "func(source: string, name: string) -> result<_, string>");
}

TEST(ComponentBinary, DecodesNestedComponentsAndTheirInstances) {
    auto c = decode_component(fixture("nested"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(import_names(**c),
              (std::vector<std::string>{"tovrin:plugin/log@0.1.0", "wasi:cli/stderr@0.2.3"}));
    size_t nested = 0, modules = 0;
    for (const auto& d : (*c)->definitions) {
        if (const auto* n = std::get_if<NestedComponentDef>(&d)) {
            ++nested;
            EXPECT_EQ(import_names(*n->component), std::vector<std::string>{"logger"});
            for (const auto& nd : n->component->definitions)
                modules += std::holds_alternative<CoreModuleDef>(nd);
        }
    }
    EXPECT_EQ(nested, 1u);
    EXPECT_EQ(modules, 2u);
    // The re-exported instance has the nested component's function type.
    ASSERT_EQ((*c)->exports.size(), 1u);
    const auto* hello = (*c)->exports[0].desc.instance->find("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(to_string(*hello->desc.func), "func() -> u32");
}

TEST(ComponentBinary, DecodesResourcesAndHandles) {
    auto c = decode_component(fixture("resources"));
    ASSERT_TRUE(c) << c.error().message;
    const auto& conv = (*c)->imports.at(0).desc.instance;
    const auto* res = conv->find("own-block-stream");
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->desc.fresh_resource);
    const auto* ctor = conv->find("[constructor]own-block-stream");
    ASSERT_TRUE(ctor);
    EXPECT_EQ(ctor->desc.func->results.at(0).type->kind, Kind::Own);
    // An own handle of some kind is not enough; it must refer to the very resource that the
    // interface declares.
    EXPECT_EQ(ctor->desc.func->results.at(0).type->resource, res->desc.type->resource);
    const auto* append = conv->find("[method]own-block-stream.append");
    EXPECT_EQ(append->desc.func->params.at(0).type->kind, Kind::Borrow);
    EXPECT_EQ(append->desc.func->params.at(0).type->resource, res->desc.type->resource);
}

TEST(ComponentBinary, RefusesAsyncFunctionTypesNamingTheFeature) {
    auto c = decode_component(fixture("store_get_async"));
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().long_form().find("not supported (async)"), std::string::npos) << c.error().long_form();
}

// Nested namespaces, packages and interfaces are refused naming that extension, in interface names as in the
// package names of dependencies; a plain dependency still passes its name's checks.
TEST(ComponentBinary, RefusesNestedNamesNamingTheFeature) {
    auto importing = [](std::string name) {
        std::vector<uint8_t> body = {0x01, 0x00};
        leb(body, static_cast<uint32_t>(name.size()));
        body.insert(body.end(), name.begin(), name.end());
        body.insert(body.end(), {0x01, 0x00});  // a function of type 0, which the name's check comes before
        return with_section(10, body);
    };
    for (const char* name : {"a:b:c:d/e", "a:b/c/d@1.0.0", "unlocked-dep=<a:b:c:d/e/f/g>",
                             "unlocked-dep=<a:b:c:d/e/f/g@{>=1.2.3}>", "locked-dep=<a:b:c:d/e/f/g@1.2.3>",
                             "locked-dep=<a:b/c>,integrity=<sha256-a>"}) {
        std::string e = decode_error(importing(name));
        EXPECT_NE(e.find("uses nested names"), std::string::npos) << name << ": got \"" << e << "\"";
        // The extra colons and slashes would also fail a plain label check, so this makes sure the
        // name is not reported as a spelling mistake.
        EXPECT_EQ(e.find("kebab"), std::string::npos) << name << ": got \"" << e << "\"";
    }
    // No type 0 is defined in these bytes, so an error may still come back. The test only rules
    // out that nesting is given as the reason.
    for (const char* name : {"unlocked-dep=<a:b>", "locked-dep=<a:b@1.2.3>"}) {
        std::string e = decode_error(importing(name));
        EXPECT_EQ(e.find("nested"), std::string::npos) << name << ": got \"" << e << "\"";
    }
}

TEST(ComponentBinary, RefusesMalformedInput) {
    std::vector<uint8_t> deep_types;
    {
        // 200 nested option types, each referring to the one before.
        std::vector<uint8_t> body;
        leb(body, 200);
        body.push_back(0x79);  // u32
        // The u32 is definition 0, and the option written in round i becomes definition i + 1 and
        // points at definition i. From i = 64 on the index takes two bytes in signed form, so leb
        // would not do here.
        for (uint32_t i = 0; i < 199; ++i) {
            body.push_back(0x6b);
            sleb(body, i);
        }
        deep_types = with_section(7, body);
    }
    std::vector<uint8_t> many_flags;
    {
        std::vector<uint8_t> body = {0x01, 0x6e, 33};
        // The labels repeat after 26 letters, so a to g occur twice. The expected message is about
        // the count, which means the limit has to be reported ahead of the duplicates.
        for (int i = 0; i < 33; ++i) body.insert(body.end(), {0x01, static_cast<uint8_t>('a' + i % 26)});
        many_flags = with_section(7, body);
    }
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    // Some of the bytes explained: the huge count reads as 2^32 - 1 with nothing behind it, 0xC3
    // opens a two-byte character that 0x28 cannot continue, the overlong index spends six bytes
    // where five suffice, and the own type points at definition 0, a plain u32.
    std::vector<Case> cases = {
        {"empty", {}, "magic header not detected"},
        {"core module", {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00}, "not a component"},
        {"section past the end",
         [] {
             auto b = preamble();
             // Announces a body of 16 bytes and supplies one.
             b.insert(b.end(), {0x07, 0x10, 0x01});
             return b;
         }(),
         "unexpected end of input"},
        {"section with trailing bytes", with_section(7, {0x01, 0x79, 0x00}), "section size mismatch"},
        {"unknown section", with_section(13, {}), "unknown section id 13"},
        {"huge vector count", with_section(7, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "exceeds the remaining input"},
        {"type index out of bounds", with_section(7, {0x01, 0x70, 0x05}), "type index 5 out of bounds"},
        {"invalid UTF-8 in a name", with_section(7, {0x01, 0x6d, 0x01, 0x02, 0xC3, 0x28}), "malformed UTF-8"},
        {"more than 32 flags", many_flags, "cannot have more than 32 flags"},
        {"type nested too deeply", deep_types, "type nesting is too deep"},
        {"duplicate record field", with_section(7, {0x01, 0x72, 0x02, 0x01, 'a', 0x79, 0x01, 'a', 0x79}),
         "conflicts with previous field name"},
        {"overlong integer", with_section(7, {0x01, 0x70, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
         "integer representation too long"},
        {"own of a value type", with_section(7, {0x02, 0x79, 0x69, 0x00}), "is not a resource type"},
        {"value section", with_section(12, {0x00}), "value definitions are not supported"},
    };
    for (const auto& c : cases) {
        // Input that decodes yields an empty string, which contains none of the expected texts, so
        // wrongly accepting a case fails it too.
        std::string e = decode_error(c.bytes);
        EXPECT_NE(e.find(c.error), std::string::npos) << c.what << ": got \"" << e << "\"";
    }
}

// Damaged copies of every fixture must give a value or an error, never a crash; this is the fuzz target's
// body run over a fixed set of inputs.
TEST(ComponentBinary, SurvivesTruncatedAndDamagedFixtures) {
    Linker linker;
    // mt19937 gives the same sequence for a seed on every platform, so a failure can be repeated.
    std::mt19937 rng(1234);
    size_t decoded = 0, refused = 0;
    for (const auto& name : component_test::fixture_names()) {
        auto bytes = fixture(name);
        ASSERT_FALSE(bytes.empty()) << name;
        // Tries each proper prefix, from no bytes to all but the last. A cut between two sections
        // may still decode, so both outcomes are counted and neither is demanded.
        for (size_t n = 0; n < bytes.size(); ++n) {
            auto r = decode_component(std::span(bytes.data(), n));
            r ? ++decoded : ++refused;
        }
        for (int i = 0; i < 400; ++i) {
            auto copy = bytes;
            int flips = 1 + static_cast<int>(rng() % 4);
            // Sparing the first eight bytes lets the damage reach the sections instead of ending
            // at the header check. Each fixture must be longer than that, or the modulus would be
            // zero.
            for (int f = 0; f < flips; ++f) copy[8 + rng() % (copy.size() - 8)] = static_cast<uint8_t>(rng());
            auto r = decode_component(copy);
            // What still decodes goes on to the linker, so its checks meet odd components too. Its
            // answer is dropped, since success and refusal are both acceptable.
            if (r) {
                ++decoded;
                (void)linker.instantiate_pre(*r);
            } else {
                ++refused;
            }
        }
    }
    // Catches a run that tested nothing, such as one with an empty list of fixtures.
    EXPECT_GT(refused, 0u);
}
