// SPDX-License-Identifier: MIT
//
// result<T>: a value, or the std::error_code of the call that failed, in the
// shape of C++23's std::expected<T, std::error_code>.  Code written against
// it reads the same with
//   template <class T> using result = std::expected<T, std::error_code>;
// except that std::expected's value() of an error throws, that result<bool>,
// result of an enum and result<std::error_code> refuse `if (r)`, and that
// comparing with a value refuses bool against a number and compares
// integers by value whatever their signedness (see operator== below), that
// transform() and and_then() of an lvalue pass the value as const T &, that
// transform() cannot make a result<void>, and that there is no default
// constructor.
#ifndef MORV_RESULT_HPP
#define MORV_RESULT_HPP

#include <morv/detail/cxx17.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace morv {

// An error, made explicitly so that none is made by accident:
//   return morv::unexpected(std::make_error_code(std::errc::invalid_argument));
class unexpected {
  public:
    explicit unexpected(std::error_code error) noexcept : error_(error) {}
    std::error_code error() const noexcept { return error_; }

  private:
    std::error_code error_;
};

template <class T> class result;

namespace detail {

// `if (r)` on these would ask "could it look?" where the reader means "is it
// so?" (or, for an error code, "did it fail?"): they have no operator bool.
template <class T, class U = std::remove_cv_t<T>>
inline constexpr bool truth_is_ambiguous =
    std::is_same_v<U, bool> || std::is_enum_v<U> || std::is_same_v<U, std::error_code> ||
    std::is_same_v<U, std::error_condition>;

template <class T> inline constexpr bool is_result = false;
template <class T> inline constexpr bool is_result<result<T>> = true;

template <class T> inline constexpr bool is_bool = std::is_same_v<std::remove_cv_t<T>, bool>;
template <class T> inline constexpr bool is_number = std::is_arithmetic_v<T> && !is_bool<T>;

// Which values a result<T> compares with: those *r == v takes, but neither a
// bool against a number (true == 42 would say false of a true answer) nor a
// result or an error tag.
template <class T, class U, class = void> struct comparable : std::false_type {};
template <class T, class U>
struct comparable<T, U,
                  std::void_t<decltype(std::declval<const T &>() == std::declval<const U &>())>>
    : std::bool_constant<!is_result<U> && !std::is_same_v<U, unexpected> &&
                         !(is_bool<T> && is_number<U>)&&!(is_number<T> && is_bool<U>)> {};

// a == b, with integers compared by value as std::cmp_equal does, so that
// an unsigned UINT_MAX is not -1.
template <class T, class U> constexpr bool equal(const T &a, const U &b) {
    if constexpr (std::is_integral_v<T> && std::is_integral_v<U> &&
                  std::is_signed_v<T> != std::is_signed_v<U>) {
        if constexpr (std::is_signed_v<T>)
            return a >= 0 && static_cast<std::make_unsigned_t<T>>(a) == b;
        else
            return b >= 0 && a == static_cast<std::make_unsigned_t<U>>(b);
    } else {
        return a == b;
    }
}

[[noreturn]] inline void value_of_error(std::error_code error) noexcept {
    (void)std::fprintf(stderr, "morv::result: value() of an error: %s\n", error.message().c_str());
    std::abort();
}

inline unexpected failure(int err) noexcept {
    return unexpected(std::error_code(err, std::generic_category()));
}

// s as the C functions take it, or null (which they refuse with EINVAL) when
// s holds a NUL: the C function would read a shorter, other string.
inline const char *c_string(const std::string &s) noexcept {
    return s.find('\0') == std::string::npos ? s.c_str() : nullptr;
}

} // namespace detail

