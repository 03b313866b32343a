/*
 * Checks the text of extern names and sorts them into kinds: labels, resource functions,
 * interfaces, URLs, dependencies and integrity hashes. The entry point tries the known prefixes
 * first, then looks for a colon, and treats what is left as a label, handing pieces of the text to
 * smaller checkers. Those work on views into the caller's string and report failure as an error
 * value. A parsed name also carries a key, which is folded to lowercase for labels, resource
 * functions and interfaces.
 */
#include "names.h"

#include <cctype>

namespace wasm::component::names {

namespace {

// These three tests cover ASCII only and do not depend on the locale, so the bytes of a multi-byte
// UTF-8 character fail all of them.
bool lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (upper(c)) c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::unexpected<Error> not_kebab(std::string_view s) {
    return fail("`" + std::string(s) + "` is not in kebab case");
}

// Names with more than one namespace or package (`a:b:c/d`) or a projection beyond one interface (`a:b/c/d`)
// are a later extension of the component model.
std::unexpected<Error> nested_name(std::string_view name) {
    return fail("`" + std::string(name) +
                "` uses nested names (nested namespaces, packages or interfaces), which this runtime does not support");
}

// A package or namespace name: lowercase words joined by hyphens.
Result<void> check_words(std::string_view s) {
    // Uppercase is looked for first because `check_label` accepts words written wholly in
    // capitals, such as `HTTP`.
    for (char c : s)
        if (upper(c))
            return fail("character `" + std::string(1, c) + "` is not lowercase in package name/namespace");
    return check_label(s);
}

// Digits without a leading zero: `0` and `10` pass, `01` does not. The value is not computed, so
// its size has no limit here.
bool numeric_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!digit(c)) return false;
    return s.size() == 1 || s[0] != '0';
}

