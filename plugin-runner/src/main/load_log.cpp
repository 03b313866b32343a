/*
 * Keeps a text log in which each entry is signed and carries the hash of the line before it. An
 * append opens the file, locks it, reads all of it, works out the next sequence number and
 * previous hash, then signs and writes one line. Those two values hold only while no other runner
 * appends, so the reading and the writing share one lock. The trimming decides which lines are
 * blank and also prepares the key file's text for decoding.
 */
#include "load_log.h"

#include <chrono>

#include "key_file.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/utf8.h"

namespace runner {
namespace fs = std::filesystem;
namespace crypto = platform::crypto;
using platform::Result;

namespace {

// These are the code points Unicode classes as white space. Zero-width ones such as U+200B and
// U+FEFF are not among them, so a byte order mark survives trimming.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        auto cp = platform::utf8::decode_one(text, next);
        if (!cp || !is_white_space(*cp)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // The decoded code point has to end exactly at `end`. U+3000 is E3 80 80: the step back
        // lands on E3 and the decode covers all three bytes. For 20 80 it lands on 20, the decode
        // stops one byte short, and the stray byte is kept.
        std::size_t next = start;
        auto cp = platform::utf8::decode_one(text, next);
        if (!cp || next != end || !is_white_space(*cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> load_log_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!trim_white_space(line).empty()) lines.push_back(line);
    }
    return lines;
}

Result<LoadLog> load_log_key(fs::path log_path, const fs::path& key_path) {
    auto seed = read_or_make_key_file(key_path, kLoadLogKeyTexts);
    if (!seed) return std::unexpected(seed.error());
    auto key = crypto::signing_key_from_seed(*seed);
    if (!key) return platform::fail(std::string(kLoadLogKeyTexts.wrong_size));
    return LoadLog{std::move(log_path), std::move(*key)};
}

// Fields stand one to a line in a fixed order, with "-" for an absent value. A checker has to
// rebuild this text byte for byte, so a changed order or separator makes existing signatures fail.
std::string load_log_signed_text(std::uint64_t seq, std::uint64_t at, std::string_view runtime,
                                 std::string_view plugin, std::string_view id,
                                 const std::optional<std::string>& sigstore,
                                 const std::optional<std::string>& prev) {
    std::string out = "tovrin-load-log/v1\n";
    out += std::to_string(seq) + "\n" + std::to_string(at) + "\n";
    out.append(runtime).append("\n").append(plugin).append("\n").append(id).append("\n");
    out += sigstore ? *sigstore : "-";
    out += "\n";
    out += prev ? *prev : "-";
    return out;
}

Result<platform::json::Value> append_load_log(const LoadLog& log, std::string_view runtime_hash,
                                              std::string_view plugin_hash, std::string_view plugin_id,
                                              const std::optional<std::string>& sigstore) {
    std::error_code ignored;
    if (log.path.has_parent_path()) fs::create_directories(log.path.parent_path(), ignored);
    auto file = platform::File::open(log.path, platform::FileMode::read_append);
    if (!file) return platform::fail(file.error().message);
    if (auto locked = platform::lock_whole_file(*file); !locked) {
        return platform::fail("couldn't lock the load log: " + locked.error().message);
    }
    // Declared after `file`, so it is destroyed first: on each return below, the lock is released
    // while the file is still open.
    struct Unlock {
        const platform::File& file;
        ~Unlock() { (void)platform::unlock_whole_file(file); }
    } unlock{*file};

    auto text = file->read_all();
    if (!text) return platform::fail(text.error().message);
    if (!platform::utf8::valid(*text)) return platform::fail("stream did not contain valid UTF-8");
    auto lines = load_log_lines(*text);
    // Blank lines are not numbered. An empty log gives 1 and no previous hash; a log with three
    // entries gives 4 and the hash of the third, taken without its line ending.
    std::uint64_t seq = lines.size() + 1;
    std::optional<std::string> prev;
    if (!lines.empty()) prev = "sha256:" + crypto::sha256_hex(lines.back());

    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number;
    // it is logged as 0.
    std::uint64_t at = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;

    std::string runtime = "sha256:" + std::string(runtime_hash);
    std::string plugin = "sha256:" + std::string(plugin_hash);
    std::string signed_text = load_log_signed_text(seq, at, runtime, plugin, plugin_id, sigstore, prev);
    std::string sig = crypto::base64_encode(crypto::sign_detached(log.key, crypto::bytes_of(signed_text)));

    platform::json::Value entry = platform::json::Value::object();
    entry["v"] = 1;
    entry["seq"] = seq;
    entry["at"] = at;
    entry["runtime"] = runtime;
    entry["plugin"] = plugin;
    entry["id"] = std::string(plugin_id);
    entry["sigstore"] = sigstore ? platform::json::Value(*sigstore) : platform::json::Value(nullptr);
    entry["prev"] = prev ? platform::json::Value(*prev) : platform::json::Value(nullptr);
    entry["key"] = crypto::to_hex(log.key.public_key);
    entry["sig"] = sig;

    std::string line = platform::json::write(entry) + "\n";
    // One write, which the system places at the end of the file.
    if (auto written = file->write_all(line); !written) return platform::fail(written.error().message);
    return entry;
}

}  // namespace runner
