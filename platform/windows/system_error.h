// The system's text for a Windows error code, as UTF-8 (used by the Windows backends only).
#pragma once

#include <windows.h>

#include <string>

namespace platform::windows {

inline std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    // The system allocates the text, so it must be released with LocalFree. No arguments are
    // passed for inserts, so a marker such as %1 has to stay as plain text.
    DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (len > 0 && text) {
        int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
        out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    }
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    // A code without a text still gives a message: 123456789 would become "system error
    // 123456789".
    if (out.empty()) out = "system error " + std::to_string(code);
    return out;
}

// Call this directly after the failed call, because another system call in between may replace the
// thread's error code.
inline std::string last_system_message() {
    return system_message(GetLastError());
}

}  // namespace platform::windows
