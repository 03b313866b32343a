// WebAssembly's numeric rules where C++ differs (the NaN a float operator gives; range checks of
// trapping conversions; saturating conversions), shared by the interpreter and the compiled tier's helpers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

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

// The NaN every tier gives: a float operator whose result is NaN gives its first NaN operand, made quiet; with
// no NaN operand (infinity less infinity, zero times infinity, the root of a negative number) the negative
// quiet NaN without payload. This is what x86's scalar SSE instructions do with the first operand in the
// destination, so machine code needs nothing more; C++ code states it, since a compiler may swap the operands
// of a commutative operator, and other processors make other NaNs.
template <class T>
T nan_result(T a, T b) {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    constexpr int mantissa = std::numeric_limits<T>::digits - 1;
    constexpr Bits quiet = Bits{1} << (mantissa - 1);
    Bits bits;
    if (std::isnan(a))
        std::memcpy(&bits, &a, sizeof bits);
    else if (std::isnan(b))
        std::memcpy(&bits, &b, sizeof bits);
    else
        bits = ~Bits{0} << (mantissa - 1);  // sign, exponent and the quiet bit
    bits |= quiet;
    T r;
    std::memcpy(&r, &bits, sizeof r);
    return r;
}
// Arithmetic with that NaN: the check costs one compare of the result with itself.
template <class T>
T wasm_add(T a, T b) {
    T r = a + b;
    return r == r ? r : nan_result(a, b);
}
template <class T>
T wasm_sub(T a, T b) {
    T r = a - b;
    return r == r ? r : nan_result(a, b);
}
template <class T>
T wasm_mul(T a, T b) {
    T r = a * b;
    return r == r ? r : nan_result(a, b);
}
template <class T>
T wasm_div(T a, T b) {
    T r = a / b;
    return r == r ? r : nan_result(a, b);
}
template <class T>
T wasm_sqrt(T a) {
    T r = std::sqrt(a);
    return r == r ? r : nan_result(a, a);
}

template <class T>
T wasm_min(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) return nan_result(a, b);
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}
template <class T>
T wasm_max(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) return nan_result(a, b);
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}
// Rounding operators must give a quiet NaN for a signalling one; the C library may pass it through.
template <class T>
T wasm_nearest(T a) {
    return std::isnan(a) ? nan_result(a, a) : std::nearbyint(a);
}
template <class T>
T wasm_ceil(T a) {
    return std::isnan(a) ? nan_result(a, a) : std::ceil(a);
}
template <class T>
T wasm_floor(T a) {
    return std::isnan(a) ? nan_result(a, a) : std::floor(a);
}
template <class T>
T wasm_trunc(T a) {
    return std::isnan(a) ? nan_result(a, a) : std::trunc(a);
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
