// The signed, hash-chained load log: one Ed25519-signed JSON line per plugin load, each holding the hash of
// the line before it. Several runner processes may append to one file; a whole-file lock orders their
// appends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key_file.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/json.h"

namespace runner {

struct LoadLog {
    std::filesystem::path path;
    platform::crypto::SigningKey key;
};

// Reads the signing key (hex seed) from `key_path`, making and saving a new one when the file does not exist.
platform::Result<LoadLog> load_log_key(std::filesystem::path log_path, const std::filesystem::path& key_path);

// Appends one entry under the file lock and returns it.
platform::Result<platform::json::Value> append_load_log(const LoadLog& log, std::string_view runtime_hash,
                                                        std::string_view plugin_hash,
                                                        std::string_view plugin_id,
                                                        const std::optional<std::string>& sigstore);

// The text an entry's signature covers.
std::string load_log_signed_text(std::uint64_t seq, std::uint64_t at, std::string_view runtime,
                                 std::string_view plugin, std::string_view id,
                                 const std::optional<std::string>& sigstore,
                                 const std::optional<std::string>& prev);

// The lines of a load-log file that count: ended by "\n" (a "\r" before it is dropped), not blank once
// trimmed.
std::vector<std::string_view> load_log_lines(std::string_view text);

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace runner
