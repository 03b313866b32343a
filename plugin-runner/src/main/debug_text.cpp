/*
 * Escapes text for display: debug_quoted walks the UTF-8 bytes, sends ASCII and two-byte control
 * characters to append_debug_char and copies the rest unchanged.
 */
#include "debug_text.h"

namespace runner {

void append_debug_char(std::string& out, char32_t c, char quote) {
    switch (c) {
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\0':
            out += "\\0";
            return;
        case '\\':
            out += "\\\\";
            return;
    }
    // Only the surrounding quote is escaped, so an apostrophe stays plain inside double quotes.
    if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u{";
        if (c >= 0x10) out += kHex[c >> 4];
        out += kHex[c & 0xF];
        out += "}";
    } else if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        // Two-byte UTF-8, which is why c must stay below U+0800: U+00E9 becomes C3 A9.
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string debug_quoted(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Zero at the end of the text fails the range test below, so a final lone 0xC2 is copied
        // as it is.
        auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c < 0x80) {
            append_debug_char(out, c, '"');
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080 to U+009F, the second block of control characters (U+0085 is the next line).
            append_debug_char(out, next, '"');
            ++i;
        } else {
            out += static_cast<char>(c);  // the other bytes of the UTF-8 text pass as they are
        }
    }
    return out + "\"";
}

}  // namespace runner
