/*
 * Translates between the parent's JSON and the plugin world's records and plain values. Reading is
 * lenient: a missing or mistyped member leaves a default or an empty optional instead of failing,
 * so callers cannot tell a bad value from a real default. Free-form values are carried as JSON
 * text rather than as parsed trees. The functions share no state, and host_call_name gives the
 * dotted names whose first part call_host checks against the grant.
 */
#include "conversions.h"

#include <cmath>

#include "platform/crypto.h"

namespace runner {
namespace json = platform::json;
namespace {

std::string string_or_empty(const Json& object, std::string_view key) {
    const std::string* s = json::string_member(object, key);
    return s ? *s : std::string();
}

}  // namespace

Json anchor_to_json(const Anchor& anchor) {
    Json out = Json::object();
    out["start"] = anchor.start;
    out["end"] = anchor.end;
    out["quote"] = anchor.quote;
    return out;
}

// Builds a fact from whatever members are usable and never rejects one. The value stays JSON text,
// so the string a is stored with its quotes, and a missing value reads the same as an explicit
// null.
Fact facts_from_json(const Json& value) {
    Fact fact;
    fact.id = string_or_empty(value, "id");
    fact.entity = string_or_empty(value, "entity");
    fact.attribute = string_or_empty(value, "attribute");
    const Json* v = json::member(value, "value");
    fact.value = v ? json::write(*v) : "null";
    if (const std::string* ref = json::string_member(value, "ref")) fact.ref = *ref;
    fact.source = string_or_empty(value, "source");
    // Stays empty when the member is not a number, which keeps "unknown" apart from a confidence
    // of 0.
    if (const Json* c = json::member(value, "confidence")) fact.confidence = json::as_f64(*c);
    if (const Json* a = json::member(value, "anchor"); a && a->is_object()) {
        const Json* start = json::member(*a, "start");
        const Json* end = json::member(*a, "end");
        const std::string* quote = json::string_member(*a, "quote");
        auto s = start ? json::as_u64(*start) : std::nullopt;
        auto e = end ? json::as_u64(*end) : std::nullopt;
        // An anchor is all or nothing: without both offsets and the quote, the fact is kept with
        // no anchor.
        if (s && e && quote) {
            fact.anchor = Anchor{static_cast<std::uint32_t>(*s), static_cast<std::uint32_t>(*e), *quote};
        }
    }
    if (const Json* t = json::member(value, "createdAt")) fact.created_at = json::as_i64(*t).value_or(0);
    return fact;
}

// Reads the time from "created_at", whereas facts_from_json reads "createdAt"; the two spellings
// are not interchangeable.
FileMeta files_from_json(const Json& value) {
    FileMeta file;
    file.id = string_or_empty(value, "id");
    file.sha256 = string_or_empty(value, "sha256");
    file.name = string_or_empty(value, "name");
    file.mime = string_or_empty(value, "mime");
    if (const Json* s = json::member(value, "size")) file.size = json::as_u64(*s).value_or(0);
    if (const Json* t = json::member(value, "created_at")) file.created_at = json::as_i64(*t).value_or(0);
    return file;
}

// Needs an array whose first two elements are strings, name then value. Further elements are
// ignored, and a wrong form gives nullopt rather than a half-filled pair.
std::optional<std::pair<std::string, std::string>> header_pair_from_json(const Json& value) {
    if (!value.is_array() || value.size() < 2 || !value[0].is_string() || !value[1].is_string())
        return std::nullopt;
    return std::pair{value[0].get<std::string>(), value[1].get<std::string>()};
}

// Anything but an array gives an empty grant, with which call_host refuses every interface.
// Duplicates collapse in the set.
GrantSet grant_set_from_json(const Json& elements) {
    GrantSet grant;
    if (!elements.is_array()) return grant;
    for (const Json& e : elements) {
        if (e.is_string()) grant.insert(e.get<std::string>());
    }
    return grant;
}

std::vector<RunItem> run_items_from_json(const Json& elements) {
    std::vector<RunItem> items;
    if (!elements.is_array()) return items;
    items.reserve(elements.size());
    for (const Json& e : elements) {
        const Json* input = json::member(e, "input");
        // An element is never skipped, even without a key or input, so item n always belongs to
        // element n of the array.
        items.push_back(RunItem{string_or_empty(e, "key"), input ? json::write(*input) : "null"});
    }
    return items;
}

std::uint64_t read_u64(const Json& value) {
    return json::as_u64(value).value_or(0);
}
std::uint32_t read_u32(const Json& value) {
    return static_cast<std::uint32_t>(read_u64(value));
}
// Keeps the low 16 bits: 65537 reads as 1.
std::uint16_t read_u16(const Json& value) {
    return static_cast<std::uint16_t>(read_u64(value));
}
std::int64_t read_s64(const Json& value) {
    return json::as_i64(value).value_or(0);
}
double read_f64(const Json& value) {
    return json::as_f64(value).value_or(0.0);
}
float read_f32(const Json& value) {
    return json::as_f32(value).value_or(0.0f);
}
// Only a JSON true counts; 1 and "true" both read as false.
bool read_bool(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}
std::string read_string(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::vector<std::string> read_string_list(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const Json& e : value) {
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

// Decodes, then encodes again and compares. "QQ==" is the byte 0x41 and passes; "QR==" carries the
// same byte plus a stray bit, so it could only encode back to "QQ==" and is refused. Refused text
// and an empty string both give the empty list.
std::vector<std::uint8_t> read_bytes(const Json& value) {
    if (!value.is_string()) return {};
    const std::string& text = value.get_ref<const std::string&>();
    auto bytes = platform::crypto::base64_decode(text);
    // Only the canonical text of its bytes counts (no stray bits in the last character).
    if (!bytes || platform::crypto::base64_encode(*bytes) != text) return {};
    return std::move(*bytes);
}

// JSON has no NaN or infinity, so these do not survive a round trip: NaN is written as null, which
// read_f64 turns into 0.0.
Json f64_to_json(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json bytes_to_json(std::span<const std::uint8_t> bytes) {
    return platform::crypto::base64_encode(bytes);
}

Json to_json_array(std::span<const Json> values) {
    Json out = Json::array();
    for (const Json& v : values) out.push_back(v);
    return out;
}

// Turns "read-all" of interface "files" into "files.readAll". The interface is copied unchanged,
// because call_host cuts the name at its first dot to find the grant it needs.
std::string host_call_name(std::string_view interface, std::string_view function) {
    std::string name(interface);
    name += ".";
    // The general rule below would give "writes.writeBegin", so these two names must be matched
    // before it.
    if (interface == "writes" && function == "write-begin") return name + "begin";
    if (interface == "writes" && function == "write-end") return name + "end";
    bool upper = false;
    for (char c : function) {
        if (c == '-') {
            upper = true;
        } else {
            // Only a to z are raised; a digit after a dash stays as it is, so "get-2d" becomes
            // "get2d".
            name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        }
    }
    return name;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return platform::crypto::sha256_hex(bytes);
}
std::string sha256_hex(std::string_view bytes) {
    return platform::crypto::sha256_hex(bytes);
}

}  // namespace runner
