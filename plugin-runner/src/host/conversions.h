// Plugin-world records and their JSON forms for host calls, the grant set and the run items.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace runner {

using Json = platform::json::Value;

struct Anchor {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::string quote;
    bool operator==(const Anchor&) const = default;
};

struct Fact {
    std::string id;
    std::string entity;
    std::string attribute;
    std::string value;  // JSON text
    std::optional<std::string> ref;
    std::string source;
    std::optional<double> confidence;
    std::optional<Anchor> anchor;
    std::int64_t created_at = 0;
};

struct FileMeta {
    std::string id;
    std::string sha256;
    std::string name;
    std::string mime;
    std::uint64_t size = 0;
    std::int64_t created_at = 0;
};

struct RunItem {
    std::string key;
    std::string input;  // JSON text
    bool operator==(const RunItem&) const = default;
};

using GrantSet = std::set<std::string>;

Json anchor_to_json(const Anchor& anchor);
Fact facts_from_json(const Json& value);
FileMeta files_from_json(const Json& value);
std::optional<std::pair<std::string, std::string>> header_pair_from_json(const Json& value);

// The string elements of a JSON array; everything else is passed over.
GrantSet grant_set_from_json(const Json& elements);
// One RunItem per element, in order.
std::vector<RunItem> run_items_from_json(const Json& elements);

// Reading plugin-world values from a reply; anything of another form gives the type's default.
// Unsigned integers keep their low bits (no range check); only JSON integers count, never 2.0 or 1e2.
std::uint64_t read_u64(const Json& value);
std::uint32_t read_u32(const Json& value);
std::uint16_t read_u16(const Json& value);
std::int64_t read_s64(const Json& value);
double read_f64(const Json& value);
// Out of the float range: infinity of its sign.
float read_f32(const Json& value);
bool read_bool(const Json& value);
std::string read_string(const Json& value);
// The string elements of an array, in order; the empty list for anything else.
std::vector<std::string> read_string_list(const Json& value);
// Canonical padded standard base64; the empty list for anything else.
std::vector<std::uint8_t> read_bytes(const Json& value);

// Writing: a finite f64 as a number, NaN and infinities as null; bytes as standard base64 with padding.
Json f64_to_json(double value);
Json bytes_to_json(std::span<const std::uint8_t> bytes);
// A JSON array of copies of the values, in order.
Json to_json_array(std::span<const Json> values);

// The call name of a plugin-world function: the interface, ".", the function's name in camelCase, with the
// shorter names of writes' write-begin/write-end.
std::string host_call_name(std::string_view interface, std::string_view function);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace runner
