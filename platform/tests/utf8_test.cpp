#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace utf8 = platform::utf8;

TEST(Utf8, WellFormedTextOnlyIsValid) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ASCII, longer than one eight-byte step", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x86\x92 \xF0\x9F\x93\x9D", true},      // → and a four-byte emoji
        {"\xF4\x8F\xBF\xBF", true},                   // U+10FFFF, the last scalar
        {"\xC0\xAF", false},                          // overlong '/'
        {"\xE0\x80\xAF", false},                      // overlong, three bytes
        {"\xF0\x80\x80\xAF", false},                  // overlong, four bytes
        {"\xED\xA0\x80", false},                      // a surrogate
        {"\xF4\x90\x80\x80", false},                  // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", false},              // five-byte form
        {"\x80", false},                              // a lone continuation byte
        {"abcdefgh\xC3", false},                      // cut short after an ASCII run
        {"abcdefghijklmno\xE2\x86", false},           // cut short inside the last word
        {"\xC3(", false},                             // a lead byte without its continuation
        {"12345678\xC3\xA9" "12345678", true},        // the ASCII scan resumes after a sequence
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, DecodesAndEncodesEveryLengthOfSequence) {
    const std::u32string points = {U'a', U'\u00E9', U'\u2192', U'\U0001F4DD', U'\U0010FFFF'};
    std::string text;
    for (char32_t cp : points) utf8::append(text, cp);
    EXPECT_EQ(text, "a\xC3\xA9\xE2\x86\x92\xF0\x9F\x93\x9D\xF4\x8F\xBF\xBF");
    auto decoded = utf8::decode(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::u32string(decoded->begin(), decoded->end()), points);
    EXPECT_FALSE(utf8::decode("ok\xED\xA0\x80"));

    std::size_t i = 1;
    EXPECT_EQ(utf8::decode_one(text, i), U'\u00E9');
    EXPECT_EQ(i, 3u);
    std::size_t bad = 0;
    std::string cut = "\xE2\x86";
    EXPECT_FALSE(utf8::decode_one(cut, bad));
    EXPECT_EQ(bad, 0u);  // a failed decode leaves the position where it was
}
