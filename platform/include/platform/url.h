// Absolute URLs as the system's URL parser reads them, and form-encoded query text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

// An absolute URL split into its parts. Every part keeps its percent escapes; the scheme is lower case.
struct Url {
    std::string scheme;
    std::optional<std::string> host;  // none without an authority ("mailto:x"); may be empty ("x://")
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Parses an absolute URL; the error is the parser's text.
Result<Url> parse_url(std::string_view text);

// The name-value pairs of application/x-www-form-urlencoded text: split on "&", empty pieces skipped, name
// and value split at the first "=", "+" read as a space and percent escapes decoded (a "%" not followed by
// two hexadecimal digits stays as it is; bytes that are not UTF-8 become U+FFFD).
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view text);

}  // namespace platform
