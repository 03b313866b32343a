/*
 * Checks names by splitting them at a colon, matching the left part against a fixed list and
 * choosing the rule for the right part by what the left one is.
 */
#include "desktop/secrets/secret_name.h"

#include <array>

namespace desktop {
namespace {

constexpr std::array<std::string_view, 5> kNamespaces = {"device", "session", "ai", "plugin", "vault"};
constexpr std::size_t kMaxIdBytes = 200;
constexpr std::string_view kVaultKeyPrefix = "key_";
constexpr std::size_t kMaxVaultKeyIdBytes = 64;

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_secret_name(std::string_view text) {
    // Later colons belong to the id: "ai:a:b" splits into "ai" and "a:b", and has_only_id_chars
    // accepts the colon.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view ns = text.substr(0, colon);
    const std::string_view id = text.substr(colon + 1);
    bool known = false;
    for (std::string_view candidate : kNamespaces) known = known || ns == candidate;
    // The empty id has to be refused here, because has_only_id_chars returns true for it.
    if (!known || id.empty() || id.size() > kMaxIdBytes) return false;
    return ns == "vault" ? is_vault_key_id(id) : has_only_id_chars(id);
}

bool is_vault_key_id(std::string_view id) {
    // The limit counts the prefix: 64 bytes less the 4 of "key_" leave 60, and "key_" alone is too
    // short.
    if (id.size() <= kVaultKeyPrefix.size() || id.size() > kMaxVaultKeyIdBytes) return false;
    if (!id.starts_with(kVaultKeyPrefix)) return false;
    for (char c : id.substr(kVaultKeyPrefix.size()))
        if (!is_ascii_alnum(c)) return false;
    return true;
}

bool has_only_id_chars(std::string_view id) {
    constexpr std::string_view kExtra = "._-/@+:";
    for (char c : id)
        if (!is_ascii_alnum(c) && kExtra.find(c) == std::string_view::npos) return false;
    return true;
}

bool is_reserved_name(std::string_view name) {
    return name == kSessionSecretName || name == kDeviceKeysSecretName;
}

}  // namespace desktop
