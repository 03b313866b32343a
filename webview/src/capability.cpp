/*
 * Sorts the commands a page sends into the program's own commands, built-in operations that are
 * allowed and built-in operations that are refused. The allowed ones come from a fixed table of
 * modules and operations, flattened once into full names. classify_invoke looks names up in a set
 * made from that list, and refused_message words the answer for a refusal. Being listed means that
 * an operation passes this check, not that a backend implements it.
 */
#include "webview/capability.h"

#include <unordered_set>

namespace webview {

namespace {

// Flattens the table to the exact spelling a page sends: module "window" with operation "title"
// becomes "plugin:window|title". The order of the table is kept.
std::vector<std::string> build_allowed() {
    const std::vector<std::pair<std::string, std::vector<std::string>>> modules = {
        {"app",
         {"version", "identifier", "shell_version", "bundle_type", "supports_multiple_windows",
          "register_listener", "remove_listener"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu",
         {"default",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "is_checked",
          "set_checked",
          "set_accelerator",
          "set_icon",
          "popup",
          "set_as_app_menu",
          "set_as_window_menu",
          "set_as_help_menu",
          "set_as_windows_menu"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"window",
         {"get_all_windows",
          "available_monitors",
          "current_monitor",
          "primary_monitor",
          "monitor_from_point",
          "cursor_position",
          "inner_position",
          "outer_position",
          "inner_size",
          "outer_size",
          "scale_factor",
          "theme",
          "title",
          "activity_name",
          "scene_identifier",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "internal_toggle_maximize"}},
        {"deep-link", {"get_current"}},
    };
    std::vector<std::string> out;
    for (const auto& [module, ops] : modules)
        for (const auto& op : ops) out.push_back("plugin:" + module + "|" + op);
    return out;
}

}  // namespace

// Built on first use and kept for the life of the process, so the returned reference stays valid.
const std::vector<std::string>& allowed_builtin_operations() {
    static const std::vector<std::string> list = build_allowed();
    return list;
}

// Three sample results: "open_file" is a Command, "plugin:window|title" is BuiltinAllowed, and
// "plugin:window|close" is BuiltinRefused because the table lacks it.
InvokeKind classify_invoke(std::string_view name) {
    static const std::unordered_set<std::string> allowed(allowed_builtin_operations().begin(),
                                                         allowed_builtin_operations().end());
    // Names without the prefix skip the list altogether; whether such a command exists is for the
    // program's handler to decide.
    if (!name.starts_with("plugin:")) return InvokeKind::Command;
    // The match is exact and case-sensitive, so a built-in operation added elsewhere stays refused
    // until the table names it.
    return allowed.contains(std::string(name)) ? InvokeKind::BuiltinAllowed : InvokeKind::BuiltinRefused;
}

std::string refused_message(std::string_view name) {
    return std::string(name) + " not allowed on window main by the capability tovrin-desktop";
}

}  // namespace webview
