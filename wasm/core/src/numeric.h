// WebAssembly's numeric rules where C++ differs (NaN handling of min, max and rounding; range checks of
// trapping conversions; saturating conversions), shared by the interpreter and the compiled tier's helpers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace wasm::detail {

inline float as_f32(uint64_t v) {
    uint32_t b = static_cast<uint32_t>(v);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}
inline double as_f64(uint64_t v) {
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
inline uint64_t from_f32(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
inline uint64_t from_f64(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

template <class T>
T wasm_min(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) return a + b;
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}
template <class T>
T wasm_max(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) return a + b;
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}
// Rounding operators must give a quiet NaN for a signalling one; the C library may pass it through.
template <class T>
T wasm_nearest(T a) {
    return std::isnan(a) ? a + a : std::nearbyint(a);
}
template <class T>
T wasm_ceil(T a) {
    return std::isnan(a) ? a + a : std::ceil(a);
}
template <class T>
T wasm_floor(T a) {
    return std::isnan(a) ? a + a : std::floor(a);
}
template <class T>
T wasm_trunc(T a) {
    return std::isnan(a) ? a + a : std::trunc(a);
}

// Range checks for trapping float → int conversions, done in double (exact for every bound used).
inline bool fits_i32_s(double d) { return d > -2147483649.0 && d < 2147483648.0; }
inline bool fits_i32_u(double d) { return d > -1.0 && d < 4294967296.0; }
inline bool fits_i64_s(double d) { return d >= -9223372036854775808.0 && d < 9223372036854775808.0; }
inline bool fits_i64_u(double d) { return d > -1.0 && d < 18446744073709551616.0; }

template <class I, class F>
I sat(F f) {
    if (std::isnan(f)) return 0;
    if (f <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (f >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(f);
}

}  // namespace wasm::detail
