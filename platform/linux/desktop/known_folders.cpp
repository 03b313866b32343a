// Linux backend of the known folders: XDG base directories.
#include "platform/known_folders.h"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {

// The variable counts only when it holds an absolute path. An empty or relative value is treated
// as unset, so XDG_DATA_HOME=data with HOME=/home/a gives /home/a/.local/share. HOME itself is
// checked only for being non-empty, and the error names the variable that was asked for.
Result<std::string> xdg_base(const char* var, const char* fallback_under_home) {
    const char* v = std::getenv(var);
    if (v && *v == '/') return std::string(v);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail(std::string("neither ") + var + " nor HOME is set");
    return join_path(home, fallback_under_home);
}

}  // namespace

// Adds a slash only when a does not already end in one: "/x" and "/x/" both give "/x/y" for "y".
// An empty a returns b unchanged, so the result is then relative if b is.
std::string join_path(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

Result<std::string> app_data_dir(const std::string& identifier) {
    auto base = xdg_base("XDG_DATA_HOME", ".local/share");
    if (!base) return std::unexpected(base.error());
    return join_path(*base, identifier);
}

Result<std::string> local_data_dir(const std::string& identifier) {
    auto base = xdg_base("XDG_STATE_HOME", ".local/state");
    if (!base) return std::unexpected(base.error());
    return join_path(*base, identifier);
}

Result<std::string> current_exe() {
    std::error_code ec;
    // The kernel keeps this link pointing at the running binary, so the result depends neither on
    // argv[0] nor on the working directory.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p.string();
}

Result<std::string> resource_dir() {
    auto exe = current_exe();
    if (!exe) return std::unexpected(exe.error());
    return std::filesystem::path(*exe).parent_path().string();
}

Result<void> create_dir_all(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(ec.message());
    // A directory that already exists counts as success. This second look turns anything else
    // found at the path, such as a plain file, into an error.
    if (!std::filesystem::is_directory(path, ec)) return fail(std::strerror(ENOTDIR));
    return {};
}

}  // namespace platform
