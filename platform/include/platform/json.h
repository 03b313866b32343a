// The JSON reader and writer shared by both programs.
//
// Reading: one JSON value in UTF-8, at most 127 levels of nested arrays and objects, followed by nothing but
// space, tab, LF or CR; a key that comes twice keeps its last value. Numbers keep one of three kinds: a
// non-negative integer that fits 64 unsigned bits, a negative integer that fits 64 signed bits, or a float
// (anything with a fraction or exponent, and integers outside those ranges).
//
// Writing: compact text, object keys in ascending byte order, strings with only JSON's mandatory escapes,
// floats in their shortest round-trip form that always shows a fraction or an exponent, NaN and infinities
// as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::json {

// nlohmann's default object is a std::map<std::string, ...>, so members are kept in ascending byte order.
using Value = nlohmann::json;

inline constexpr int kMaxDepth = 127;

// Parses exactly one value; the error text names the line and column where reading stopped.
std::expected<Value, std::string> parse(std::string_view text);

// Whether `text` holds one JSON value (surrounding whitespace allowed) within the nesting limit.
inline bool parses(std::string_view text) { return parse(text).has_value(); }

// Compact JSON text as described above.
std::string write(const Value& value);
void write_to(std::string& out, const Value& value);

// A JSON string literal with its quotation marks and the mandatory escapes only.
void write_string(std::string& out, std::string_view text);

// Shortest round-trip text of a finite double, always with a fraction or an exponent ("100.0", "1e+300").
std::string format_double(double value);

// Number readers by kind. `as_u64` takes only the non-negative integer kind ("-0" is of the negative kind, so
// a signed zero is refused: build a non-negative zero in code as an unsigned value); `as_i64` takes a non-negative
// integer up to INT64_MAX or a negative integer; `as_f64` takes any number.
std::optional<std::uint64_t> as_u64(const Value& value);
std::optional<std::int64_t> as_i64(const Value& value);
std::optional<double> as_f64(const Value& value);
// Any number, rounded to the nearest float; a magnitude that rounds beyond the largest float gives infinity
// of its sign.
std::optional<float> as_f32(const Value& value);

// The member `key` of `value` when `value` is an object holding it, else nullptr.
const Value* member(const Value& value, std::string_view key);
// The member as a string when it is one, else nullptr.
const std::string* string_member(const Value& value, std::string_view key);

}  // namespace platform::json
