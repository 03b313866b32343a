// libFuzzer target for the JSON reader and writer: any bytes must give a value or an error, never a crash;
// a value must survive writing and reading back unchanged, and the number readers must agree with its kind.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json.h"

namespace json = platform::json;

namespace {

void check_numbers(const json::Value& v) {
    if (v.is_array() || v.is_object()) {
        for (const auto& e : v) check_numbers(e);
        return;
    }
    auto f64 = json::as_f64(v);
    auto f32 = json::as_f32(v);
    if (f64.has_value() != v.is_number() || f32.has_value() != v.is_number()) __builtin_trap();
    if (f32 && !std::isinf(*f32) && std::fabs(static_cast<double>(*f32) - *f64) > std::fabs(*f64) * 1e-7 + 1e-38)
        __builtin_trap();  // a finite float is the nearest one
    // "-0" is read as the integer 0, so a non-negative integer may be of either integer kind.
    if (auto u = json::as_u64(v); u && !v.is_number_integer()) __builtin_trap();
    if (auto i = json::as_i64(v); i && v.is_number_float()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (!value) {
        if (value.error().empty()) __builtin_trap();  // every refusal says why
        return 0;
    }
    check_numbers(*value);
    std::string written = json::write(*value);
    auto back = json::parse(written);
    if (!back) __builtin_trap();  // what the writer makes, the reader takes
    // NaN and infinities cannot come from text, so the value comes back equal; writing again is stable.
    if (*back != *value || json::write(*back) != written) __builtin_trap();
    return 0;
}
