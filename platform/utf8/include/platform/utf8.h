// UTF-8 as every room reads it: well-formed sequences only (no overlong forms, no surrogates, nothing past
// U+10FFFF). Standard C++ alone, header only, so that the WebAssembly runtime, which uses nothing else of
// platform/, can share it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::utf8 {

// Decodes the code point that starts at `i` and moves `i` past it; nothing (and `i` unmoved) when the bytes there
// are not a well-formed sequence.
inline std::optional<char32_t> decode_one(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return ++i, char32_t{c};
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || len > s.size() - i) return std::nullopt;
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    return cp;
}

// The index of the first byte at or after `i` that is not ASCII (or the end), eight bytes at a time.
inline std::size_t skip_ascii(std::string_view s, std::size_t i) {
    while (s.size() - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (std::uint64_t high = w & 0x8080808080808080ull) {
            return i + (std::endian::native == std::endian::little ? std::countr_zero(high)
                                                                    : std::countl_zero(high)) /
                           8;
        }
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

inline bool valid(std::string_view s) {
    for (std::size_t i = skip_ascii(s, 0); i < s.size(); i = skip_ascii(s, i)) {
        if (!decode_one(s, i)) return false;
    }
    return true;
}

// The code points of `s`, or nothing when it is not well-formed.
inline std::optional<std::vector<char32_t>> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto cp = decode_one(s, i);
        if (!cp) return std::nullopt;
        out.push_back(*cp);
    }
    return out;
}

// Appends the encoding of a code point (a scalar value: the caller has checked it).
inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace platform::utf8
