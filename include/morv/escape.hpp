// SPDX-License-Identifier: MIT
//
// Escaping for the shell: one value as one word (escape), and a command line
// of words for system() or popen() (command_line), over
// morv_escape_parameter().
#ifndef MORV_ESCAPE_HPP
#define MORV_ESCAPE_HPP

#include <morv/detail/cxx17.hpp>
#include <morv/result.hpp>
#include <morv_lib_utility.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace morv {

// The longest command line that system() and popen() can hand to sh -c: the
// kernel refuses one argument of MAX_ARG_STRLEN (131072) bytes or more, its
// terminator included.
inline constexpr std::size_t max_command_line = 131071;

namespace detail {

inline bool is_control(unsigned char c) noexcept {
    return c < 0x20 || c == 0x7F;
}

constexpr std::size_t add_saturated(std::size_t a, std::size_t b) noexcept {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// What a value costs the escaper, counted by kind of byte, so that the sum
// can be checked without the value itself (a test gives counts of
// gigabytes).  cut: a control byte ends the value before its end.
struct escape_counts {
    std::size_t copied = 0;  // letters and digits: 1 byte each
    std::size_t escaped = 0; // other printable ASCII: a backslash pair
    std::size_t high = 0;    // bytes from 128 up: 1 byte each ...
    std::size_t runs = 0;    // ... and 2 quotes a run of them
    bool cut = false;
};

// The least dstlen of the whole word, saturated at SIZE_MAX: the escaped
// length (the empty word is '') plus the terminator and the byte the C
// function keeps beyond it.
constexpr std::size_t escaped_size(const escape_counts &c) noexcept {
    std::size_t length = add_saturated(c.copied, c.escaped);
    length = add_saturated(length, c.escaped);
    length = add_saturated(length, c.high);
    length = add_saturated(length, c.runs);
    length = add_saturated(length, c.runs);
    return add_saturated(length == 0 ? 2 : length, 2);
}

inline escape_counts count_escape(std::string_view value) noexcept {
    escape_counts c;
    bool in_run = false;
    for (const char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        if (is_control(b)) {
            c.cut = true;
            break;
        }
        if (b >= 0x80) {
            ++c.high;
            c.runs += in_run ? 0 : 1;
        } else if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            ++c.copied;
        } else {
            ++c.escaped;
        }
        in_run = b >= 0x80;
    }
    return c;
}

// Appends the escaped word of text, zero-terminated with no control byte,
// whose escaped_size() is size (at least 3, at most INT_MAX, and room in
// out checked by the caller).
inline void append_escaped(std::string &out, const char *text, std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + size);
    morv_escape_parameter(text, &out[at], static_cast<int>(size));
    out.resize(at + size - 2);
}

// The checks every escaped word passes: EINVAL for a value the escaper
// would cut, E2BIG for a word longer than room (or than the C function's
// int, or than a std::string).
inline int word_error(const escape_counts &c, std::size_t room) noexcept {
    if (c.cut)
        return EINVAL;
    const std::size_t size = escaped_size(c);
    if (size > static_cast<std::size_t>(INT_MAX) || size - 2 > room ||
        size > std::string().max_size())
        return E2BIG;
    return 0;
}

} // namespace detail

// The least dstlen with which morv_escape_parameter writes the whole word
// of value and prints nothing: the escaped word's length plus two (the
// terminator and the byte the C function keeps beyond it).  Counted up to
// the value's first control byte, where the C function ends it; SIZE_MAX
// when the sum does not fit, 0 for a null value.  Allocates nothing.
inline std::size_t escaped_size(std::string_view value) noexcept {
    return detail::escaped_size(detail::count_escape(value));
}
inline std::size_t escaped_size(const char *value) noexcept {
    return value == nullptr ? 0 : escaped_size(std::string_view(value));
}

namespace detail {

// The whole word of text, which terminated holds zero-terminated; with a
// null terminated (a std::string_view), a terminated copy is made, once the
// value is one the escaper takes.
inline result<std::string> escape_terminated(std::string_view text, const char *terminated) {
    const escape_counts counts = count_escape(text);
    if (const int err = word_error(counts, SIZE_MAX))
        return failure(err);
    const std::string copy = terminated == nullptr ? std::string(text) : std::string();
    std::string word;
    append_escaped(word, terminated != nullptr ? terminated : copy.c_str(), escaped_size(counts));
    return word;
}

} // namespace detail

// The whole escaped word.  EINVAL for a null value or one holding a control
// byte (NUL inside a std::string or std::string_view included), which the
// escaper would cut to a different word; E2BIG for a word longer than the
// C function's int size.  Allocates the word (nothing when it fits the
// string's own small buffer with two bytes to spare), and for a std::string_view a terminated copy
// of the value.
inline result<std::string> escape(std::string_view value) {
    return detail::escape_terminated(value, nullptr);
}
inline result<std::string> escape(const std::string &value) {
    return detail::escape_terminated(value, value.c_str());
}
inline result<std::string> escape(const char *value) {
    if (value == nullptr)
        return detail::failure(EINVAL);
    return detail::escape_terminated(value, value);
}

