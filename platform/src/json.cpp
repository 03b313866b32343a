/*
 * Turns JSON text into a Value tree and back, with a limit on nesting. parse feeds nlohmann's
 * event parser into DomBuilder, which keeps the open containers on a stack and attaches each one
 * to its parent when it closes; parse then chooses between the tree and an error text. Writing
 * goes the other way: write_to recurses through the tree and appends compact text to one string.
 * The as_ functions and member lookups report a mismatch by an empty optional or a null pointer.
 */
#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace platform::json {
namespace {

// Builds the document from nlohmann's event parser so that nesting can be bounded and a repeated key keeps
// the value that came last.
class DomBuilder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
    bool string(string_t& v) { return put(Value(std::move(v))); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool key(string_t& k) {
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    Value& result() { return root_; }
    const std::string& error() const { return error_; }
    bool too_deep() const { return too_deep_; }

private:
    // Places a finished value: as the root when no container is open, otherwise at the end of the
    // top array or under the top object's pending key.
    bool put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (top.is_array()) {
            top.get_ref<Value::array_t&>().push_back(std::move(v));
        } else {
            // Assigning through operator[] replaces an earlier value, so {"a":1,"a":2} ends with
            // 2.
            top.get_ref<Value::object_t&>()[keys_.back()] = std::move(v);
        }
        return true;
    }
    bool open(Value container) {
        // Tested before the push, so kMaxDepth containers may be open at once and the next is
        // refused; depth_overflow_offset counts by the same rule.
        if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
            too_deep_ = true;
            return false;
        }
        stack_.push_back(std::move(container));
        // Arrays get an unused key slot too, which keeps both stacks the same length for close()
        // to pop together.
        keys_.emplace_back();
        return true;
    }
    bool close() {
        // The container leaves both stacks before put() runs, so that put() finds the parent on
        // top and the parent's own key.
        Value done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return put(std::move(done));
    }

    Value root_;
    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    std::string error_;
    bool too_deep_ = false;
};

// Line and column (both from 1) of byte offset `pos` in `text`.
std::string position(std::string_view text, std::size_t pos) {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(col);
}

// Byte offset at which nesting first exceeds the limit, skipping string contents.
std::size_t depth_overflow_offset(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string and brackets after
            // it are not counted.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
    // The reader underneath would skip a byte-order mark; it is not JSON whitespace.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at " + position(text, 0));
    DomBuilder builder;
    bool ok = false;
    try {
        // The last argument demands that the input ends after the value. A callback that returns
        // false ends the parse with false.
        ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& ex) {
        return std::unexpected(std::string(ex.what()));
    }
    if (ok) {
        // The reader underneath takes a NUL byte for the end of the input, so one after the value would hide
        // whatever follows it. A NUL can stand nowhere in JSON text (inside a string it must be escaped).
        if (auto nul = text.find('\0'); nul != std::string_view::npos) {
            return std::unexpected("trailing characters at " + position(text, nul));
        }
        return std::move(builder.result());
    }
    // A refusal from open() does not pass through parse_error, so error_ is still empty here and
    // the offset has to be found by scanning the text again.
    if (builder.too_deep()) {
        return std::unexpected("recursion limit exceeded at " + position(text, depth_overflow_offset(text)));
    }
    if (!builder.error().empty()) return std::unexpected(builder.error());
    return std::unexpected(std::string("invalid JSON"));
}

// Gives the shortest digits that read back as the same double, with .0 added where nothing marks a
// fraction or exponent: 1 becomes 1.0, while 1e+300 stays. This keeps the value a float when it is
// parsed again. Expects a finite value, which write_to tests first.
std::string format_double(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, ec == std::errc() ? end : buf);
    if (out.find_first_of(".eE") == std::string::npos) out += ".0";
    return out;
}

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Unsigned, because a signed char would make bytes from 0x80 negative and send them into the
    // control-character branch below; UTF-8 passes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Recurses once per nesting level, so stack use follows the depth of the value; parse bounds that
// depth for the values it returns.
void write_to(std::string& out, const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: out += "null"; break;
        case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Value::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
        case Value::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Value::value_t::number_float: {
            double d = value.get<double>();
            out += std::isfinite(d) ? format_double(d) : "null";
            break;
        }
        case Value::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const Value& item : value) {
                if (!first) out.push_back(',');
                first = false;
                write_to(out, item);
            }
            out.push_back(']');
            break;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : value.get_ref<const Value::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, k);
                out.push_back(':');
                write_to(out, v);
            }
            out.push_back('}');
            break;
        }
        case Value::value_t::binary: out += "null"; break;
    }
}

std::string write(const Value& value) {
    std::string out;
    write_to(out, value);
    return out;
}

// Floats are refused even when whole, so 1.0 gives nothing.
std::optional<std::uint64_t> as_u64(const Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Values built in code keep small integers in the signed kind. A signed zero is what the text "-0" reads
    // as, which is of the negative kind.
    if (value.is_number_integer() && value.get<std::int64_t>() > 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Value& value) {
    if (value.is_number_unsigned()) {
        std::uint64_t u = value.get<std::uint64_t>();
        // Compared as unsigned so that nothing wraps: 9223372036854775807 passes,
        // 9223372036854775808 gives nothing.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    // is_number_integer is also true for the unsigned kind, which has already returned above.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> as_f64(const Value& value) {
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

std::optional<float> as_f32(const Value& value) {
    auto d = as_f64(value);
    if (!d) return std::nullopt;
    // Narrowing a double beyond the float range is not defined in C++, so the edge is handled here: halfway
    // between the largest float and 2^128 and beyond rounds to infinity, as IEEE 754 rounding does.
    constexpr double kLargest = std::numeric_limits<float>::max();
    // The largest float is 0x1.fffffep127 and 2^128 is 0x2p127; this is their midpoint, exact as a
    // double.
    constexpr double kHalfway = 0x1.ffffffp127;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // 3.4028235e38 lies between the two bounds and gives the largest float; 1e39 gives infinity.
    if (*d > kLargest) return *d >= kHalfway ? kInfinity : std::numeric_limits<float>::max();
    if (*d < -kLargest) return *d <= -kHalfway ? -kInfinity : std::numeric_limits<float>::lowest();
    // NaN fails both comparisons above and is converted here, staying NaN.
    return static_cast<float>(*d);
}

// The pointer leads into the given value, so it holds only while that lives unchanged. Null means
// absent or not an object; a member holding JSON null gives a pointer to it.
const Value* member(const Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& value, std::string_view key) {
    const Value* m = member(value, key);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace platform::json
