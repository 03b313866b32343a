// The runner's secret key files: the load log's signing key and the key that authenticates compiled-component
// cache files. Both follow one set of rules: 32 bytes written as 64 lowercase hexadecimal digits in a file of
// their own that only the runner's user may read, made from the system's random source the first time it is
// needed (white space around the digits and upper-case digits are accepted when reading).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/error.h"

namespace runner {

// What a key file's failures say; each begins with the key's name.
struct KeyFileTexts {
    std::string_view unreadable;  // followed by the operating system's text
    std::string_view unsaved;     // followed by the operating system's text
    std::string_view not_hex;     // followed by the decoder's description
    std::string_view wrong_size;
};

inline constexpr KeyFileTexts kLoadLogKeyTexts{
    "couldn't read the load-log key: ",
    "couldn't save the load-log key: ",
    "the load-log key isn't hex: ",
    "the load-log key isn't 32 bytes",
};

inline constexpr KeyFileTexts kCacheKeyTexts{
    "couldn't read the cache key: ",
    "couldn't save the cache key: ",
    "the cache key isn't hex: ",
    "the cache key isn't 32 bytes",
};

// Reads the 32-byte key at `path`; when there is no file, makes one and saves it first. Two runners making a
// key at the same moment end up using the same one.
platform::Result<platform::crypto::Bytes> read_or_make_key_file(const std::filesystem::path& path,
                                                                const KeyFileTexts& texts);

// The cache key lives beside the load log's signing key: "<signing key file>.cache-key".
std::filesystem::path cache_key_path(const std::filesystem::path& signing_key_file);
platform::Result<platform::crypto::Bytes> load_cache_key(const std::filesystem::path& signing_key_file);

// Hex with the decoder's own descriptions ("Odd number of digits", "Invalid character 'x' at position 3").
std::expected<platform::crypto::Bytes, std::string> decode_hex(std::string_view text);

}  // namespace runner
