// The credential vault: the notes server's secrets as read from the credential store, and the lines that
// carry them to the server.
//
// One secret is one credential under "<credential namespace>/<secret name>", with the secret name as its
// user name and the secret's text as its blob. `load_vault` only reads the store; the broker writes it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.h"
#include "platform/error.h"

namespace desktop {

// The credential namespaces of the two channels.
inline constexpr std::string_view kProductionCredentialNamespace = "net.tovrin.desktop.production";
inline constexpr std::string_view kStagingCredentialNamespace = "net.tovrin.desktop.staging";

// The write end of the notes server's standard input: writes all the bytes it is given, or fails with the
// system's text.
using ServerInput = std::function<platform::Result<void>(std::string_view bytes)>;

// Appends one entry (without its line end) to server.log. An empty sink stands for a log that isn't open.
using LogSink = std::function<void(std::string_view entry)>;

struct SecretVault {
    std::string credential_namespace;
    // "[secrets] ..." texts in the order they arose. They never hold a secret's value.
    std::vector<std::string> messages;
    // Secret name -> text, in ascending byte order of the names.
    std::map<std::string, std::string> secrets;
    // False when the listing failed or a reserved name held something that is not text.
    bool complete = true;
};

// A handle on the credential "<credential namespace>/<name>" with user name `name`; fails only with the
// store's text for an attribute over its limit.
platform::Result<platform::Credential> credential_entry(platform::CredentialBackend& store,
                                                        std::string_view credential_namespace,
                                                        std::string_view name);

// Deletes the credential; a missing one counts as done.
platform::Result<void> delete_secret_credential(const platform::Credential& entry);

// Reads every secret of the namespace. Never fails: problems become messages and clear the complete flag.
SecretVault load_vault(platform::CredentialBackend& store, std::string_view credential_namespace);

// The snapshot line for the notes server, without its "\n":
// {"complete":<bool>,"legacy":{},"secrets":{<name>:<text>,...},"v":2}
std::string build_snapshot(const SecretVault& vault);

// Writes `text` and "\n" to the server's standard input in one write.
platform::Result<void> write_server_line(const ServerInput& server_input, std::string_view text);

}  // namespace desktop
