// The hand-off between the server's stdout reader and the credential vault with its secret broker
// (desktop/secrets). The reader owns the vault and the server's standard input and calls these on its own
// thread, one request at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.h"
#include "platform/error.h"
#include "server_log.h"

namespace desktop {

// The vault as the reader holds it, together with the credential store it was loaded from.
struct BrokerVault;
struct BrokerVaultDeleter {
    void operator()(BrokerVault* vault) const;
};
using BrokerVaultBox = std::unique_ptr<BrokerVault, BrokerVaultDeleter>;

// Loads the vault of the credential namespace from `store` (the program passes
// platform::make_system_credential_store(), tests an in-memory store). The box keeps the store for later
// reloads, stores and deletes. Never fails: problems become load messages and clear the complete flag (a
// null store counts as one that cannot be reached, so that vault keeps nothing).
BrokerVaultBox load_broker_vault(std::shared_ptr<platform::CredentialBackend> store,
                                 const std::string& credential_namespace);
// The vault's "[secrets] ..." load messages, in the order they arose.
std::vector<std::string> vault_load_messages(const BrokerVault& vault);
// The vault's SecretsSnapshot line, without its "\n".
std::string vault_snapshot_line(const BrokerVault& vault);
// Writes the snapshot line and "\n" to the server's standard input (`server_stdin`, a file descriptor);
// fails with the system's text. A server that has gone away is a failure, never a signal that ends us.
platform::Result<void> write_vault_snapshot(const BrokerVault& vault, int server_stdin);

// Handles one broker request: `request` is the text after "@@tovrin:secret ". May replace `vault` (reload),
// write lines to the server's standard input (`server_stdin`, a file descriptor) and append "[secrets] ..."
// entries to `log`. Never logs a secret's value.
void handle_broker_request(std::string_view request, BrokerVaultBox& vault,
                           const std::string& credential_namespace, int server_stdin, ServerLog& log);

}  // namespace desktop
