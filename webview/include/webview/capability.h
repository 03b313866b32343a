// What a page of window "main" may call: the shell's built-in operations on the allow-list, and the
// application's own commands, which the capability does not restrict.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webview {

enum class InvokeKind {
    BuiltinAllowed,  // "plugin:<module>|<operation>" on the allow-list
    BuiltinRefused,  // any other "plugin:..." name
    Command,         // handed to the application's command handler
};

InvokeKind classify_invoke(std::string_view name);

// Every built-in operation the capability grants, "plugin:<module>|<operation>".
const std::vector<std::string>& allowed_builtin_operations();

// The rejection text of a refused built-in operation.
std::string refused_message(std::string_view name);

}  // namespace webview
