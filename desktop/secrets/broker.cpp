/*
 * Carries out requests, sent as JSON text, to store, delete or reload a device's secrets, and
 * reports back through lines written to the server's input. handle_broker_request parses the text,
 * then either loads the vault afresh and sends a snapshot of it, or has store_or_delete change one
 * credential. A change must pass checks on its name, on the vault having been read completely and,
 * for a store, on its value, in that order, before the credential is written. New device keys must
 * also get past guard_device_keys. A store or delete that succeeds sends nothing; a failure is
 * logged and sent back.
 */
#include "desktop/secrets/broker.h"

#include "desktop/secrets/secret_name.h"

namespace desktop {
namespace {

using platform::json::Value;

constexpr std::string_view kNotKept =
    "not kept: Tovrin couldn't read all of this device's secrets when it started, so it writes none until it "
    "can";
constexpr std::string_view kNoValue = "no value";
constexpr std::string_view kSecondDevice =
    "not replaced: this device already has keys of its own, and other keys for it would make it a second "
    "device";

std::string not_a_name(std::string_view name) {
    return "not a secret's name: " + std::string(name);
}
std::string keys_unreadable(std::string_view store_text) {
    return "not replaced: the device keys already kept couldn't be read (" + std::string(store_text) + ")";
}
std::string copy_failed(std::string_view store_text) {
    return "not replaced: the keys before couldn't be kept as device:keys.prev (" + std::string(store_text) +
           ")";
}

// A missing object, a missing key and a value that is not a string all come out as the empty
// string.
std::string string_or_empty(const Value* object, std::string_view key) {
    if (!object) return {};
    const std::string* text = platform::json::string_member(*object, key);
    return text ? *text : std::string();
}

// Whether the stored device keys may give way to `incoming`; the failure message when not. A copy of the
// displaced keys is kept as device:keys.prev before the caller writes the new ones.
std::optional<std::string> guard_device_keys(platform::CredentialBackend& store,
                                             std::string_view credential_namespace,
                                             std::string_view incoming) {
    platform::Result<platform::Credential> current =
        credential_entry(store, credential_namespace, kDeviceKeysSecretName);
    if (!current) return current.error().message;
    platform::Result<std::optional<std::string>> stored = current->get_password();
    // A failed read is not taken for an empty entry: keys that may exist but can't be read must
    // not be overwritten.
    if (!stored) return keys_unreadable(stored.error().message);
    if (!*stored) return std::nullopt;  // nothing kept yet, nothing to keep a copy of
    const std::string& old_text = **stored;
    // Returning before the copy matters: writing the same keys again would otherwise replace
    // device:keys.prev with the current keys and lose the older ones.
    if (old_text == incoming) return std::nullopt;

    auto old_keys = platform::json::parse(old_text);
    auto new_keys = platform::json::parse(incoming);
    // Null when the text doesn't parse or has no "device" string. The key comparison runs only if
    // both texts name the same device; otherwise the copy below is the only condition for
    // replacing.
    const std::string* old_device = old_keys ? platform::json::string_member(*old_keys, "device") : nullptr;
    const std::string* new_device = new_keys ? platform::json::string_member(*new_keys, "device") : nullptr;
    if (old_device && new_device && *old_device == *new_device) {
        // The same device: its signing and key-exchange keys must stay what they are.
        for (std::string_view key : {"sign", "kem"}) {
            const Value* a = platform::json::member(*old_keys, key);
            const Value* b = platform::json::member(*new_keys, key);
            // A key missing on both sides counts as unchanged, while one missing on a single side
            // counts as changed.
            const bool same = (!a && !b) || (a && b && json_values_equal(*a, *b));
            if (!same) return std::string(kSecondDevice);
        }
    }

    platform::Result<platform::Credential> previous =
        credential_entry(store, credential_namespace, kPreviousDeviceKeysSecretName);
    if (!previous) return previous.error().message;
    // Only one earlier set is kept, so this overwrites the previous copy. If it fails the new keys
    // are refused, as the old ones would then be lost.
    platform::Result<void> kept = previous->set_password(old_text);
    if (!kept) return copy_failed(kept.error().message);
    return std::nullopt;
}

// Runs a store or delete; the failure message of the first step that fails, or nothing on success.
std::optional<std::string> store_or_delete(const BrokerRequest& request, const SecretVault& vault,
                                           platform::CredentialBackend& store) {
    const std::string name = request.ns + ":" + request.id;
    if (!is_secret_name(name)) return not_a_name(name);
    // Applies to deletes as well as stores, and lasts until a reload produces a complete vault.
    if (!vault.complete) return std::string(kNotKept);
    const bool storing = request.kind == BrokerRequest::Kind::store;
    // An empty string is still a value; this is for a request whose value was absent or not a
    // string.
    if (storing && !request.value) return std::string(kNoValue);
    if (storing && name == kDeviceKeysSecretName) {
        if (auto refused = guard_device_keys(store, vault.credential_namespace, *request.value))
            return refused;
    }
    platform::Result<platform::Credential> entry = credential_entry(store, vault.credential_namespace, name);
    if (!entry) return entry.error().message;
    platform::Result<void> done =
        storing ? entry->set_password(*request.value) : delete_secret_credential(*entry);
    if (!done) return done.error().message;
    return std::nullopt;
}

}  // namespace

// Returns nothing for text that is not a JSON object or names no known request. The tests run in
// order, so a request with both "reload" and "set" is a reload.
std::optional<BrokerRequest> parse_broker_request(std::string_view text) {
    auto parsed = platform::json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Value& request = *parsed;
    BrokerRequest out;
    const Value* body = nullptr;
    if (platform::json::member(request, "reload")) {
        out.kind = BrokerRequest::Kind::reload;
        return out;
    } else if ((body = platform::json::member(request, "set"))) {
        out.kind = BrokerRequest::Kind::store;
    } else if ((body = platform::json::member(request, "delete"))) {
        out.kind = BrokerRequest::Kind::remove;
    } else {
        return std::nullopt;
    }
    // A body that is not an object still gives a request, with empty ns and id. It then reaches
    // the name check as ":" instead of being dropped here.
    const Value* object = body->is_object() ? body : nullptr;
    out.ns = string_or_empty(object, "ns");
    out.id = string_or_empty(object, "id");
    if (out.kind == BrokerRequest::Kind::store && object) {
        if (const std::string* value = platform::json::string_member(*object, "value")) out.value = *value;
    }
    return out;
}

// Builds one line such as {"failed":{"error":"no value","id":"a","ns":"b"}}. The strings go
// through write_string, which has to supply the quotes and escapes, as none are added here.
std::string broker_failure_line(const BrokerFailure& failure) {
    std::string out = "{\"failed\":{\"error\":";
    platform::json::write_string(out, failure.error);
    out += ",\"id\":";
    platform::json::write_string(out, failure.id);
    out += ",\"ns\":";
    platform::json::write_string(out, failure.ns);
    out += "}}";
    return out;
}

// Compares by value and kind: 1 and 1.0 differ because one is an integer and the other is not.
// Arrays must match in order, while objects may list their keys in any order.
bool json_values_equal(const Value& a, const Value& b) {
    using T = Value::value_t;
    const bool a_int = a.is_number_integer();  // signed or unsigned integer kinds
    const bool b_int = b.is_number_integer();
    if (a.is_number() && b.is_number()) {
        if (a_int != b_int) return false;
        if (!a_int) return a.get<double>() == b.get<double>();
        // Both integers: a non-negative integer is kept unsigned and a negative one signed.
        if (a.is_number_unsigned() != b.is_number_unsigned()) return false;
        return a.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                      : a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_values_equal(a[i], b[i])) return false;
            return true;
        }
        case T::object: {
            // Equal sizes, together with every key of a being found in b, mean that b has no extra
            // keys.
            if (a.size() != b.size()) return false;
            for (const auto& [key, value] : a.items()) {
                const Value* other = platform::json::member(b, key);
                if (!other || !json_values_equal(value, *other)) return false;
            }
            return true;
        }
        default:
            return a == b;  // null, booleans and strings (byte for byte)
    }
}

