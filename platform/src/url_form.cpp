/*
 * Splits form-urlencoded text into decoded name and value pairs. form_urlencoded_pairs cuts at &
 * and = first and only then decodes, so an escaped %26 or %3D stays part of its name or value.
 * Each decoded half is then made valid UTF-8.
 */
#include "platform/url.h"

#include <cstdint>

namespace platform {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces every byte sequence that is not UTF-8 with U+FFFD, one per maximal bad subpart.
std::string to_valid_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        std::size_t len = b0 < 0x80 ? 1 : (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                                     : (b0 >= 0xF0 && b0 <= 0xF4)   ? 4
                                                                    : 0;
        // Counts the good bytes so far; a byte that cannot start a sequence, such as 0xC0 or 0xFF,
        // leaves it at 0.
        std::size_t ok = len ? 1 : 0;
        for (std::size_t k = 1; k < len && i + k < in.size(); ++k) {
            const auto b = static_cast<unsigned char>(in[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            // Only the second byte has narrower ranges: they shut out overlong forms, surrogates
            // and code points above U+10FFFF.
            if (k == 1) {
                if (b0 == 0xE0) lo = 0xA0;
                if (b0 == 0xED) hi = 0x9F;
                if (b0 == 0xF0) lo = 0x90;
                if (b0 == 0xF4) hi = 0x8F;
            }
            if (b < lo || b > hi) break;
            ++ok;
        }
        if (len && ok == len) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // E2 82 41 gives one U+FFFD for the first two bytes, then 41 is read afresh.
            i += ok ? ok : 1;
        }
    }
    return out;
}

std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            // An incomplete or non-hex escape stays as written, as in 100% or %zz.
            out += s[i];
        }
    }
    // Checked after the whole text is decoded, since one character may span several escapes:
    // %C3%A9 is one letter.
    return to_valid_utf8(out);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        // a=1&&b gives two pairs, the second with the name b and an empty value.
        if (piece.empty()) continue;
        // Only the first = divides, so a=b=c gives the value b=c.
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        pairs.emplace_back(form_decode(name), form_decode(value));
    }
    return pairs;
}

}  // namespace platform
