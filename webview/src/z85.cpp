/*
 * Turns bytes into Z85 text, reading each group of four as one big-endian number and writing it as
 * five base-85 digits.
 */
#include "webview/app.h"

namespace webview {

std::string z85_encode(const std::vector<std::uint8_t>& bytes) {
    static const char* alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::string out;
    // One to three leftover bytes produce no output: six bytes in, five characters out.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t v = (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                          (std::uint32_t(bytes[i + 2]) << 8) | bytes[i + 3];
        char chunk[5];
        // Division yields the lowest digit first, so the chunk fills from the back.
        for (int j = 4; j >= 0; --j) {
            chunk[j] = alphabet[v % 85];
            v /= 85;
        }
        out.append(chunk, 5);
    }
    return out;
}

}  // namespace webview
