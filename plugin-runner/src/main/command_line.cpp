/*
 * Turns arguments into options, checks import names against an allow-list, and loads a component
 * through an authenticated disk cache. Loading reads the cache file into memory, checks its tag
 * over those bytes and passes the part before the trailer to the engine. On a miss the component
 * is compiled, serialised and stored, and the serialised bytes are then loaded through the same
 * deserialize call. The trailer layout is shared by cache_file_trailer, which appends tag, nonce
 * and kind, and authenticated_cache_body, which takes them off from the end, so the two must
 * change together.
 */
#include "command_line.h"
#include "large_pages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/arguments.h"
#include "platform/file.h"
#include "platform/random.h"

namespace runner {
namespace fs = std::filesystem;
namespace crypto = platform::crypto;

RunnerArgs parse_args(std::span<const std::string> args, int diagnostics_fd) {
    RunnerArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Points at the field the option fills, or is null for flags and unknown words. The next
        // argument is taken as the value whatever it looks like, and a repeated option replaces
        // the earlier value.
        std::optional<fs::path>* valued = a == "--runtime"    ? &out.runtime
                                          : a == "--cache"    ? &out.cache
                                          : a == "--load-log" ? &out.load_log
                                          : a == "--key"      ? &out.key
                                                              : nullptr;
        if (valued) {
            if (i + 1 < args.size()) {
                *valued = platform::path_from_utf8(args[++i]);
            } else {
                // An option without a value clears the field: "--key a --key" ends with no key,
                // not with "a".
                valued->reset();
            }
        } else if (a == "--imports") {
            out.imports = true;
        } else if (a == "--public-key") {
            out.public_key = true;
        } else {
            // The line is built whole so that it goes out in one write; the result is dropped
            // because a lost diagnostic must not stop the parsing.
            std::string line = "[runner] ignoring " + a + "\n";
            [[maybe_unused]] ssize_t n = ::write(diagnostics_fd, line.data(), line.size());
        }
    }
    return out;
}

Tier engine_tier(const char* setting) {
    // The null test has to come first, since a string_view cannot be built from a null pointer.
    // The match is exact, so "Interpreter" gives the compiled tier.
    return setting && std::string_view(setting) == "interpreter" ? Tier::interpreter : Tier::compiled;
}

bool import_allowed(std::string_view name) {
    // The closing "@" or "/" of each entry is part of the rule. "tovrin:plugin/net@" admits any
    // version of that interface but not "tovrin:plugin/network@1", while "wasi:io/" admits the
    // whole package. Of wasi:sockets only tcp and udp pass; any other interface there is refused.
    static constexpr std::string_view kPrefixes[] = {
        "tovrin:plugin/types@",
        "tovrin:plugin/notes@",
        "tovrin:plugin/store@",
        "tovrin:plugin/writes@",
        "tovrin:plugin/steps@",
        "tovrin:plugin/ai@",
        "tovrin:plugin/log@",
        "tovrin:plugin/net@",
        "tovrin:plugin/files@",
        "tovrin:plugin/suggest@",
        "tovrin:plugin/act@",
        "tovrin:plugin/conversation@",
        "tovrin:plugin/propose@",
        "wasi:io/",
        "wasi:clocks/",
        "wasi:random/",
        "wasi:cli/",
        "wasi:filesystem/",
        "wasi:sockets/tcp@",
        "wasi:sockets/udp@",
    };
    for (std::string_view p : kPrefixes) {
        if (name.starts_with(p)) return true;
    }
    return false;
}

std::optional<std::string> first_refused_import(std::span<const std::string> imports) {
    for (const std::string& name : imports) {
        if (!import_allowed(name)) return name;
    }
    return std::nullopt;
}

std::string imports_listing(std::span<const std::string> imports) {
    std::string out;
    for (const std::string& name : imports) {
        if (!import_allowed(name)) out += "REFUSED ";
        out += name + "\n";
    }
    return out;
}

fs::path cache_file_path(const fs::path& dir, std::string_view hash) {
    return dir / (std::string(hash) + "-runner-0.1.0.cwasm");
}

