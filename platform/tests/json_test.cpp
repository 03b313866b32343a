/*
 * Runs tables of text through the JSON reader, writer and number accessors and pins what comes
 * out. Accepted text goes through json::parse and then to json::write or to the as_ accessors;
 * refused text must yield an error message in place of a value. The writer is also fed values
 * built directly in code. The tests share no state, so they can run in any order.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>

using platform::json::Value;
namespace json = platform::json;

namespace {

// nested(3) is "[[[]]]": the opening bracket of level n stands at column n, which the nesting test
// relies on.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct RoundTrip {
    const char* input;
    const char* written;
};

TEST(JsonText, ReadsAndWritesCompactSortedText) {
    const RoundTrip cases[] = {
        {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},  // ascending byte order, upper case first
        {R"({ "a" : [ 1 , 2 ] , "c" : { } })", R"({"a":[1,2],"c":{}})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},  // a repeated key keeps its last value
        {"1E2", "100.0"},
        {"5.0", "5.0"},
        {"0.1", "0.1"},
        {"-0.0", "-0.0"},
        {"1e300", "1e+300"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "18446744073709551616.0"},  // past u64: a float
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9223372036854775808.0"},  // past i64: a float
        {R"("a\"b\\c\/d\u00e9\n\t\u0001")", "\"a\\\"b\\\\c/d\xC3\xA9\\n\\t\\u0001\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {"\"\x7F<>&'\"", "\"\x7F<>&'\""},  // nothing beyond the mandatory escapes
        {" true \t\r\n", "true"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.input);
        // A failed parse ends the test here, since *v below needs a value. v.error() is evaluated
        // only when the assertion fails.
        ASSERT_TRUE(v.has_value()) << c.input << ": " << v.error();
        EXPECT_EQ(json::write(*v), c.written) << c.input;
    }
}

TEST(JsonText, RefusesWhatIsNotOneValue) {
    // std::string with an explicit length carries a NUL byte through: the 11 bytes of the first
    // such case are seven of JSON, the NUL and xyz. A plain literal would end at the NUL.
    const std::string cases[] = {
        "",
        " ",
        "1 2",
        "{} x",
        "[1,]",
        "{\"a\":1,}",
        "01",
        "1.",
        "NaN",
        "\"\xC3\"",        // truncated UTF-8
        "\"\xED\xA0\x80\"",  // encoded surrogate
        "\"a\nb\"",        // raw control character in a string
        "[1] \f",          // form feed is not whitespace here
        "\xEF\xBB\xBF{}",  // byte-order mark
        "// c\n1",
        nested(128),
        std::string("{\"a\":1}\0xyz", 11),  // the reader underneath stops at a NUL byte
        std::string("1 \0", 3),
    };
    for (const auto& c : cases) {
        auto v = json::parse(c);
        EXPECT_FALSE(v.has_value()) << "accepted: " << c;
        // EXPECT lets the loop go on after a wrongly accepted text, and error() may be read only
        // when there is no value.
        if (!v) {
            EXPECT_FALSE(v.error().empty());
        }
    }
}

TEST(JsonText, ANulByteAfterTheValueIsATrailingCharacter) {
    auto v = json::parse(std::string("{}\n \0", 5));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "trailing characters at line 2 column 2");
}

TEST(JsonText, NestingLimitIs127Levels) {
    EXPECT_TRUE(json::parse(nested(127)).has_value());
    auto deep = json::parse(nested(128));
    ASSERT_FALSE(deep.has_value());
    // The 128th opening bracket is the first one too deep, and it is also the 128th character of
    // the only line.
    EXPECT_NE(deep.error().find("line 1 column 128"), std::string::npos) << deep.error();
    // Brackets inside strings do not count.
    EXPECT_TRUE(json::parse("[\"" + std::string(200, '[') + "\"]").has_value());
    std::string objects;
    // Objects may reach 127 levels as well, and the number 1 inside the innermost one does not
    // count as a further level.
    for (int i = 0; i < 127; ++i) objects += "{\"k\":";
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(json::parse(objects).has_value());
}

TEST(JsonText, ParseErrorsNameLineAndColumn) {
    auto v = json::parse("{\n  \"a\": tru }");
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().find("line 2"), std::string::npos) << v.error();
}

TEST(JsonNumbers, ThreeKinds) {
    struct Case {
        const char* text;
        // An empty optional means the accessor must refuse the value. The spelling decides, not
        // the amount: 5 answers all three accessors, 5.0 only as_f64.
        std::optional<std::uint64_t> u;
        std::optional<std::int64_t> i;
        std::optional<double> f;
    };
    const Case cases[] = {
        {"0", 0, 0, 0.0},
        {"5", 5, 5, 5.0},
        {"5.0", std::nullopt, std::nullopt, 5.0},
        {"5e0", std::nullopt, std::nullopt, 5.0},
        {"-1", std::nullopt, -1, -1.0},
        {"-0", std::nullopt, 0, 0.0},  // of the negative kind: never a port, size or limit
        {"18446744073709551615", UINT64_MAX, std::nullopt, 18446744073709551615.0},
        {"9223372036854775807", INT64_MAX, INT64_MAX, 9223372036854775807.0},
        {"9223372036854775808", 9223372036854775808ull, std::nullopt, 9223372036854775808.0},
        {"-9223372036854775808", std::nullopt, INT64_MIN, -9223372036854775808.0},
        {"\"7\"", std::nullopt, std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(json::as_u64(*v), c.u) << c.text;
        EXPECT_EQ(json::as_i64(*v), c.i) << c.text;
        EXPECT_EQ(json::as_f64(*v), c.f) << c.text;
    }
}

TEST(JsonNumbers, FloatsOutsideTheF32RangeGiveInfinity) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kMax = std::numeric_limits<float>::max();
    // A number too large becomes infinity with its sign and one too small, such as 1e-50, becomes
    // zero; the string gives nothing at all.
    const std::pair<const char*, std::optional<float>> cases[] = {
        {"0.1", 0.1f},
        {"-2", -2.0f},
        {"1e-50", 0.0f},
        {"3.4028235e38", kMax},  // the largest float as usually written, a little above it as a double
        {"-3.4028235e38", -kMax},
        {"3.4028235677973366e38", kInf},  // exactly halfway to 2^128: rounds to even, which is infinity
        {"3.4028235677973362e38", kMax},  // the double just below halfway
        {"1e39", kInf},
        {"-1e39", -kInf},
        {"1.7976931348623157e308", kInf},
        {"-1.7976931348623157e308", -kInf},
        {"18446744073709551615", 18446744073709551615.0f},
        {"\"1\"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto v = json::parse(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(json::as_f32(*v), expected) << text;
    }
}

TEST(JsonWriter, FloatsAndSpecialValues) {
    EXPECT_EQ(json::write(Value(1.0)), "1.0");
    EXPECT_EQ(json::write(Value(0.30000000000000004)), "0.30000000000000004");
    // JSON has no spelling for NaN or infinity, so both are written as null.
    EXPECT_EQ(json::write(Value(std::nan(""))), "null");
    EXPECT_EQ(json::write(Value(1.0 / 0.0)), "null");
    EXPECT_EQ(json::write(Value(-3)), "-3");
    // Every written float reads back to the same double.
    for (double d : {1e-7, 123456.789, 5e-324, 1.7976931348623157e308, 2.5e15}) {
        auto back = json::parse(json::write(Value(d)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(json::as_f64(*back), d);
        // The kind must survive too: 2.5e15 is a whole number, and written as bare digits it would
        // come back as an integer.
        EXPECT_TRUE(back->is_number_float());
    }
}

TEST(JsonWriter, KeysWrittenInByteOrder) {
    // The keys go in unsorted. Their first bytes are 0x5A for Z, 0x69 for i, 0x6F for o, 0x74 for
    // t and then 0xC3, which gives the order expected below.
    Value v = Value::object();
    v["type"] = "done";
    v["ok"] = nullptr;
    v["id"] = 7;
    v["\xC3\xA9"] = 1;  // above every ASCII key
    v["Z"] = 2;
    EXPECT_EQ(json::write(v), "{\"Z\":2,\"id\":7,\"ok\":null,\"type\":\"done\",\"\xC3\xA9\":1}");
}

}  // namespace
