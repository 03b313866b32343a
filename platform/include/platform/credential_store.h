// The system credential store: one generic credential per target, holding a user name and a blob.
//
// The store keeps a secret's text as UTF-16 little-endian code units without a terminator, so a blob of
// odd length, or one holding an unpaired surrogate, has no text. A backend only keeps bytes; the layer on top
// of it (`Credential`, `list_credentials`) encodes and decodes text, applies the store's limits and gives
// every failure its text. `make_system_credential_store` opens this machine's store; tests may bring their
// own backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

// Limits of one credential, in bytes (user name and target counted in UTF-8).
inline constexpr std::size_t kCredentialUserLimit = 512;
inline constexpr std::size_t kCredentialTargetLimit = 32767;
inline constexpr std::size_t kCredentialBlobLimit = 2560;

// Failure texts of the store. A backend builds its failures with these so that every backend reports alike.
inline Error storage_failure(std::string_view system_text) {
    return Error("Platform secure storage failure: " + std::string(system_text));
}
inline Error storage_unreachable(std::string_view system_text) {
    return Error("Couldn't access platform secure storage: " + std::string(system_text));
}
inline constexpr std::string_view kCredentialNotText = "Data is not UTF-8 encoded";
inline Error attribute_too_long(std::string_view attribute, std::size_t limit) {
    return Error("Attribute '" + std::string(attribute) + "' is longer than platform limit of " +
                 std::to_string(limit) + " chars");
}

// One credential as a backend keeps it.
struct StoredCredential {
    std::string target;
    std::string blob;
};

// Raw access to a store. Every error message is already the failure text that callers pass on.
class CredentialBackend {
  public:
    virtual ~CredentialBackend() = default;
    // Every credential whose target begins with `prefix` (byte for byte), in the store's own order.
    virtual Result<std::vector<StoredCredential>> enumerate(std::string_view prefix) = 0;
    // The blob of the credential of `target`, or nothing when no such credential exists.
    virtual Result<std::optional<std::string>> read(std::string_view target) = 0;
    // Creates the credential of `target`, or replaces it whole.
    virtual Result<void> write(std::string_view target, std::string_view user, std::string_view blob) = 0;
    // Deletes the credential of `target`; false when there was none.
    virtual Result<bool> remove(std::string_view target) = 0;
};

// This machine's credential store (the Secret Service through libsecret on Linux).
std::unique_ptr<CredentialBackend> make_system_credential_store();

// UTF-8 text as UTF-16 little-endian code units; nothing when `text` is not valid UTF-8.
inline std::optional<std::string> utf8_to_utf16le(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    auto unit = [&out](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0;
        std::size_t len = 0;
        if (b0 < 0x80) {
            cp = b0, len = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            cp = b0 & 0x1F, len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            cp = b0 & 0x0F, len = 3;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            cp = b0 & 0x07, len = 4;
        } else {
            return std::nullopt;
        }
        if (i + len > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += len;
    }
    return out;
}

// UTF-16 little-endian code units as UTF-8; nothing for an odd length or an unpaired surrogate.
inline std::optional<std::string> utf16le_to_utf8(std::string_view blob) {
    if (blob.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(blob.size());
    auto at = [&blob](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i])) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i + 1])) << 8);
    };
    for (std::size_t i = 0; i < blob.size(); i += 2) {
        std::uint32_t cp = at(i);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 2 >= blob.size()) return std::nullopt;
            const std::uint32_t low = at(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// A handle on the credential of one target with one user name. Making one checks the attribute limits; the
// store itself is touched only by the operations.
class Credential {
  public:
    static Result<Credential> open(CredentialBackend& store, std::string target, std::string user) {
        if (user.size() > kCredentialUserLimit)
            return std::unexpected(attribute_too_long("user", kCredentialUserLimit));
        if (target.size() > kCredentialTargetLimit)
            return std::unexpected(attribute_too_long("target", kCredentialTargetLimit));
        return Credential(store, std::move(target), std::move(user));
    }

    const std::string& target() const { return target_; }
    const std::string& user() const { return user_; }

    // Creates or replaces the credential with `text`.
    Result<void> set_password(std::string_view text) const {
        std::optional<std::string> blob = utf8_to_utf16le(text);
        if (!blob) return std::unexpected(Error(std::string(kCredentialNotText)));
        if (blob->size() > kCredentialBlobLimit)
            return std::unexpected(attribute_too_long("password encoded as UTF-16", kCredentialBlobLimit));
        return store_->write(target_, user_, *blob);
    }

    // The stored text, or nothing when no credential of this target exists.
    Result<std::optional<std::string>> get_password() const {
        Result<std::optional<std::string>> blob = store_->read(target_);
        if (!blob) return std::unexpected(blob.error());
        if (!*blob) return std::optional<std::string>();
        std::optional<std::string> text = utf16le_to_utf8(**blob);
        if (!text) return std::unexpected(Error(std::string(kCredentialNotText)));
        return text;
    }

    // Deletes the credential; false when there was none.
    Result<bool> delete_credential() const { return store_->remove(target_); }

  private:
    Credential(CredentialBackend& store, std::string target, std::string user)
        : store_(&store), target_(std::move(target)), user_(std::move(user)) {}

    CredentialBackend* store_;
    std::string target_;
    std::string user_;
};

// One listed credential: its target and its text, or no text when its blob is not UTF-16 text.
struct ListedCredential {
    std::string target;
    std::optional<std::string> text;
};

// Every credential whose target begins with `prefix`, in the store's order; the error is the store's listing
// failure. An empty store is an empty list.
inline Result<std::vector<ListedCredential>> list_credentials(CredentialBackend& store,
                                                              std::string_view prefix) {
    Result<std::vector<StoredCredential>> stored = store.enumerate(prefix);
    if (!stored) return std::unexpected(stored.error());
    std::vector<ListedCredential> out;
    out.reserve(stored->size());
    for (StoredCredential& c : *stored) out.push_back({std::move(c.target), utf16le_to_utf8(c.blob)});
    return out;
}

}  // namespace platform