namespace detail {

// A word of a command line: a const char * (char arrays and char *
// included), a std::string, or anything that converts to std::string_view.
template <class W>
inline constexpr bool is_word =
    std::is_convertible_v<const W &, const char *> || std::is_same_v<W, std::string> ||
    std::is_convertible_v<const W &, std::string_view>;

// The command line as it grows, a word at a time: each word is read once,
// so ranges that make their words on the fly (by value, or once only) are
// escaped while their word lives.  add() is false once a word is refused,
// and its callers add no more.
class line_builder {
  public:
    template <class W> bool add(const W &word) {
        if constexpr (std::is_convertible_v<const W &, const char *>) {
            const char *text = word;
            if (text == nullptr)
                return fail(EINVAL);
            return add_terminated(text, text);
        } else if constexpr (std::is_same_v<W, std::string>) {
            return add_terminated(word, word.c_str());
        } else {
            return add_terminated(std::string_view(word), nullptr);
        }
    }

    result<std::string> finish() && {
        if (error_ != 0)
            return failure(error_);
        return std::move(line_);
    }

  private:
    std::size_t room() const noexcept {
        const std::size_t used = first_ ? 0 : line_.size() + 1; // and the space before the next
        return used >= max_command_line ? 0 : max_command_line - used;
    }
    bool fail(int err) noexcept {
        error_ = err;
        return false;
    }
    // terminated holds text zero-terminated; null (a std::string_view): a
    // copy that is, made once the word is taken.
    bool add_terminated(std::string_view text, const char *terminated) {
        const escape_counts counts = count_escape(text);
        if (const int err = word_error(counts, room()))
            return fail(err);
        if (terminated == nullptr) {
            copy_.assign(text);
            terminated = copy_.c_str();
        }
        put(terminated, escaped_size(counts));
        return true;
    }
    void put(const char *text, std::size_t size) {
        if (!first_)
            line_ += ' ';
        first_ = false;
        append_escaped(line_, text, size);
    }

    std::string line_;
    std::string copy_;
    int error_ = 0;
    bool first_ = true;
};

template <class It, class Sentinel, class = void> struct is_word_iterator : std::false_type {};
template <class It, class Sentinel>
struct is_word_iterator<It, Sentinel,
                        std::void_t<decltype(++std::declval<It &>()),
                                    decltype(std::declval<It &>() != std::declval<Sentinel &>())>>
    : std::bool_constant<
          is_word<std::remove_cv_t<std::remove_reference_t<decltype(*std::declval<It &>())>>>> {};

template <class R> using begin_of = decltype(std::begin(std::declval<R &>()));
template <class R> using end_of = decltype(std::end(std::declval<R &>()));

template <class R, class = void> struct is_word_range : std::false_type {};
template <class R>
struct is_word_range<R, std::void_t<begin_of<R>, end_of<R>>>
    : is_word_iterator<begin_of<R>, end_of<R>> {};

template <class It, class Sentinel> result<std::string> join_escaped(It first, Sentinel last) {
    line_builder line;
    for (; first != last; ++first)
        if (!line.add(*first))
            break;
    return std::move(line).finish();
}

} // namespace detail

// The command a tool hands to system() or popen(): each word escaped, joined
// by single spaces; no words give the empty string.  Words are const char *,
// std::string or std::string_view, given one by one, as a range, or as an
// iterator pair (command_line(argv + 1, argv + argc)).  Each element of a
// range is read once, so ranges that yield their words by value and
// single-pass ranges are welcome.  EINVAL for a null word or one holding a
// control byte (which the escaper would drop with the rest of the word)
// rather than a different command; E2BIG for a line longer than
// max_command_line, which sh -c could not be given.  Allocates the line
// (growing as words are added), and one terminated copy for
// std::string_view words.
template <class... Words, std::enable_if_t<(detail::is_word<Words> && ...), int> = 0>
result<std::string> command_line(const Words &...words) {
    detail::line_builder line;
    (void)(line.add(words) && ...);
    return std::move(line).finish();
}
template <class It, class Sentinel,
          std::enable_if_t<detail::is_word_iterator<It, Sentinel>::value, int> = 0>
result<std::string> command_line(It first, Sentinel last) {
    return detail::join_escaped(std::move(first), std::move(last));
}
template <class Range,
          std::enable_if_t<detail::is_word_range<Range>::value &&
                               !detail::is_word<std::remove_cv_t<std::remove_reference_t<Range>>>,
                           int> = 0>
result<std::string> command_line(Range &&words) {
    return detail::join_escaped(std::begin(words), std::end(words));
}

} // namespace morv

#endif // MORV_ESCAPE_HPP