// Text that doesn't parse gets no reply and no log entry. Stores and deletes use the namespace
// held in the vault; the parameter serves only the reload.
void handle_broker_request(std::string_view request_text, SecretVault& vault,
                           platform::CredentialBackend& store, std::string_view credential_namespace,
                           const ServerInput& server_input, const LogSink& log) {
    std::optional<BrokerRequest> request = parse_broker_request(request_text);
    if (!request) return;

    if (request->kind == BrokerRequest::Kind::reload) {
        // Replaces the whole vault, including its complete flag, so a reload can both lift and
        // bring back the refusal to write.
        vault = load_vault(store, credential_namespace);
        if (log)
            for (const std::string& message : vault.messages) log(message);
        (void)write_server_line(server_input, build_snapshot(vault));
        return;
    }

    // The vault is passed as const, so a stored or deleted secret shows up in it only after a
    // reload.
    std::optional<std::string> failed = store_or_delete(*request, vault, store);
    if (!failed) return;
    // The log line is put together from the name and the failure text; the secret's value is not
    // added to it.
    if (log)
        log("[secrets] couldn't keep " + request->ns + ":" + request->id +
            " in Credential Manager: " + *failed);
    (void)write_server_line(server_input, broker_failure_line({*failed, request->id, request->ns}));
}

}  // namespace desktop
