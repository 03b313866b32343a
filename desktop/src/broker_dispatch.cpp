// The stdout reader's hand-off to the credential vault (desktop/secrets): the vault with its store, the
// server's standard input as a ServerInput, and server.log as a LogSink.
#include "broker_dispatch.h"

#include <pthread.h>
#include <signal.h>
#include <ctime>
#include <optional>
#include <utility>

#include "desktop/secrets/broker.h"
#include "desktop/secrets/vault.h"
#include "platform/child_process.h"

namespace desktop {

struct BrokerVault {
    std::shared_ptr<platform::CredentialBackend> store;
    SecretVault vault;
};

void BrokerVaultDeleter::operator()(BrokerVault* vault) const {
    delete vault;
}

namespace {

// Writes all of `bytes` to `fd`. A reader that has gone away makes the write fail with the system's text;
// the SIGPIPE that the system raises for it on this thread is held back and discarded, so it cannot end the
// program.
platform::Result<void> write_to_server(int fd, std::string_view bytes) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool pending_before = sigismember(&pending, SIGPIPE) == 1;

    auto written = platform::write_all(fd, bytes);

    if (!written && !pending_before) {
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const timespec no_wait{0, 0};
            (void)sigtimedwait(&pipe_signal, nullptr, &no_wait);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!written) return platform::fail(written.error());
    return {};
}

ServerInput server_input_of(int fd) {
    return [fd](std::string_view bytes) { return write_to_server(fd, bytes); };
}

// Stands in when no credential store was given: every operation fails, so the vault loads incomplete and
// the broker keeps nothing.
class UnavailableStore final : public platform::CredentialBackend {
  public:
    platform::Result<std::vector<platform::StoredCredential>> enumerate(std::string_view) override {
        return std::unexpected(unavailable());
    }
    platform::Result<std::optional<std::string>> read(std::string_view) override {
        return std::unexpected(unavailable());
    }
    platform::Result<void> write(std::string_view, std::string_view, std::string_view) override {
        return std::unexpected(unavailable());
    }
    platform::Result<bool> remove(std::string_view) override { return std::unexpected(unavailable()); }

  private:
    static platform::Error unavailable() { return platform::storage_unreachable("no credential store"); }
};

}  // namespace

BrokerVaultBox load_broker_vault(std::shared_ptr<platform::CredentialBackend> store,
                                 const std::string& credential_namespace) {
    if (!store) store = std::make_shared<UnavailableStore>();
    BrokerVaultBox box(new BrokerVault{std::move(store), {}});
    box->vault = load_vault(*box->store, credential_namespace);
    return box;
}

std::vector<std::string> vault_load_messages(const BrokerVault& vault) {
    return vault.vault.messages;
}

std::string vault_snapshot_line(const BrokerVault& vault) {
    return build_snapshot(vault.vault);
}

platform::Result<void> write_vault_snapshot(const BrokerVault& vault, int server_stdin) {
    return write_server_line(server_input_of(server_stdin), build_snapshot(vault.vault));
}

void handle_broker_request(std::string_view request, BrokerVaultBox& vault,
                           const std::string& credential_namespace, int server_stdin, ServerLog& log) {
    if (!vault) return;
    LogSink sink;
    if (log.is_open()) sink = [&log](std::string_view entry) { log.append(entry); };
    handle_broker_request(request, vault->vault, *vault->store, credential_namespace,
                          server_input_of(server_stdin), sink);
}

}  // namespace desktop
