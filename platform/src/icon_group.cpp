/*
 * Picks the image that best fits a wanted size out of an icon file held in memory and decodes it
 * to top-down RGBA. read_icon_group checks the directory, collects the bitmap images as views into
 * the caller's bytes, ranks them and passes one to read_bitmap, which checks the header, palette
 * and pixel sizes before reading any pixel. Transparency comes from the image's alpha or, failing
 * that, from its one-bit mask.
 */
#include "platform/icon_group.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

namespace platform {
namespace {

// Reads little-endian, so bytes 28 00 give 40. The caller must already have checked that the bytes
// exist.
std::uint32_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return u16(b, at) | (u16(b, at + 2) << 16);
}

// The data is a view into the icon group, valid only while the caller's bytes are.
struct Entry {
    unsigned size;  // width in pixels (0 in the directory means 256)
    unsigned bits;
    std::span<const std::uint8_t> data;
};

bool is_png(std::span<const std::uint8_t> data) {
    static constexpr std::uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return data.size() >= sizeof sig && std::memcmp(data.data(), sig, sizeof sig) == 0;
}

Result<IconImage> read_bitmap(std::span<const std::uint8_t> d) {
    // The header's stated size must also fit the data, since the palette is read from there and
    // d.size() - at must not wrap.
    if (d.size() < 40 || u32(d, 0) < 40 || u32(d, 0) > d.size()) return fail("the icon image's header is cut short");
    auto width = static_cast<std::int32_t>(u32(d, 4));
    // The stored height counts the colour rows and the mask rows together: a 32-pixel icon says
    // 64.
    auto doubled = static_cast<std::int32_t>(u32(d, 8));
    unsigned bits = u16(d, 14);
    if (bits == 1) return fail("monochrome icons are not supported");
    if (u32(d, 16) != 0) return fail("the icon image is compressed");
    if (width <= 0 || width > 1024 || doubled <= 0 || doubled % 2 || doubled / 2 > 1024)
        return fail("the icon image's size is out of range");
    if (bits != 4 && bits != 8 && bits != 24 && bits != 32)
        return fail("the icon image has " + std::to_string(bits) + " bits per pixel");
    auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(doubled / 2);

    std::size_t at = u32(d, 0);
    // A palette count of 0 means the full palette, so 16 colours at 4 bits; above 8 bits there is
    // none.
    std::size_t colours = bits <= 8 ? (u32(d, 32) ? u32(d, 32) : std::size_t{1} << bits) : 0;
    if (colours > (std::size_t{1} << bits)) return fail("the icon image's palette is too large");
    std::span<const std::uint8_t> palette;
    if (colours) {
        if (d.size() - at < colours * 4) return fail("the icon image's palette is cut short");
        palette = d.subspan(at, colours * 4);
        at += colours * 4;
    }
    // Rows are padded to 4 bytes: 17 pixels of 24 bits take 51 bytes, stored as 52, and their mask
    // row takes 4.
    std::size_t stride = (w * bits + 31) / 32 * 4, mask_stride = (w + 31) / 32 * 4;
    if (d.size() - at < h * (stride + mask_stride)) return fail("the icon image's pixels are cut short");
    auto pixels = d.subspan(at, h * stride), mask = d.subspan(at + h * stride, h * mask_stride);

    IconImage img{static_cast<unsigned>(w), static_cast<unsigned>(h), std::vector<std::uint8_t>(w * h * 4)};
    bool any_alpha = false;
    for (std::size_t y = 0; y < h; ++y) {
        auto row = pixels.subspan((h - 1 - y) * stride, stride);  // bitmaps are stored bottom-up
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t bgra[4] = {0, 0, 0, 0};
            if (bits == 32 || bits == 24) {
                std::memcpy(bgra, &row[x * (bits / 8)], bits / 8);
            } else {
                // At 4 bits the left pixel is in the high half: byte 0x2f holds index 2, then 15.
                std::size_t index = bits == 8 ? row[x] : (row[x / 2] >> (x % 2 ? 0 : 4)) & 0x0f;
                // The palette may hold fewer colours than the bits can name.
                if (index >= colours) return fail("the icon image names a colour its palette lacks");
                std::memcpy(bgra, &palette[index * 4], 3);
            }
            auto* out = &img.rgba[(y * w + x) * 4];
            out[0] = bgra[2], out[1] = bgra[1], out[2] = bgra[0], out[3] = bgra[3];
            // Alpha is read only from 32-bit images; the other depths leave it 0 and so always use
            // the mask.
            any_alpha |= bgra[3] != 0;
        }
    }
    if (!any_alpha)
        for (std::size_t y = 0; y < h; ++y) {
            // A set mask bit means transparent, with the leftmost pixel in the top bit: x = 10
            // tests 0x20 in byte 1.
            auto row = mask.subspan((h - 1 - y) * mask_stride, mask_stride);
            for (std::size_t x = 0; x < w; ++x)
                img.rgba[(y * w + x) * 4 + 3] = (row[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
        }
    return img;
}

}  // namespace

Result<IconImage> read_icon_group(std::span<const std::uint8_t> group, unsigned size) {
    if (group.size() < 6 || u16(group, 0) != 0 || u16(group, 2) != 1 || u16(group, 4) == 0)
        return fail("the icon group's header is not an icon directory");
    std::size_t count = u16(group, 4);
    if (group.size() < 6 + count * 16) return fail("the icon group's directory is cut short");
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t e = 6 + i * 16;
        std::size_t length = u32(group, e + 8), offset = u32(group, e + 12);
        // The offset is checked first so that the subtraction cannot wrap.
        if (offset > group.size() || length > group.size() - offset)
            return fail("an icon image lies outside the icon group");
        auto data = group.subspan(offset, length);
        // read_bitmap cannot decode PNG, so these never compete; a group of nothing else fails
        // below.
        if (is_png(data)) continue;
        // The depth comes from the image's own header, not the directory. An image too short to
        // hold it counts as 0 bits, last among its size.
        unsigned bits = data.size() >= 16 ? u16(data, 14) : 0;
        entries.push_back({group[e] ? group[e] : 256u, bits, data});
    }
    if (entries.empty()) return fail("the icon group holds no bitmap image");
    auto rank = [size](const Entry& e) {
        // exact size first (most colour bits), then the smallest larger, then the largest smaller
        unsigned band = e.size == size ? 0 : e.size > size ? 1 : 2;
        unsigned distance = e.size > size ? e.size - size : size - e.size;
        // Subtracting makes more bits rank lower, and the clamp keeps it from wrapping. For size
        // 32, images of 16, 48 and 64 yield 48; 16 and 24 yield 24.
        return std::tuple(band, distance, 255 - std::min(e.bits, 255u));
    };
    // Equal ranks go to the earlier directory entry. Only this one is decoded: if it fails, no
    // other is tried.
    auto best = std::ranges::min_element(entries, {}, rank);
    return read_bitmap(best->data);
}

}  // namespace platform
