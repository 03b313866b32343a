// Import and export names of components: kebab-case labels, annotated function names, interface names with
// versions, and dependency, URL and integrity names; and the key under which two names count as the same.
#pragma once

#include <string>
#include <string_view>

#include "wasm/core/error.h"

namespace wasm::component::names {

// "`X` is not in kebab case" unless the label is words or acronyms joined by hyphens, the first word
// starting with a letter.
Result<void> check_label(std::string_view label);

struct ExternName {
    enum class Kind : uint8_t { Label, Constructor, Method, Static, Interface, Url, Dependency, Integrity } kind =
        Kind::Label;
    std::string resource;  // Constructor, Method, Static: the resource's label
    std::string key;       // equal keys clash ("strongly unique" names differ in their keys)
};

Result<ExternName> parse_extern_name(std::string_view name);

// A semantic version "1.2.3[-pre][+build]".
bool valid_semver(std::string_view v);

}  // namespace wasm::component::names
