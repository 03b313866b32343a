// The program's command line as UTF-8 text, and paths made from such text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The arguments after the program's name, as UTF-8. (On Windows they are read from the wide command line:
// main's argv there is in the ANSI code page, which cannot hold every name of a user's folders.)
std::vector<std::string> program_arguments(int argc, char** argv);

// A path from UTF-8 text. (On Windows a path made from a narrow string reads it in the ANSI code page.)
inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace platform
