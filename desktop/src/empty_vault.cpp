// The vault used while this build carries no credential store: empty and complete. The server gets an empty
// snapshot; a reload answers with the same; stores and deletes are refused in server.log.
#include "broker_dispatch.h"
#include "platform/child_process.h"
#include "platform/json.h"

namespace desktop {

struct BrokerVault {
    std::string credential_namespace;
};

// Defined here because delete needs the complete type to run the string member's destructor.
void BrokerVaultDeleter::operator()(BrokerVault* vault) const {
    delete vault;
}

BrokerVaultBox load_broker_vault(const std::string& credential_namespace) {
    return BrokerVaultBox(new BrokerVault{credential_namespace});
}

std::vector<std::string> vault_load_messages(const BrokerVault&) {
    return {};
}

// Returns the line without its line feed; the reload branch adds one before writing.
std::string vault_snapshot_line(const BrokerVault&) {
    return R"({"complete":true,"legacy":{},"secrets":{},"v":2})";
}

// Handles one request: reload is checked first, then set, then delete. Input that is not a JSON
// object, or has none of these keys, gets no answer.
void handle_broker_request(std::string_view request, BrokerVaultBox& vault, const std::string&,
                           int server_stdin, ServerLog& log) {
    auto parsed = platform::json::parse(request);
    if (!parsed || !parsed->is_object()) return;
    if (parsed->contains("reload")) {
        (void)platform::write_all(server_stdin, vault_snapshot_line(*vault) + "\n");
        return;
    }
    const char* kind = parsed->contains("set") ? "set" : parsed->contains("delete") ? "delete" : nullptr;
    if (!kind) return;
    // A missing or non-text field becomes an empty string, so the refusal is still sent.
    auto text_of = [](const nlohmann::json& obj, const char* key) {
        const std::string* s = obj.is_object() ? platform::json::string_member(obj, key) : nullptr;
        return s ? *s : std::string();
    };
    // `kind` was chosen by a contains check, so this lookup cannot insert a new key.
    const nlohmann::json& body = (*parsed)[kind];
    const std::string message = "this build keeps no credentials";
    // A set with id "k" and ns "n" is answered by a "failed" object that repeats both beside the
    // error text.
    nlohmann::json failure{
        {"failed", {{"error", message}, {"id", text_of(body, "id")}, {"ns", text_of(body, "ns")}}}};
    (void)platform::write_all(server_stdin, platform::json::write(failure) + "\n");
    // The log line names the operation but not the id or namespace.
    log.append(std::string("[secrets] ") + kind + " refused: " + message);
}

}  // namespace desktop
