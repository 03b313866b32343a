// A credential store held in memory, for tests: it keeps any blob, including ones that are not text, lists
// credentials in the order they were first written, and can be told to fail an operation with a given text.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/credential_store.h"

namespace desktop {

class MemoryCredentialStore final : public platform::CredentialBackend {
  public:
    enum class Operation { enumerate, read, write, remove };

    platform::Result<std::vector<platform::StoredCredential>> enumerate(std::string_view prefix) override;
    platform::Result<std::optional<std::string>> read(std::string_view target) override;
    platform::Result<void> write(std::string_view target, std::string_view user,
                                 std::string_view blob) override;
    platform::Result<bool> remove(std::string_view target) override;

    // Puts raw bytes under `target`, bypassing the text encoding of the store layer.
    void put_blob(std::string_view target, std::string_view user, std::string_view blob);
    // The raw blob and user name of `target`, when it exists.
    std::optional<std::string> blob(std::string_view target) const;
    std::optional<std::string> user(std::string_view target) const;
    std::size_t size() const { return entries_.size(); }

    // Makes `operation` fail with `message`: for every target when `target` is empty, else only for it.
    void fail(Operation operation, std::string message, std::string target = {});
    void clear_failures() { failures_.clear(); }

  private:
    struct Entry {
        std::string target;
        std::string user;
        std::string blob;
    };
    std::optional<platform::Error> failure(Operation operation, std::string_view target) const;
    Entry* find(std::string_view target);
    const Entry* find(std::string_view target) const;

    std::vector<Entry> entries_;
    std::map<std::pair<Operation, std::string>, std::string> failures_;
};

}  // namespace desktop
