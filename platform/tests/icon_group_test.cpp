#include "platform/icon_group.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, unsigned v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void put32(Bytes& b, std::uint32_t v) { put16(b, v & 0xffff), put16(b, v >> 16); }

// A bitmap icon image: `rows` are the colour rows top-down in the file's own pixel format (already padded),
// `mask` the AND-mask rows top-down (padded); both are written bottom-up as the format stores them.
Bytes bitmap(int size, unsigned bits, const std::vector<Bytes>& rows, const std::vector<Bytes>& mask,
             const Bytes& palette = {}) {
    Bytes b;
    put32(b, 40), put32(b, std::uint32_t(size)), put32(b, std::uint32_t(size * 2)), put16(b, 1), put16(b, bits);
    put32(b, 0), put32(b, 0), put32(b, 0), put32(b, 0), put32(b, std::uint32_t(palette.size() / 4)), put32(b, 0);
    b.insert(b.end(), palette.begin(), palette.end());
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) b.insert(b.end(), r->begin(), r->end());
    for (auto r = mask.rbegin(); r != mask.rend(); ++r) b.insert(b.end(), r->begin(), r->end());
    return b;
}

Bytes group(const std::vector<std::pair<unsigned, Bytes>>& images) {
    Bytes b;
    put16(b, 0), put16(b, 1), put16(b, unsigned(images.size()));
    std::uint32_t offset = std::uint32_t(6 + 16 * images.size());
    for (auto& [size, data] : images) {
        b.push_back(std::uint8_t(size % 256)), b.push_back(std::uint8_t(size % 256)), b.push_back(0), b.push_back(0);
        put16(b, 1), put16(b, 32), put32(b, std::uint32_t(data.size())), put32(b, offset);
        offset += std::uint32_t(data.size());
    }
    for (auto& [size, data] : images) b.insert(b.end(), data.begin(), data.end());
    return b;
}

const Bytes kMaskNone = {0, 0, 0, 0};  // one padded mask row of a narrow image: every pixel opaque

// A 2x2 32-bit image: top row blue-green-red-alpha (1,2,3,a0) (4,5,6,a1), bottom row (7,8,9,a2) (10,11,12,a3).
Bytes two_by_two(std::uint8_t a0, std::uint8_t a1, std::uint8_t a2, std::uint8_t a3, Bytes mask_top, Bytes mask_bottom) {
    return bitmap(2, 32, {{1, 2, 3, a0, 4, 5, 6, a1}, {7, 8, 9, a2, 10, 11, 12, a3}}, {mask_top, mask_bottom});
}

TEST(IconGroup, ReadsPixelsTopDownInRgbaOrderAndTakesAlphaFromTheMaskOnlyWhenNoneIsSet) {
    auto own = platform::read_icon_group(group({{2, two_by_two(10, 20, 30, 40, {0xc0, 0, 0, 0}, kMaskNone)}}), 2);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(own->width, 2u);
    EXPECT_EQ(own->height, 2u);
    // The image's own alpha stands; the mask (which says "transparent" for the top row) is not consulted.
    EXPECT_EQ(own->rgba, (Bytes{3, 2, 1, 10, 6, 5, 4, 20, 9, 8, 7, 30, 12, 11, 10, 40}));

    // Every alpha byte 0: the top-left pixel is masked out (mask bit set), the rest opaque.
    auto masked = platform::read_icon_group(group({{2, two_by_two(0, 0, 0, 0, {0x80, 0, 0, 0}, kMaskNone)}}), 2);
    ASSERT_TRUE(masked) << masked.error().message;
    EXPECT_EQ(masked->rgba, (Bytes{3, 2, 1, 0, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));
}

TEST(IconGroup, ReadsPalettedImagesAsFullColour) {
    Bytes palette = {0, 0, 0, 0, 0x30, 0x20, 0x10, 0};  // entry 1: red 0x10, green 0x20, blue 0x30
    auto img = platform::read_icon_group(
        group({{2, bitmap(2, 8, {{1, 0, 0, 0}, {0, 1, 0, 0}}, {{0x40, 0, 0, 0}, kMaskNone}, palette)}}), 2);
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->rgba, (Bytes{0x10, 0x20, 0x30, 255, 0, 0, 0, 0, 0, 0, 0, 255, 0x10, 0x20, 0x30, 255}));
}

TEST(IconGroup, PicksTheBestEntryForTheSizeAndPassesOverPng) {
    auto sized = [](int size, unsigned bits) {
        std::size_t stride = (std::size_t(size) * bits + 31) / 32 * 4;
        std::vector<Bytes> rows(std::size_t(size), Bytes(stride, 0x7f)), mask(std::size_t(size), Bytes(4 * ((size + 31) / 32), 0));
        Bytes palette = bits <= 8 ? Bytes(4u << bits, 0) : Bytes{};
        return bitmap(size, bits, rows, mask, palette);
    };
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};
    auto g = group({{16, sized(16, 32)}, {32, sized(32, 8)}, {32, sized(32, 32)}, {48, sized(48, 24)}, {256, png}});
    struct Case {
        unsigned asked, width;
        std::uint8_t first_red;  // 0 from the 8-bit entry's black palette, 0x7f from the direct-colour entries
    };
    for (auto c : {Case{32, 32, 0x7f}, Case{20, 32, 0x7f}, Case{16, 16, 0x7f}, Case{8, 16, 0x7f}, Case{256, 48, 0x7f}}) {
        auto img = platform::read_icon_group(g, c.asked);
        ASSERT_TRUE(img) << c.asked << ": " << img.error().message;
        EXPECT_EQ(img->width, c.width) << c.asked;
        EXPECT_EQ(img->rgba[0], c.first_red) << c.asked;
    }
}

TEST(IconGroup, RefusesMonochromeAndDamagedGroups) {
    Bytes mono = bitmap(2, 1, {{0x80, 0, 0, 0}, {0, 0, 0, 0}}, {kMaskNone, kMaskNone}, {0, 0, 0, 0, 255, 255, 255, 0});
    Bytes good = two_by_two(1, 1, 1, 1, kMaskNone, kMaskNone);
    Bytes cut = group({{2, good}});
    cut.resize(cut.size() - 5);
    Bytes outside = group({{2, good}});
    outside[6 + 12] = 0xff;  // the entry's offset points past the end
    Bytes png_only = group({{256, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}}});
    struct Case {
        std::string name;
        Bytes bytes;
        std::string message;
    };
    for (auto& c : std::vector<Case>{
             {"monochrome", group({{2, mono}}), "monochrome icons are not supported"},
             {"not a directory", Bytes{0, 0, 2, 0, 1, 0}, "the icon group's header is not an icon directory"},
             {"directory cut short", Bytes{0, 0, 1, 0, 1, 0, 2, 2}, "the icon group's directory is cut short"},
             {"image outside", outside, "an icon image lies outside the icon group"},
             {"pixels cut short", cut, "an icon image lies outside the icon group"},
             {"only PNG", png_only, "the icon group holds no bitmap image"},
         }) {
        auto r = platform::read_icon_group(c.bytes, 2);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // An entry whose stated length is right but whose mask rows are missing.
    Bytes short_pixels = good;
    short_pixels.resize(short_pixels.size() - 8);
    auto r = platform::read_icon_group(group({{2, short_pixels}}), 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the icon image's pixels are cut short");
}

}  // namespace