fs::path cache_temp_path(const fs::path& cache_file, long pid) {
    fs::path temp = cache_file;
    // Only the text after the last dot is replaced: "ab-runner-0.1.0.cwasm" with process id 42
    // becomes "ab-runner-0.1.0.tmp42". The id keeps two running processes from writing the same
    // temporary file.
    temp.replace_extension("tmp" + std::to_string(pid));
    return temp;
}

#if defined(__unix__)
namespace {

// A regular file's bytes read straight into a buffer one byte larger than the file's size, which is not
// cleared first (the read writes every byte that is used); nothing for any other file, or one that grew
// while it was read.
std::optional<platform::SharedBytes> read_uncleared(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    // Plain new[] leaves the bytes unset, and nothrow turns a failed allocation into an empty
    // result instead of an exception.
    std::shared_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size + 1]);
    if (!buffer) return std::nullopt;
    std::size_t done = 0;
    // The spare byte detects growth. For a size of 100 the loop may read up to 101 bytes: end of
    // input at 100 breaks out, while a 101st byte ends the loop with done at 101, which is refused
    // below.
    while (done <= size) {
        // A positioned read leaves the descriptor's offset alone, so the fallback in read_private
        // starts where it would have without this attempt.
        ssize_t n = ::pread(fd, buffer.get() + done, size + 1 - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > size) return std::nullopt;
    // Braced initialisers run left to right, so the span takes the address before the pointer is
    // moved. Its length is what was read, which is less than size if the file shrank.
    return platform::SharedBytes{{buffer.get(), done}, std::move(buffer)};
}

}  // namespace
#endif

platform::Result<platform::SharedBytes> read_private(const fs::path& path) {
    auto file = platform::File::open(path, platform::FileMode::read);
    if (!file) return platform::fail(file.error().message);
#if defined(__unix__)
    // An empty result is not an error here; the general read below takes over.
    if (auto bytes = read_uncleared(static_cast<int>(file->native()))) return std::move(*bytes);
#endif
    auto bytes = file->read_all_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    // The span views the vector and the second member owns it, so the bytes live as long as a copy
    // of that owner does.
    return platform::SharedBytes{*held, held};
}

