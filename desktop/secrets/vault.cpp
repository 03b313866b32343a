/*
 * Maps secret names to credentials in the platform store, loads a whole namespace into a
 * SecretVault and turns that into one JSON line for the server. Entries are written under
 * namespace, slash, name, and load_vault strips the same prefix to get the names back. Store
 * failures while loading end up in the vault's messages and complete flag, which build_snapshot
 * passes on.
 */
#include "desktop/secrets/vault.h"

#include "desktop/secrets/secret_name.h"
#include "platform/json.h"

namespace desktop {

// For "ns" and "ai:x" the target is "ns/ai:x" and the user "ai:x". The name isn't checked here,
// and an invalid one would be skipped by load_vault.
platform::Result<platform::Credential> credential_entry(platform::CredentialBackend& store,
                                                        std::string_view credential_namespace,
                                                        std::string_view name) {
    std::string target(credential_namespace);
    target += '/';
    target += name;
    return platform::Credential::open(store, std::move(target), std::string(name));
}

platform::Result<void> delete_secret_credential(const platform::Credential& entry) {
    platform::Result<bool> removed = entry.delete_credential();
    if (!removed) return std::unexpected(removed.error());
    return {};
}

SecretVault load_vault(platform::CredentialBackend& store, std::string_view credential_namespace) {
    SecretVault vault;
    vault.credential_namespace = std::string(credential_namespace);
    // The slash keeps a namespace that merely starts with the same letters from matching.
    const std::string prefix = vault.credential_namespace + "/";

    platform::Result<std::vector<platform::ListedCredential>> listed =
        platform::list_credentials(store, prefix);
    if (!listed) {
        vault.messages.push_back("[secrets] couldn't list Credential Manager: " + listed.error().message);
        vault.complete = false;
        return vault;
    }
    for (platform::ListedCredential& credential : *listed) {
        // Targets of other namespaces, or names this system doesn't use, are not ours to read.
        if (!credential.target.starts_with(prefix)) continue;
        std::string name = credential.target.substr(prefix.size());
        // Comes before the text check, so foreign names never cause a message.
        if (!is_secret_name(name)) continue;
        if (!credential.text) {
            vault.messages.push_back("[secrets] " + name + " isn't text; left as it is");
            // Losing another secret leaves the vault complete; only the message tells of it.
            if (is_reserved_name(name)) vault.complete = false;
            continue;
        }
        vault.secrets.insert_or_assign(std::move(name), std::move(*credential.text));
    }
    return vault;
}

std::string build_snapshot(const SecretVault& vault) {
    std::string out = "{\"complete\":";
    out += vault.complete ? "true" : "false";
    out += ",\"legacy\":{},\"secrets\":{";
    bool first = true;
    for (const auto& [name, text] : vault.secrets) {
        if (!first) out.push_back(',');
        first = false;
        // Escaping turns line breaks inside a value into \n, which keeps the snapshot on one line.
        platform::json::write_string(out, name);
        out.push_back(':');
        platform::json::write_string(out, text);
    }
    out += "},\"v\":2}";
    return out;
}

platform::Result<void> write_server_line(const ServerInput& server_input, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line.push_back('\n');
    if (!server_input) return platform::fail("the notes server's standard input is closed");
    return server_input(line);
}

}  // namespace desktop
