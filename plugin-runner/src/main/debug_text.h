// Texts shown in their debug form, as in error messages: quoted, with the quote, the backslash and every
// control character (U+0000 to U+001F, U+007F to U+009F) escaped.
#pragma once

#include <string>

namespace runner {

// Appends one character (below U+0800) in its escaped form inside a text quoted with `quote`.
void append_debug_char(std::string& out, char32_t c, char quote);

// A UTF-8 text in double quotes, escaped.
std::string debug_quoted(const std::string& text);

}  // namespace runner
