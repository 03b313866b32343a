// The hand-off between the server's stdout reader and the credential vault with its secret broker.
// The vault implements these; the reader owns the vault and the server's standard input and calls them on its
// own thread, one request at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server_log.h"

namespace desktop {

// The vault as the reader holds it; its contents are the vault's own business.
struct BrokerVault;
struct BrokerVaultDeleter {
    void operator()(BrokerVault* vault) const;
};
using BrokerVaultBox = std::unique_ptr<BrokerVault, BrokerVaultDeleter>;

// Loads the vault of the credential namespace; never fails (problems become load messages and the complete
// flag).
BrokerVaultBox load_broker_vault(const std::string& credential_namespace);
// The vault's "[secrets] ..." load messages, in the order they arose.
std::vector<std::string> vault_load_messages(const BrokerVault& vault);
// The vault's SecretsSnapshot line, without its "\n".
std::string vault_snapshot_line(const BrokerVault& vault);

// Handles one broker request: `request` is the text after "@@tovrin:secret ". May replace `vault` (reload),
// write lines to the server's standard input (`server_stdin`, a file descriptor) and append "[secrets] ..."
// entries to `log`. Never logs a secret's value.
void handle_broker_request(std::string_view request, BrokerVaultBox& vault,
                           const std::string& credential_namespace, int server_stdin, ServerLog& log);

}  // namespace desktop
