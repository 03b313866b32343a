// Linux backend of URL-scheme registration: a desktop entry in $XDG_DATA_HOME/applications with
// x-scheme-handler types, and mimeapps.list defaults through GIO.
#include "platform/url_scheme.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/known_folders.h"

namespace platform {

std::string desktop_entry_exec(const std::string& program) {
    // Inside the quotes `"`, `` ` ``, `$` and `\` take a backslash; the value's own escaping then doubles
    // every backslash, and `%` is written `%%` so that it is not read as a field code.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    return quoted + "\" %u";
}

Result<void> register_url_schemes(const std::string& identifier, const std::string& name,
                                  const std::string& program, const std::vector<std::string>& schemes) {
    if (schemes.empty()) return {};
    if (program.find_first_of("\n\r") != std::string::npos)
        return fail("the program's path holds a line break");
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::string base = data && *data == '/' ? data : home && *home ? join_path(home, ".local/share") : "";
    if (base.empty()) return fail("neither XDG_DATA_HOME nor HOME is set");
    std::string dir = join_path(base, "applications");
    std::string file = join_path(dir, identifier + ".desktop");
    std::string types;
    for (const auto& s : schemes) types += "x-scheme-handler/" + s + ";";
    const std::string entry = "[Desktop Entry]\nType=Application\nName=" + name +
                              "\nExec=" + desktop_entry_exec(program) +
                              "\nTerminal=false\nNoDisplay=true\nMimeType=" + types + "\n";
    // Written when missing, and again whenever it says anything else: an entry that still starts the program
    // from where it was before a move would leave every link with nowhere to go.
    std::string current;
    {
        std::ifstream in(file, std::ios::binary);
        if (in) current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (current != entry) {
        if (auto r = create_dir_all(dir); !r) return r;
        std::string tmp = file + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << entry;
            if (!out.flush()) return fail(std::strerror(errno));
        }
        std::error_code ec;
        std::filesystem::rename(tmp, file, ec);
        if (ec) return fail(ec.message());
    }
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (!info) return fail("the desktop entry " + file + " cannot be read");
    std::string failure;
    for (const auto& s : schemes) {
        GAppInfo* current = g_app_info_get_default_for_uri_scheme(s.c_str());
        if (current) {
            g_object_unref(current);
            continue;
        }
        GError* err = nullptr;
        std::string type = "x-scheme-handler/" + s;
        if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &err) && failure.empty()) {
            failure = err ? err->message : "the handler could not be set";
        }
        if (err) g_error_free(err);
    }
    g_object_unref(info);
    if (!failure.empty()) return fail(failure);
    return {};
}

}  // namespace platform
