// The credential store on the Secret Service (libsecret). Each credential is one item of the default
// collection under the schema "net.tovrin.Credential", with the attributes "target" and "user"; the item's
// secret is the blob, byte for byte.
#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store.h"

namespace platform {
namespace {

constexpr const char* kTargetAttribute = "target";
constexpr const char* kUserAttribute = "user";

const SecretSchema* credential_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "net.tovrin.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {kTargetAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {kUserAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ListPtr = std::unique_ptr<GList, ListFree>;

// A store that cannot be reached at all (no session bus, no Secret Service on it) is told apart from a call
// that reached it and failed.
bool is_unreachable(const GError* e) {
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_FAILED:
                return true;
            default:
                return false;
        }
    }
    // Otherwise the call could not have reached the service when there is no session bus to carry it.
    GError* bus_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    if (bus) g_object_unref(bus);
    if (bus_error) g_error_free(bus_error);
    return bus == nullptr;
}

std::string error_text(GError* e) {
    if (e->domain == G_DBUS_ERROR) g_dbus_error_strip_remote_error(e);
    return e->message ? e->message : "unknown error";
}

Error store_error(GError* raw) {
    ErrorPtr e(raw);
    const std::string text = error_text(e.get());
    return is_unreachable(e.get()) ? storage_unreachable(text) : storage_failure(text);
}

HashPtr attributes_for_target(std::string_view target) {
    HashPtr attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attrs.get(), g_strdup(kTargetAttribute), g_strndup(target.data(), target.size()));
    return attrs;
}

std::string attribute(GHashTable* attrs, const char* name) {
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attrs, name));
    return value ? value : "";
}

class SecretServiceStore final : public CredentialBackend {
  public:
    Result<std::vector<StoredCredential>> enumerate(std::string_view prefix) override {
        // The Secret Service matches attributes exactly, so the whole schema is listed and filtered here;
        // only the secrets of the matching items are then fetched, in one round trip.
        HashPtr none(g_hash_table_new(g_str_hash, g_str_equal));
        GError* err = nullptr;
        ListPtr items(secret_password_searchv_sync(
            credential_schema(), none.get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &err));
        if (err) return listing_failure(err, "secret_password_search_sync");
        std::vector<std::pair<std::string, SecretRetrievable*>> matching;
        GList* service_items = nullptr;  // borrowed pointers: `items` owns them
        for (GList* l = items.get(); l; l = l->next) {
            auto* item = static_cast<SecretRetrievable*>(l->data);
            HashPtr attrs(secret_retrievable_get_attributes(item));
            if (!attrs || !g_hash_table_contains(attrs.get(), kTargetAttribute)) continue;
            std::string target = attribute(attrs.get(), kTargetAttribute);
            if (!target.starts_with(prefix)) continue;
            matching.emplace_back(std::move(target), item);
            if (SECRET_IS_ITEM(item)) service_items = g_list_prepend(service_items, item);
        }
        if (service_items) {
            secret_item_load_secrets_sync(service_items, nullptr, &err);
            g_list_free(service_items);
            if (err) return listing_failure(err, "secret_item_load_secrets_sync");
        }
        std::vector<StoredCredential> out;
        out.reserve(matching.size());
        for (auto& [target, item] : matching) {
            ValuePtr value(SECRET_IS_ITEM(item)
                               ? secret_item_get_secret(SECRET_ITEM(item))
                               : secret_retrievable_retrieve_secret_sync(item, nullptr, &err));
            if (err) return listing_failure(err, "secret_retrievable_retrieve_secret_sync");
            if (!value)
                return std::unexpected(
                    Error("secret_item_load_secrets_sync failed: no secret for " + target));
            out.push_back({std::move(target), blob_of(value.get())});
        }
        // The service returns items in no particular order; listing them by target keeps loads repeatable.
        std::stable_sort(out.begin(), out.end(), [](const StoredCredential& a, const StoredCredential& b) {
            return a.target < b.target;
        });
        return out;
    }

    Result<std::optional<std::string>> read(std::string_view target) override {
        HashPtr attrs = attributes_for_target(target);
        GError* err = nullptr;
        ValuePtr value(secret_password_lookupv_binary_sync(credential_schema(), attrs.get(), nullptr, &err));
        if (err) return std::unexpected(store_error(err));
        if (!value) return std::optional<std::string>();
        return std::optional<std::string>(blob_of(value.get()));
    }

    Result<void> write(std::string_view target, std::string_view user, std::string_view blob) override {
        const std::string target_text(target);
        const std::string user_text(user);
        HashPtr attrs = attributes_for_target(target);
        g_hash_table_insert(attrs.get(), g_strdup(kUserAttribute), g_strdup(user_text.c_str()));
        ValuePtr value(
            secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "application/octet-stream"));
        GError* err = nullptr;
        // An item with the same attributes is replaced in place.
        secret_password_storev_binary_sync(credential_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                           target_text.c_str(), value.get(), nullptr, &err);
        if (err) return std::unexpected(store_error(err));
        // One credential per target: drop any item of this target kept under another user name.
        return remove_other_users(target, user_text);
    }

    Result<bool> remove(std::string_view target) override {
        HashPtr attrs = attributes_for_target(target);
        GError* err = nullptr;
        const gboolean removed = secret_password_clearv_sync(credential_schema(), attrs.get(), nullptr, &err);
        if (err) return std::unexpected(store_error(err));
        return removed != FALSE;
    }

  private:
    // The listing's failure names the call that failed, with the service's text.
    static std::unexpected<Error> listing_failure(GError* raw, std::string_view call) {
        ErrorPtr e(raw);
        return std::unexpected(Error(std::string(call) + " failed: " + error_text(e.get())));
    }

    static std::string blob_of(SecretValue* value) {
        if (!value) return {};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        return bytes ? std::string(bytes, length) : std::string();
    }

    Result<void> remove_other_users(std::string_view target, const std::string& user) {
        HashPtr attrs = attributes_for_target(target);
        GError* err = nullptr;
        ListPtr items(
            secret_password_searchv_sync(credential_schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &err));
        if (err) return std::unexpected(store_error(err));
        for (GList* l = items.get(); l; l = l->next) {
            if (!SECRET_IS_ITEM(l->data)) continue;
            auto* item = SECRET_ITEM(l->data);
            HashPtr item_attrs(secret_item_get_attributes(item));
            if (item_attrs && attribute(item_attrs.get(), kUserAttribute) == user) continue;
            secret_item_delete_sync(item, nullptr, &err);
            if (err) return std::unexpected(store_error(err));
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<CredentialBackend> make_system_credential_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace platform