// Checks a dot-separated list of identifiers. With `pre` set, an all-digit identifier may not have
// a leading zero, so `01` is refused in a prerelease but accepted in build metadata, while `0a`
// passes in both.
bool identifiers(std::string_view s, bool pre) {
    if (s.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches leading, doubled and trailing dots. After a trailing dot `start` equals the
        // length, and `substr` then yields an empty view.
        if (id.empty()) return false;
        bool all_digits = true;
        for (char c : id) {
            if (!(digit(c) || lower(c) || upper(c) || c == '-')) return false;
            all_digits = all_digits && digit(c);
        }
        if (pre && all_digits && !numeric_identifier(id)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// `<…>` at the start of `s`: its contents, with `s` moved past the closing `>`.
Result<std::string_view> bracketed(std::string_view& s) {
    // `s` is changed only on success, so the messages on failure still show the full text.
    if (s.empty() || s[0] != '<') return fail("expected `<` at `" + std::string(s) + "`");
    // The closing `>` is the first outside a version range's braces.
    size_t close = std::string_view::npos;
    // A range such as `<a:b@{>=1.0.0}>` holds a `>` inside its braces. Depth is 1 there, so that
    // one is passed over and the final `>` closes the bracket.
    int depth = 0;
    for (size_t i = 1; i < s.size() && close == std::string_view::npos; ++i) {
        if (s[i] == '{') ++depth;
        if (s[i] == '}' && depth > 0) --depth;
        if (s[i] == '>' && depth == 0) close = i;
    }
    if (close == std::string_view::npos) return fail("failed to find `>`");
    std::string_view inner = s.substr(1, close - 1);
    s = s.substr(close + 1);
    return inner;
}

Result<void> check_integrity(std::string_view s) {
    // Accepts one or more hashes separated by whitespace, each written as algorithm, hyphen and
    // base64 text. Blank input fails through `any`, since the loop then finds no hash.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    bool any = false;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && space(s[i])) ++i;
        if (i >= s.size()) break;
        size_t end = i;
        while (end < s.size() && !space(s[end])) ++end;
        std::string_view hash = s.substr(i, end - i);
        i = end;
        any = true;
        size_t dash = hash.find('-');
        if (dash == std::string_view::npos) return fail("expected `-` after hash algorithm");
        std::string_view algo = hash.substr(0, dash);
        if (algo != "sha256" && algo != "sha384" && algo != "sha512")
            return fail("unrecognized hash algorithm: `" + std::string(algo) + "`");
        std::string_view b64 = hash.substr(dash + 1);
        // Anything from a `?` on is left out of the base64 check. Without one, `find` gives npos
        // and the text stays whole.
        b64 = b64.substr(0, b64.find('?'));
        size_t k = 0;
        while (k < b64.size() && (lower(b64[k]) || upper(b64[k]) || digit(b64[k]) || b64[k] == '+' || b64[k] == '/'))
            ++k;
        size_t pad = 0;
        while (k + pad < b64.size() && b64[k + pad] == '=') ++pad;
        // The alphabet characters and at most two `=` must together cover the whole text. `abc=`
        // gives k = 3 and pad = 1, which adds up to its length of 4; `ab=c` stops at 3 of 4 and
        // fails.
        if (k == 0 || pad > 2 || k + pad != b64.size()) return fail("`" + std::string(b64) + "` is not valid base64");
    }
    if (!any) return fail("integrity hash cannot be empty");
    return {};
}

// An optional ",integrity=<…>" and nothing after it.
Result<void> integrity_suffix(std::string_view rest) {
    if (rest.empty()) return {};
    // The compared prefix has 12 characters, including the `<`. A leading comma gets its own
    // message, as it suggests a misspelt suffix rather than stray text.
    if (rest.substr(0, 12) != ",integrity=<") {
        if (rest[0] == ',') return fail("expected `integrity=<`");
        return fail("trailing characters found: `" + std::string(rest) + "`");
    }
    // Skips 11 characters rather than 12, because `bracketed` expects to see the `<` itself.
    rest = rest.substr(11);
    auto inner = bracketed(rest);
    if (!inner) return std::unexpected(inner.error());
    if (auto r = check_integrity(*inner); !r) return r;
    if (!rest.empty()) return fail("trailing characters found: `" + std::string(rest) + "`");
    return {};
}

// "ns:pkg" of a dependency name.
Result<void> package_name(std::string_view s) {
    size_t colon = s.find(':');
    // A second colon or a slash after the first colon's search has succeeded means a nested name,
    // which is reported as unsupported rather than malformed.
    if (colon != std::string_view::npos &&
        (s.find(':', colon + 1) != std::string_view::npos || s.find('/') != std::string_view::npos))
        return nested_name(s);
    if (colon == std::string_view::npos) {
        // The words are checked before the missing colon is reported, so a bad character is named
        // first.
        if (auto r = check_words(s); !r) return r;
        return fail("expected `:` in a package name");
    }
    if (auto r = check_words(s.substr(0, colon)); !r) return r;
    return check_words(s.substr(colon + 1));
}

Result<void> version_bound(std::string_view v) {
    if (!valid_semver(v)) return fail("`" + std::string(v) + "` is not a valid semver");
    return {};
}

Result<void> dependency(std::string_view s, bool locked) {
    auto inner = bracketed(s);
    if (!inner) return std::unexpected(inner.error());
    std::string_view dep = *inner;
    // The version is optional in both forms. When present, a locked dependency takes one exact
    // version, and an unlocked one takes `*` or a range in braces.
    size_t at = dep.find('@');
    if (auto r = package_name(dep.substr(0, at)); !r) return r;
    if (at != std::string_view::npos) {
        std::string_view v = dep.substr(at + 1);
        if (locked) {
            if (auto r = version_bound(v); !r) return r;
        } else if (v != "*") {
            if (v.empty() || v[0] != '{') return fail("expected `{` at `" + std::string(v.empty() ? ">" : v) + "`");
            if (v.back() != '}') return fail("expected `}` at the end of a version range");
            // Both braces are known to be there by now. A lone `{` fails the test on the last
            // character, so the length is at least 2 and the subtraction cannot wrap.
            v = v.substr(1, v.size() - 2);
            if (v.substr(0, 2) == ">=") {
                v = v.substr(2);
                // A lower bound may be followed by one space and an upper bound: `>=1.0.0 <2.0.0`
                // is split into `1.0.0` and `2.0.0`, each checked as a version. The bounds are not
                // compared with each other.
                size_t sp = v.find(' ');
                if (sp == std::string_view::npos) return version_bound(v);
                if (auto r = version_bound(v.substr(0, sp)); !r) return r;
                v = v.substr(sp + 1);
                if (v.substr(0, 1) != "<") return fail("expected `<` at `" + std::string(v) + "`");
                return version_bound(v.substr(1));
            }
            if (v.substr(0, 1) == "<") return version_bound(v.substr(1));
            return fail("expected `>=` or `<` at start of version range");
        }
    }
    return integrity_suffix(s);
}

Result<ExternName> interface_name(std::string_view name) {
    ExternName out;
    out.kind = ExternName::Kind::Interface;
    out.key = lowered(name);
    std::string_view s = name;
    size_t at = s.find('@');
    std::string_view path = s.substr(0, at);
    size_t colon = path.find(':');
    size_t slash = path.find('/');
    // This also covers a path without a colon, as when the only colon comes after the `@`: npos is
    // larger than any slash position. Past this point both positions are valid and in order.
    if (slash == std::string_view::npos || slash < colon)
        return fail("`" + std::string(name) + "` is not a valid extern name");
    if (path.find(':', colon + 1) != std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos)
        return nested_name(name);
    if (auto r = check_words(path.substr(0, colon)); !r) return std::unexpected(r.error());
    if (auto r = check_words(path.substr(colon + 1, slash - colon - 1)); !r) return std::unexpected(r.error());
    if (auto r = check_label(path.substr(slash + 1)); !r) return std::unexpected(r.error());
    if (at != std::string_view::npos && !valid_semver(s.substr(at + 1)))
        return fail("`" + std::string(s.substr(at + 1)) + "` is not a valid semver");
    return out;
}

}  // namespace

// Accepts words joined by single hyphens, each wholly lowercase or wholly uppercase, with digits
// allowed. `get-URL` and `a-1` pass; `getUrl`, `a--b` and `1-a` do not.
Result<void> check_label(std::string_view s) {
    if (s.empty()) return not_kebab(s);
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t dash = s.find('-', start);
        std::string_view word = s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        if (word.empty()) return not_kebab(s);
        // Only the first word has to begin with a letter; later ones may start with a digit.
        if (first && !lower(word[0]) && !upper(word[0])) return not_kebab(s);
        bool is_lower = false, is_upper = false;
        for (char c : word) {
            if (lower(c))
                is_lower = true;
            else if (upper(c))
                is_upper = true;
            else if (!digit(c))
                return not_kebab(s);
        }
        if (is_lower && is_upper) return not_kebab(s);
        if (dash == std::string_view::npos) return {};
        start = dash + 1;
        first = false;
    }
}

