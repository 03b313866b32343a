// A test script whose modules are all binary, read into wast2json's command list.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace spectest {

// Reads `script` (the form the reference interpreter writes with `-d X.wast -o X.bin.wast`), writes each module's
// bytes to a file in `dir`, and gives the commands in wast2json's layout, with these additions: "module_definition"
// (compiled, not instantiated; optional "name"), "module_instance" (an instance of the named or last definition:
// optional "name", "definition"), "assert_uninstantiable"/"assert_unlinkable" naming their module by a nested
// "module" command, values "either" (one of "values"), "refnull" (a null of any reference type) and references
// without a "value" (any non-null one).
std::expected<nlohmann::json, std::string> read_binary_script(const std::filesystem::path& script,
                                                               const std::filesystem::path& dir);

}  // namespace spectest
