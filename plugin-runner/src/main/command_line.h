// The runner's options, the import allow-list and the compiled-component cache.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "runtime.h"

namespace runner {

struct RunnerArgs {
    std::optional<std::filesystem::path> runtime;
    std::optional<std::filesystem::path> cache;
    std::optional<std::filesystem::path> load_log;
    std::optional<std::filesystem::path> key;
    bool imports = false;
    bool public_key = false;
};

// Reads the arguments after the program name; an argument that is no option is reported on `diagnostics_fd`
// ("[runner] ignoring …") and skipped.
RunnerArgs parse_args(std::span<const std::string> args, int diagnostics_fd = 2);

// The environment variable that picks how the engine runs the component's code.
inline constexpr const char* kTierVariable = "TOVRIN_RUNNER_TIER";

// The engine's tier from that variable's value: the interpreter for "interpreter", the compiled tier otherwise
// (also when it is not set).
Tier engine_tier(const char* setting);

// Whether the runtime component may import the interface with this full name.
bool import_allowed(std::string_view name);

// The first import that is refused, if any.
std::optional<std::string> first_refused_import(std::span<const std::string> imports);

// The `--imports` listing: one line per import, "REFUSED " before the refused ones.
std::string imports_listing(std::span<const std::string> imports);

// "<dir>/<hash>-runner-0.1.0.cwasm".
std::filesystem::path cache_file_path(const std::filesystem::path& dir, std::string_view hash);
// The cache file's name with "cwasm" replaced by "tmp" and the process id.
std::filesystem::path cache_temp_path(const std::filesystem::path& cache_file, long pid);

// The compiled-component cache: its folder and the key that authenticates its files.
//
// A cache file holds the runtime's serialised component followed by a trailer: a tag (platform::crypto's bulk
// MAC, of the kind this processor makes fastest) of the component's hash and those bytes, the nonce it was
// made with and its kind. A file whose tag does not check out was not written by a runner holding the key (or
// was damaged, or belongs to another component): it is never loaded, only replaced.
struct ComponentCache {
    std::filesystem::path dir;
    platform::crypto::Bytes key;  // 32 bytes
};

// The whole file, copied into this process's own memory. The bytes checked (hashed, authenticated) are then
// the bytes used: a mapping of the file would show what the file's writer changes after the check. (The copy
// lands in the heap's large pages and costs less than a mapping's faults of small ones.)
platform::Result<platform::SharedBytes> read_private(const std::filesystem::path& path);

// The trailer that ends a cache file of the component with this hash, tagged with `nonce` (12 bytes, fresh
// for every file) and a MAC of `kind`.
platform::crypto::Bytes cache_file_trailer(std::span<const std::uint8_t> key, std::string_view hash,
                                           std::span<const std::uint8_t> serialized,
                                           std::span<const std::uint8_t> nonce,
                                           platform::crypto::BulkMacKind kind);

// The serialised bytes of a cache file whose trailer checks out under `key` for the component with this hash;
// nullopt for any other file.
std::optional<std::span<const std::uint8_t>> authenticated_cache_body(std::span<const std::uint8_t> key,
                                                                      std::string_view hash,
                                                                      std::span<const std::uint8_t> file);

// Writes the component's serialised form as its cache file (under a temporary name, then renamed into place);
// a failure is ignored. Gives the serialised bytes.
platform::Result<std::vector<std::uint8_t>> store_runtime_component(ComponentEngine& engine,
                                                                    const CompiledComponent& component,
                                                                    std::string_view hash, const ComponentCache& cache);

// Compiles the component (the bytes of its file) or takes it from the cache; a cache file that does not load
// or whose tag does not check out is silently replaced.
platform::Result<std::unique_ptr<CompiledComponent>> load_runtime_component(
    ComponentEngine& engine, const platform::SharedBytes& bytes, std::string_view hash,
    const std::optional<ComponentCache>& cache);

}  // namespace runner
