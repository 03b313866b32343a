// Which names a secret of the notes server may have: "<ns>:<id>".
#pragma once

#include <string_view>

namespace desktop {

// The sign-in session and this device's keys: a load that cannot read either is incomplete.
inline constexpr std::string_view kSessionSecretName = "session:workos";
inline constexpr std::string_view kDeviceKeysSecretName = "device:keys";
// Where the broker keeps the device keys that a permitted replacement displaced.
inline constexpr std::string_view kPreviousDeviceKeysSecretName = "device:keys.prev";

// "<ns>:<id>" split at the first colon, ns one of device, session, ai, plugin, vault, and an id that fits ns.
bool is_secret_name(std::string_view text);
// An id of the "vault" namespace: "key_" and 1 to 60 ASCII letters or digits.
bool is_vault_key_id(std::string_view id);
// Every byte an ASCII letter or digit or one of . _ - / @ + :
bool has_only_id_chars(std::string_view id);
// Exactly "session:workos" or "device:keys".
bool is_reserved_name(std::string_view name);

}  // namespace desktop