namespace {

// The file's bytes (see read_private); nothing for anything but a regular file that can be read.
std::optional<platform::SharedBytes> read_regular_file(const fs::path& path) {
    std::error_code ec;
    // With an error code this call does not throw; a missing or unreadable file simply becomes a
    // cache miss.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto bytes = read_private(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Writes the parts one after another into a new file.
bool write_file(const fs::path& path, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
    auto file = platform::File::open(path, platform::FileMode::write);
    return file && file->write_all(first) && file->write_all(second);
}

// Goes into every tag, so changing it makes all existing cache files fail their check and be
// compiled again.
constexpr std::string_view kCacheTagPrefix = "tovrin-runner-cache/v2\n";

std::optional<crypto::Bytes> cache_tag(std::span<const std::uint8_t> key, std::string_view hash,
                                       std::span<const std::uint8_t> serialized,
                                       std::span<const std::uint8_t> nonce, crypto::BulkMacKind kind) {
    // The component's hash is covered too, so a file made for one component never serves another.
    return crypto::bulk_mac(
        kind, key, nonce,
        {crypto::bytes_of(kCacheTagPrefix), crypto::bytes_of(hash), crypto::bytes_of("\n"), serialized});
}

}  // namespace

crypto::Bytes cache_file_trailer(std::span<const std::uint8_t> key, std::string_view hash,
                                 std::span<const std::uint8_t> serialized,
                                 std::span<const std::uint8_t> nonce, crypto::BulkMacKind kind) {
    // value() throws when no tag can be made, so the caller must pass a kind this processor
    // supports. The kind goes last because the reader needs it first, to learn the tag's length.
    crypto::Bytes trailer = cache_tag(key, hash, serialized, nonce, kind).value();
    trailer.insert(trailer.end(), nonce.begin(), nonce.end());
    trailer.push_back(static_cast<std::uint8_t>(kind));
    return trailer;
}

std::optional<std::span<const std::uint8_t>> authenticated_cache_body(std::span<const std::uint8_t> key,
                                                                      std::string_view hash,
                                                                      std::span<const std::uint8_t> file) {
    if (file.empty()) return std::nullopt;
    auto kind = static_cast<crypto::BulkMacKind>(file.back());
    // The byte comes straight from the file, so it is narrowed to the two known kinds before any
    // length is derived from it.
    if (kind != crypto::BulkMacKind::blake2b && kind != crypto::BulkMacKind::aes_gmac) return std::nullopt;
    // With a 16-byte tag and 12-byte nonce the trailer is 29 bytes: a 100-byte file splits into
    // body 0 to 70, tag 71 to 86, nonce 87 to 98 and kind 99. The size test below keeps the
    // subtraction from wrapping.
    std::size_t trailer = crypto::bulk_mac_bytes(kind) + crypto::kBulkMacNonceBytes + 1;
    if (file.size() < trailer) return std::nullopt;
    auto serialized = file.first(file.size() - trailer);
    auto tag = file.subspan(serialized.size(), crypto::bulk_mac_bytes(kind));
    auto nonce = file.subspan(serialized.size() + tag.size(), crypto::kBulkMacNonceBytes);
    // A kind this processor cannot make is never taken on trust: the file is made again.
    auto expected = cache_tag(key, hash, serialized, nonce, kind);
    if (!expected || !crypto::equal_in_constant_time(tag, *expected)) return std::nullopt;
    // This is a view into `file`, so the caller must keep that buffer alive.
    return serialized;
}

platform::Result<std::unique_ptr<CompiledComponent>> load_runtime_component(
    ComponentEngine& engine, const platform::SharedBytes& bytes, std::string_view hash,
    const std::optional<ComponentCache>& cache) {
    // Without a cache the compiled component is used directly, and nothing is serialised or
    // written.
    if (!cache) return engine.compile(bytes.bytes);
    fs::path cache_path = cache_file_path(cache->dir, hash);
    if (auto cached = read_regular_file(cache_path)) {
        // Checked on the bytes in memory, which are the ones loaded: the file is not read again.
        if (auto serialized = authenticated_cache_body(cache->key, hash, cached->bytes)) {
            // The holder travels with the span because the span points into the cached file's
            // buffer. A failed load falls through to compiling.
            if (auto component = engine.deserialize({*serialized, cached->holder}, bytes)) return component;
        }
        // Foreign, stale or damaged: compiled afresh below and replaced.
    }
    auto compiled = engine.compile(bytes.bytes);
    if (!compiled) return std::unexpected(compiled.error());
    // Fails only when serialising does; an unwritten cache file still yields the bytes.
    auto serialized = store_runtime_component(engine, **compiled, hash, *cache);
    if (!serialized) return std::unexpected(serialized.error());
    // The same form a later start loads from the cache.
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(*serialized));
    // The compiled component is dropped before the heap is trimmed, so that its memory can be
    // given back too. The serialised copy in `held` does not depend on it.
    compiled->reset();
    give_back_free_heap();
    return engine.deserialize({*held, held}, bytes);
}

platform::Result<std::vector<std::uint8_t>> store_runtime_component(ComponentEngine& engine,
                                                                    const CompiledComponent& component,
                                                                    std::string_view hash, const ComponentCache& cache) {
    auto serialized = engine.serialize(component);
    if (!serialized) return std::unexpected(serialized.error());
    // A nonce is never used twice with the key: without the system's random source the file is not written.
    auto nonce = platform::random_bytes(crypto::kBulkMacNonceBytes);
    if (!nonce) return serialized;
    std::error_code ignored;
    // A failure here is not checked, as it shows up when the temporary file cannot be opened.
    fs::create_directories(cache.dir, ignored);
    fs::path cache_path = cache_file_path(cache.dir, hash);
    fs::path temp = cache_temp_path(cache_path, static_cast<long>(platform::current_process_id()));
    crypto::Bytes trailer = cache_file_trailer(cache.key, hash, *serialized, *nonce, crypto::bulk_mac_kind());
    // Renaming only after a complete write means a reader finds the old file or the whole new one,
    // not a partial one.
    if (write_file(temp, *serialized, trailer)) fs::rename(temp, cache_path, ignored);
    return serialized;
}

}  // namespace runner
