#include "key_file.h"

#include "debug_text.h"
#include "load_log.h"
#include "platform/file.h"
#include "platform/random.h"

namespace runner {
namespace fs = std::filesystem;
namespace crypto = platform::crypto;
using platform::File;
using platform::FileErrorKind;
using platform::FileMode;
using platform::Result;

namespace {

constexpr std::size_t kKeyBytes = 32;

Result<crypto::Bytes> fail_with(std::string_view text, std::string_view detail = {}) {
    return platform::fail(std::string(text) + std::string(detail));
}

}  // namespace

std::expected<crypto::Bytes, std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected("Odd number of digits");
    auto nibble = [](unsigned char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    crypto::Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        int v = nibble(static_cast<unsigned char>(text[i]));
        if (v < 0) {
            // The byte is shown as the character of that value, in single quotes.
            std::string shown = "'";
            append_debug_char(shown, static_cast<unsigned char>(text[i]), '\'');
            return std::unexpected("Invalid character " + shown + "' at position " + std::to_string(i));
        }
        out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
    }
    return out;
}

Result<crypto::Bytes> read_or_make_key_file(const fs::path& path, const KeyFileTexts& texts) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto opened = File::open(path, FileMode::read);
        if (opened) {
            auto text = opened->read_all();
            if (!text) return fail_with(texts.unreadable, text.error().message);
            auto key = decode_hex(trim_white_space(*text));
            if (!key) return fail_with(texts.not_hex, key.error());
            if (key->size() != kKeyBytes) return fail_with(texts.wrong_size);
            return std::move(*key);
        }
        if (opened.error().kind != FileErrorKind::not_found || attempt == 1) {
            return fail_with(texts.unreadable, opened.error().message);
        }

        // Make a key. It is written under a temporary name, readable by this user alone (on Windows an access
        // list naming only this user), and linked into place, so a runner starting at the same moment either
        // sees no file or a whole one; whichever link lands first is the key both use.
        auto key = platform::random_bytes(kKeyBytes);
        if (!key) return fail_with(texts.unsaved, key.error());
        std::error_code ignored;
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
        fs::path temp = path;
        temp += ".tmp" + std::to_string(platform::current_process_id());
        Result<void> written;
        {
            auto out = File::open(temp, FileMode::write_private);
            if (!out) return fail_with(texts.unsaved, out.error().message);
            written = out->write_all(crypto::to_hex(*key));
            if (written) written = out->flush_to_disk();
        }
        if (!written) {
            fs::remove(temp, ignored);
            return fail_with(texts.unsaved, written.error().message);
        }
        auto linked = platform::hard_link(temp, path);
        fs::remove(temp, ignored);
        if (!linked && linked.error().kind != FileErrorKind::already_exists) {
            return fail_with(texts.unsaved, linked.error().message);
        }
        // Read back what is now in place (ours, or the one another runner linked first).
    }
    return fail_with(texts.unreadable);
}

fs::path cache_key_path(const fs::path& signing_key_file) {
    fs::path out = signing_key_file;
    out += ".cache-key";
    return out;
}

Result<crypto::Bytes> load_cache_key(const fs::path& signing_key_file) {
    return read_or_make_key_file(cache_key_path(signing_key_file), kCacheKeyTexts);
}

}  // namespace runner
