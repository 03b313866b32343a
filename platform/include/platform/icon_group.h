// Reads one image of an icon group (the layout of a program's icon resource and of .ico files).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"

namespace platform {

// Straight red-green-blue-alpha pixels, top row first.
struct IconImage {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// The image of `group` that fits `size` best: the entry of that size with the most colour bits, else the smallest
// larger one, else the largest. Bitmap entries are read as 32-bit pixels (1-bit masks, 4- and 8-bit palettes, 24-
// and 32-bit colour); when every alpha byte is 0 the alpha comes from the entry's mask (opaque where the mask is
// 0). A 1-bit (monochrome) entry is refused with "monochrome icons are not supported". Entries stored as PNG are
// passed over: the group carries bitmaps for the sizes a window uses.
Result<IconImage> read_icon_group(std::span<const std::uint8_t> group, unsigned size);

}  // namespace platform
