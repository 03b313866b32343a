// The updater's rules that need no network: versions, keys, signatures, the manifest and its texts.
#include <charconv>

#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/json.h"
#include "webview/updater.h"

namespace webview {

namespace {

bool is_numeric(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts "0" but not "01", and refuses values that do not fit 64 bits, such as
// 18446744073709551616, instead of wrapping.
std::optional<std::uint64_t> number_part(std::string_view s) {
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Splits at dots: "rc.1" yields "rc" and "1", while "rc." and "rc..1" fail on an empty identifier.
// On failure out may already hold the earlier identifiers, so the caller must discard it.
bool valid_identifiers(std::string_view s, bool numeric_leading_zero_forbidden, std::vector<std::string>* out) {
    if (s.empty()) return false;
    while (true) {
        auto dot = s.find('.');
        std::string_view id = s.substr(0, dot);
        if (id.empty() ||
            id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                std::string_view::npos)
            return false;
        if (numeric_leading_zero_forbidden && is_numeric(id) && id.size() > 1 && id[0] == '0') return false;
        if (out) out->emplace_back(id);
        if (dot == std::string_view::npos) return true;
        s = s.substr(dot + 1);
    }
}

// Takes both LF and CRLF endings. Blank lines inside the text are kept, so the fixed line indexes
// used by the key and signature parsers stay right; a final line break adds no extra line.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text = text.substr(nl + 1);
    }
    return lines;
}

// Trailing spaces and line breaks, common in text copied from a file, are dropped before decoding.
// what names the input in the error message.
platform::Result<std::string> decode_base64_text(std::string_view text, const char* what) {
    std::string trimmed(text);
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
        trimmed.pop_back();
    auto bytes = platform::crypto::base64_decode(trimmed);
    if (!bytes) return platform::fail(std::string(what) + " is not base64 text");
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

// Works from the back: "1.4.0-rc.1+build-7" first gives up its build "build-7", then its
// pre-release "rc" and "1", and leaves "1.4.0".
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    // The plus must be looked for before the dash, because build metadata may contain dashes: in
    // "1.2.3+a-b" the dash starts no pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        // Leading zeros are allowed in build metadata, so "+001" passes, whereas a pre-release of
        // "001" is refused.
        if (!valid_identifiers(text.substr(plus + 1), false, nullptr)) return std::nullopt;
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        if (!valid_identifiers(text.substr(dash + 1), true, &v.pre_release)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = number_part(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
}

// Returns -1, 0 or 1. Build metadata takes no part, so 1.0.0 and 1.0.0+5 compare as equal.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A pre-release ranks below its finished version: 2.0.0-rc.1 comes before 2.0.0.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() == b.pre_release.empty() ? 0 : a.pre_release.empty() ? 1 : -1;
    for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
        const auto &x = a.pre_release[i], &y = b.pre_release[i];
        bool xn = is_numeric(x), yn = is_numeric(y);
        if (xn && yn) {
            // Without leading zeros the longer number is the larger one, so "9" ranks below "10",
            // which a plain text comparison would reverse. Numbers too long for 64 bits are
            // ordered correctly too.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;  // no leading zeros
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher: "rc" comes before
    // "rc.1".
    return cmp(a.pre_release.size(), b.pre_release.size());
}

// The setting is a whole minisign key file in base64, and its second line is base64 again, hence
// the two decoding steps.
platform::Result<UpdateKey> parse_update_key(std::string_view base64_key_file) {
    if (base64_key_file.empty()) return platform::fail("no update public key is configured");
    auto file = decode_base64_text(base64_key_file, "the update public key");
    if (!file) return std::unexpected(file.error());
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return platform::fail("the update public key is not a minisign public key");
    auto raw = platform::crypto::base64_decode(lines[1]);
    // The 42 bytes are a two-byte algorithm mark, an eight-byte key id and the 32-byte public key.
    // The size is tested first so that the indexing and the slices below stay in range.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return platform::fail("the update public key is not a minisign Ed25519 key");
    UpdateKey key;
    key.key_id.assign(raw->begin() + 2, raw->begin() + 10);
    key.public_key.assign(raw->begin() + 10, raw->end());
    return key;
}

// Two signatures must hold: one over the data, and a global one over that signature and the
// trusted comment, which stops a comment from being swapped. The text needs at least four lines,
// in the order comment, signature, trusted comment, global signature.
platform::Result<void> verify_update_signature(const UpdateKey& key, std::span<const std::uint8_t> data,
                                               std::string_view base64_signature_file) {
    auto file = decode_base64_text(base64_signature_file, "the update's signature");
    if (!file) return std::unexpected(file.error());
    auto lines = lines_of(*file);
    const std::string trusted_prefix = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
        return platform::fail("the update's signature is not a minisign signature");
    auto sig = platform::crypto::base64_decode(lines[1]);
    auto global = platform::crypto::base64_decode(lines[3]);
    // The 74 bytes are a two-byte mark, an eight-byte key id and a 64-byte signature. "Ed" marks a
    // signature over the data itself, "ED" one over its BLAKE2b-512 hash.
    if (!sig || sig->size() != 74 || !global || global->size() != 64 || (*sig)[0] != 'E' ||
        ((*sig)[1] != 'd' && (*sig)[1] != 'D'))
        return platform::fail("the update's signature is not a minisign signature");
    // The key id only selects a clearer error message for a wrong key; it proves nothing, and the
    // verification below decides.
    if (!std::equal(sig->begin() + 2, sig->begin() + 10, key.key_id.begin(), key.key_id.end()))
        return platform::fail("the update was signed with another key than the configured update key");
    std::span<const std::uint8_t> signature(sig->data() + 10, 64);
    bool ok = (*sig)[1] == 'D' ? platform::crypto::verify_detached(key.public_key, platform::crypto::blake2b_512(data), signature)
                               : platform::crypto::verify_detached(key.public_key, data, signature);
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix: for "trusted comment: v2" that is 66 bytes.
    std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
    std::string trusted = lines[2].substr(trusted_prefix.size());
    global_message.insert(global_message.end(), trusted.begin(), trusted.end());
    if (!ok || !platform::crypto::verify_detached(key.public_key, global_message, *global))
        return platform::fail("the update's signature does not match the update key");
    return {};
}

// Chosen when the program is compiled, and looked up as a key under "platforms" in the manifest,
// so the spelling must match there exactly.
std::string_view update_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

// There are three outcomes: an error for an unusable manifest, an empty optional when nothing
// newer is offered, and otherwise a release. The signature is only copied here; download and
// install verify it.
platform::Result<std::optional<Release>> parse_release_manifest(std::string_view text, std::string_view target,
                                                                const SemanticVersion& current) {
    auto doc = platform::json::parse(text);
    if (!doc) return platform::fail("the release manifest is not JSON: " + doc.error());
    if (!doc->is_object()) return platform::fail("the release manifest is not a JSON object");
    const std::string* version = platform::json::string_member(*doc, "version");
    if (!version) return platform::fail("the release manifest has no version");
    auto parsed = parse_semantic_version(*version);
    if (!parsed) return platform::fail("the release's version " + *version + " is not a semantic version");
    // Equal or older versions count as no update, so a manifest cannot cause a downgrade, and
    // 1.2.0+5 is not offered to 1.2.0. This comes before the platform lookup, so a current program
    // does not fail on a manifest that lacks its target.
    if (compare_precedence(*parsed, current) <= 0) return std::optional<Release>();
    Release r;
    r.version = *version;
    // Notes and date are optional: empty notes count as absent, and neither makes the manifest
    // invalid.
    if (const std::string* notes = platform::json::string_member(*doc, "notes"); notes && !notes->empty())
        r.notes = *notes;
    if (const std::string* date = platform::json::string_member(*doc, "pub_date")) r.pub_date = *date;
    const auto* platforms = platform::json::member(*doc, "platforms");
    // A missing "platforms" member and a missing target both leave entry null and end in the same
    // error.
    const auto* entry = platforms ? platform::json::member(*platforms, target) : nullptr;
    if (!entry) return platform::fail("the release has no download for " + std::string(target));
    const std::string* url = platform::json::string_member(*entry, "url");
    const std::string* signature = platform::json::string_member(*entry, "signature");
    if (!url || !signature) return platform::fail("the release's download for " + std::string(target) + " lacks its url or signature");
    r.url = *url;
    r.signature = *signature;
    return std::optional<Release>(std::move(r));
}

// The backquotes are part of the text. A status without a known phrase gets the placeholder, so
// the message keeps its form.
std::string download_status_message(long status) {
    return "`Download request failed with status: " + std::to_string(status) + " " +
           platform::http_reason_phrase(status).value_or("<unknown status code>") + "`";
}

// An unrecognised mode is not an error: the installer is then started without arguments and
// behaves by its own defaults.
std::vector<std::string> Updater::installer_args(std::string_view install_mode) {
    if (install_mode == "passive") return {"--passive"};
    if (install_mode == "quiet") return {"--quiet"};
    return {};
}

}  // namespace webview
