/*
 * Keeps credentials in a vector that is searched from the front by target, which is what preserves
 * the order of first writes. The four backend operations ask failure() first and return a planned
 * error before touching the entries. put_blob, blob and user skip that check, so a test can
 * arrange and inspect contents while operations are set to fail.
 */
#include "desktop/secrets/memory_credential_store.h"

namespace desktop {

platform::Result<std::vector<platform::StoredCredential>> MemoryCredentialStore::enumerate(
    std::string_view prefix) {
    // The target is empty here, so only a failure planned for every target stops a listing.
    if (auto e = failure(Operation::enumerate, {})) return std::unexpected(*e);
    std::vector<platform::StoredCredential> out;
    for (const Entry& entry : entries_)
        if (entry.target.starts_with(prefix)) out.push_back({entry.target, entry.blob});
    return out;
}

platform::Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view target) {
    if (auto e = failure(Operation::read, target)) return std::unexpected(*e);
    const Entry* entry = find(target);
    // A missing credential is a successful read that holds nothing, which keeps it apart from a
    // failed one.
    if (!entry) return std::optional<std::string>();
    return std::optional<std::string>(entry->blob);
}

platform::Result<void> MemoryCredentialStore::write(std::string_view target, std::string_view user,
                                                    std::string_view blob) {
    if (auto e = failure(Operation::write, target)) return std::unexpected(*e);
    put_blob(target, user, blob);
    return {};
}

platform::Result<bool> MemoryCredentialStore::remove(std::string_view target) {
    if (auto e = failure(Operation::remove, target)) return std::unexpected(*e);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->target == target) {
            // Returning at once matters: erase invalidates the iterator, and put_blob keeps
            // targets unique, so no second match can follow.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

void MemoryCredentialStore::put_blob(std::string_view target, std::string_view user, std::string_view blob) {
    // Overwriting in place keeps the entry's position in the listing.
    if (Entry* entry = find(target)) {
        entry->user = std::string(user);
        entry->blob = std::string(blob);
        return;
    }
    entries_.push_back({std::string(target), std::string(user), std::string(blob)});
}

std::optional<std::string> MemoryCredentialStore::blob(std::string_view target) const {
    const Entry* entry = find(target);
    return entry ? std::optional<std::string>(entry->blob) : std::nullopt;
}

std::optional<std::string> MemoryCredentialStore::user(std::string_view target) const {
    const Entry* entry = find(target);
    return entry ? std::optional<std::string>(entry->user) : std::nullopt;
}

void MemoryCredentialStore::fail(Operation operation, std::string message, std::string target) {
    failures_[{operation, std::move(target)}] = std::move(message);
}

std::optional<platform::Error> MemoryCredentialStore::failure(Operation operation,
                                                              std::string_view target) const {
    // The key for the exact target is tried before the empty one, so its message wins when both
    // are planned.
    for (const std::string& key : {std::string(target), std::string()}) {
        auto it = failures_.find({operation, key});
        if (it != failures_.end()) return platform::Error(it->second);
    }
    return std::nullopt;
}

// The pointer leads into the vector and holds only until the next push_back or erase.
MemoryCredentialStore::Entry* MemoryCredentialStore::find(std::string_view target) {
    for (Entry& entry : entries_)
        if (entry.target == target) return &entry;
    return nullptr;
}

const MemoryCredentialStore::Entry* MemoryCredentialStore::find(std::string_view target) const {
    for (const Entry& entry : entries_)
        if (entry.target == target) return &entry;
    return nullptr;
}

}  // namespace desktop
