// A minimal std::expected / std::unexpected for compilers whose standard library header cannot be used
// (clang 14 with libstdc++ 12, which the fuzz build uses). Only what this engine's code needs.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Carries either a result or an error as a plain return value, so failures travel without being
// thrown. A failing function returns the error wrapped in unexpected, which converts implicitly
// into whatever expected the function returns; a success converts from the value itself. Callers
// test has_value() first and then read one side. The void form has no value to store and keeps
// only the error.
template <class E>
class unexpected {
public:
    explicit unexpected(E e) : e_(std::move(e)) {}
    const E& error() const& { return e_; }
    E& error() & { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

// Alternative 0 is the value and 1 the error, always picked by index, so T and E may be the same
// type. Reading the side not held throws std::bad_variant_access from std::get, through * and
// value() alike; only -> and * on void skip nothing else.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // The exclusions keep this greedy template from taking copies of an expected, or an
    // unexpected<E>, as a value when T could be built from them.
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
    expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    // G may differ from E as long as E can be built from it.
    template <class G>
    expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G>
    expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }
    template <class U>
    T value_or(U&& d) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(d));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    expected() = default;
    template <class G>
    expected(const unexpected<G>& u) : e_(u.error()) {}
    template <class G>
    expected(unexpected<G>&& u) : e_(std::move(u).error()) {}
    bool has_value() const { return !e_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void operator*() const {}
    void value() const {}
    E& error() & { return *e_; }
    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

private:
    // Empty means success, so a default-constructed object is a success; error() dereferences it
    // unchecked and needs has_value() to be false.
    std::optional<E> e_;
};

}  // namespace std