bool valid_semver(std::string_view v) {
    // The build part is removed before the search for a hyphen, since it may contain hyphens of
    // its own.
    size_t plus = v.find('+');
    if (plus != std::string_view::npos) {
        if (!identifiers(v.substr(plus + 1), false)) return false;
        v = v.substr(0, plus);
    }
    size_t dash = v.find('-');
    if (dash != std::string_view::npos) {
        if (!identifiers(v.substr(dash + 1), true)) return false;
        v = v.substr(0, dash);
    }
    for (int i = 0; i < 3; ++i) {
        size_t dot = v.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return false;
        if (!numeric_identifier(v.substr(0, dot))) return false;
        v = i < 2 ? v.substr(dot + 1) : std::string_view{};
    }
    return true;
}

// The order of the tests matters. URLs and dependency names contain colons, so their prefixes have
// to be recognised before the colon test sends a name to `interface_name`.
Result<ExternName> parse_extern_name(std::string_view name) {
    ExternName out;
    auto annotated = [&](std::string_view prefix, ExternName::Kind kind) -> Result<ExternName> {
        std::string_view rest = name.substr(prefix.size());
        out.kind = kind;
        if (kind == ExternName::Kind::Constructor) {
            if (auto r = check_label(rest); !r) return std::unexpected(r.error());
            out.resource = std::string(rest);
            out.key = "[constructor]" + lowered(rest);
            return out;
        }
        size_t dot = rest.find('.');
        if (dot == std::string_view::npos) return fail("failed to find `.` character");
        std::string_view res = rest.substr(0, dot), item = rest.substr(dot + 1);
        if (auto r = check_label(res); !r) return std::unexpected(r.error());
        if (auto r = check_label(item); !r) return std::unexpected(r.error());
        out.resource = std::string(res);
        // The key leaves out the prefix, so `[method]a.b` and `[static]a.b` share the key `a.b`.
        // When both labels are equal, as in `[method]a.a`, the key is just `a`, the same as for
        // the plain label `a`.
        out.key = lowered(res) == lowered(item) ? lowered(res) : lowered(res) + "." + lowered(item);
        return out;
    };
    if (name.starts_with("[constructor]")) return annotated("[constructor]", ExternName::Kind::Constructor);
    if (name.starts_with("[method]")) return annotated("[method]", ExternName::Kind::Method);
    if (name.starts_with("[static]")) return annotated("[static]", ExternName::Kind::Static);
    if (name.starts_with("[async"))
        return fail("asynchronous function names are not supported: `" + std::string(name) + "`");
    // URL, dependency and integrity names keep this exact text as their key; the interface and
    // label branches replace it with a lowercase one.
    out.key = std::string(name);
    if (name.starts_with("url=")) {
        out.kind = ExternName::Kind::Url;
        std::string_view s = name.substr(4);
        // `bracketed` moves `s` past the `>`, so what remains can only be an integrity suffix or
        // nothing.
        auto inner = bracketed(s);
        if (!inner) return std::unexpected(inner.error());
        if (inner->find('<') != std::string_view::npos) return fail("url cannot contain `<`");
        if (auto r = integrity_suffix(s); !r) return std::unexpected(r.error());
        return out;
    }
    if (name.starts_with("locked-dep=") || name.starts_with("unlocked-dep=")) {
        // The first letter tells the two prefixes apart, and with them the length to skip, 11 or
        // 13.
        bool locked = name[0] == 'l';
        out.kind = ExternName::Kind::Dependency;
        if (auto r = dependency(name.substr(locked ? 11 : 13), locked); !r) return std::unexpected(r.error());
        return out;
    }
    if (name.starts_with("integrity=")) {
        out.kind = ExternName::Kind::Integrity;
        std::string_view s = name.substr(10);
        auto inner = bracketed(s);
        if (!inner) return std::unexpected(inner.error());
        if (auto r = check_integrity(*inner); !r) return std::unexpected(r.error());
        if (!s.empty()) return fail("trailing characters found: `" + std::string(s) + "`");
        return out;
    }
    if (name.find(':') != std::string_view::npos) return interface_name(name);
    // Punctuation that belongs to the other forms gets a general message here, instead of the
    // kebab case one from `check_label`.
    if (name.find_first_of("[]=<>/@.") != std::string_view::npos)
        return fail("`" + std::string(name) + "` is not a valid extern name");
    if (auto r = check_label(name); !r) return std::unexpected(r.error());
    // Labels that differ only in case, such as `URL` and `url`, end up with the same key.
    out.key = lowered(name);
    return out;
}

}  // namespace wasm::component::names
