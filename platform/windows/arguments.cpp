/*
 * Splits the process's wide command line afresh and returns the arguments after the program name
 * as UTF-8; argv serves only when that split fails.
 */
#include "platform/arguments.h"

#include <windows.h>
#include <shellapi.h>

namespace platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i) {
        // The length -1 makes the count include the terminating zero: "ab" gives 3. A failed
        // conversion gives an empty argument, so later ones keep their positions.
        int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
        arg.pop_back();  // the terminating zero
        out.push_back(std::move(arg));
    }
    LocalFree(wide);
    return out;
}

}  // namespace platform
