// The secret broker: the notes server's requests to reload the vault, store a secret or delete one, sent
// as "@@tovrin:secret <request>" lines on its standard output and answered on its standard input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/secrets/vault.h"
#include "platform/credential_store.h"
#include "platform/json.h"

namespace desktop {

// What a standard-output line of the notes server begins with when it is a broker request.
inline constexpr std::string_view kBrokerLinePrefix = "@@tovrin:secret ";

struct BrokerRequest {
    enum class Kind { reload, store, remove };
    Kind kind = Kind::reload;
    // As received; the empty text when missing or not a string.
    std::string ns;
    std::string id;
    // Store only: the text to keep; nothing when the request had no string value.
    std::optional<std::string> value;
};

// The request in `text` (the line after its prefix), or nothing when it is not JSON or of no kind.
std::optional<BrokerRequest> parse_broker_request(std::string_view text);

struct BrokerFailure {
    std::string error;
    std::string id;
    std::string ns;
};

// {"failed":{"error":<error>,"id":<id>,"ns":<ns>}} without its "\n".
std::string broker_failure_line(const BrokerFailure& failure);

// Equality of two JSON values where an integer never equals a number written with a fraction or exponent,
// and object members are compared regardless of their order.
bool json_values_equal(const platform::json::Value& a, const platform::json::Value& b);

// Handles one request: a reload replaces `vault` and answers with a snapshot; a store or delete that fails
// answers with a failure line and logs it; a successful one answers nothing. Never fails itself: a write to
// the server that fails is ignored. No secret's value ever reaches `log`.
void handle_broker_request(std::string_view request_text, SecretVault& vault,
                           platform::CredentialBackend& store, std::string_view credential_namespace,
                           const ServerInput& server_input, const LogSink& log);

}  // namespace desktop