// A value converts implicitly (a function returns it as it is); an error
// comes as unexpected(ec).  Using the value of an error is a precondition
// violation: value() writes the error to standard error and ends the
// program with abort(), which flushes no stream (what is still in stdout's
// buffer is lost); operator* and operator-> do not check, as with std::optional.
// error() is the default std::error_code (0) for a value.  The accessors of
// a temporary result return the value itself, moved out, so that
//   for (int pid : morv::find_pids(name).value())
// holds a living vector.
template <class T> class [[nodiscard]] result {
    static_assert(!std::is_reference_v<T> && !std::is_same_v<std::remove_cv_t<T>, unexpected>,
                  "result<T> holds a value");

  public:
    // cppcheck-suppress noExplicitConstructor
    result(const T &value) : value_(value) {}
    // cppcheck-suppress noExplicitConstructor
    result(T &&value) noexcept(std::is_nothrow_move_constructible_v<T>)
        : value_(std::move(value)) {}
    // An error of 0 would be a failure that says success: it becomes EIO.
    // cppcheck-suppress noExplicitConstructor
    result(unexpected error) noexcept
        : error_(error.error() ? error.error() : std::make_error_code(std::errc::io_error)) {}

    bool has_value() const noexcept { return value_.has_value(); }
    template <class U = T, std::enable_if_t<!detail::truth_is_ambiguous<U>, int> = 0>
    explicit operator bool() const noexcept {
        return has_value();
    }
    // Refused: say has_value(), or compare with the answer wanted
    // (r == morv::emmc::present).
    template <class U = T, std::enable_if_t<detail::truth_is_ambiguous<U>, int> = 0>
    explicit operator bool() const noexcept = delete;
    std::error_code error() const noexcept { return error_; }

    T &value() &noexcept {
        checked();
        return *value_;
    }
    const T &value() const &noexcept {
        checked();
        return *value_;
    }
    T value() &&noexcept(std::is_nothrow_move_constructible_v<T>) {
        checked();
        return std::move(*value_);
    }
    T value() const && {
        checked();
        return *value_;
    }

    T &operator*() &noexcept { return *value_; }
    const T &operator*() const &noexcept { return *value_; }
    T operator*() &&noexcept(std::is_nothrow_move_constructible_v<T>) { return std::move(*value_); }
    T operator*() const && { return *value_; }
    T *operator->() noexcept { return &*value_; }
    const T *operator->() const noexcept { return &*value_; }

    // Only what converts implicitly: value_or(3) on a result<std::vector<int>>
    // is no vector of three zeros.
    template <class U, std::enable_if_t<std::is_convertible_v<U &&, T>, int> = 0>
    T value_or(U &&fallback) const & {
        return has_value() ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U, std::enable_if_t<std::is_convertible_v<U &&, T>, int> = 0>
    T value_or(U &&fallback) && {
        return has_value() ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
    }
    std::error_code error_or(std::error_code fallback) const noexcept {
        return has_value() ? fallback : error_;
    }

    // result<U> of f(value), or this error.
    template <class F> auto transform(F &&f) const & {
        using U = std::remove_cv_t<std::invoke_result_t<F, const T &>>;
        if (!has_value())
            return result<U>(unexpected(error_));
        return result<U>(std::forward<F>(f)(*value_));
    }
    template <class F> auto transform(F &&f) && {
        using U = std::remove_cv_t<std::invoke_result_t<F, T &&>>;
        if (!has_value())
            return result<U>(unexpected(error_));
        return result<U>(std::forward<F>(f)(std::move(*value_)));
    }
    // f(value), itself a result, or this error.
    template <class F> auto and_then(F &&f) const & {
        using R = std::remove_cv_t<std::invoke_result_t<F, const T &>>;
        if (!has_value())
            return R(unexpected(error_));
        return std::forward<F>(f)(*value_);
    }
    template <class F> auto and_then(F &&f) && {
        using R = std::remove_cv_t<std::invoke_result_t<F, T &&>>;
        if (!has_value())
            return R(unexpected(error_));
        return std::forward<F>(f)(std::move(*value_));
    }

    // True when it holds a value equal to v, compared as *r == v: v is not
    // made a T first, so result<int>(3) == 3.5 is false.  An error equals no
    // value.
    template <class U, std::enable_if_t<detail::comparable<T, U>::value, int> = 0>
    friend bool operator==(const result &r, const U &v) {
        return r.has_value() && detail::equal(*r.value_, v);
    }
#if !defined(__cpp_impl_three_way_comparison) || __cpp_impl_three_way_comparison < 201907L
    template <class U, std::enable_if_t<detail::comparable<T, U>::value, int> = 0>
    friend bool operator!=(const result &r, const U &v) {
        return !(r == v);
    }
    template <class U, std::enable_if_t<detail::comparable<T, U>::value, int> = 0>
    friend bool operator==(const U &v, const result &r) {
        return r == v;
    }
    template <class U, std::enable_if_t<detail::comparable<T, U>::value, int> = 0>
    friend bool operator!=(const U &v, const result &r) {
        return !(r == v);
    }
#endif

  private:
    void checked() const noexcept {
        if (!has_value())
            detail::value_of_error(error_);
    }

    std::optional<T> value_;
    std::error_code error_;
};

} // namespace morv

#endif // MORV_RESULT_HPP
