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
#include <cstring>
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

// The top bit of each byte of w that the escaper ends a value at; a borrow
// may mark a byte above a marked one too, so only "none" is exact.
constexpr std::uint64_t control_marks(std::uint64_t w) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101U;
    return ((w - 0x20 * ones) | ((w ^ (0x7F * ones)) - ones)) & ~w & (0x80 * ones);
}

inline std::uint64_t load_word(const char *p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

#if defined(__GNUC__) && (defined(__SSE2__) || defined(__ARM_NEON))
#define MORV_ESCAPE_BLOCKS 1
// 16 bytes in one vector register: compared 16 at once where a control
// byte is looked for.
using byte_block = unsigned char __attribute__((vector_size(16)));

inline byte_block load_block(const char *p) noexcept {
    byte_block b;
    std::memcpy(&b, p, sizeof b);
    return b;
}
inline byte_block lesser(byte_block a, byte_block b) noexcept {
    return a < b ? a : b;
}
#endif

// Whether the n bytes at s hold one that the escaper ends a value at (NUL
// included).  No early exit: a value with one is refused, the others are
// read whole anyway, and a loop without one is a vector loop.
inline bool has_control(const char *s, std::size_t n) noexcept {
#ifdef MORV_ESCAPE_BLOCKS
    if (n >= 16) {
        // The least byte (below 0x20: a control byte), and the least byte
        // plus 0x81, which is 0 for 0x7F alone; two of each, so that no one
        // chain of minima sets the pace.  The last block overlaps the others.
        byte_block low = load_block(s + n - 16);
        byte_block del = low + 0x81;
        byte_block low2 = low;
        byte_block del2 = del;
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            const byte_block a = load_block(s + i);
            const byte_block b = load_block(s + i + 16);
            low = lesser(low, a);
            low2 = lesser(low2, b);
            del = lesser(del, a + 0x81);
            del2 = lesser(del2, b + 0x81);
        }
        if (i + 16 <= n) {
            const byte_block a = load_block(s + i);
            low = lesser(low, a);
            del = lesser(del, a + 0x81);
        }
        const auto found = (lesser(low, low2) < 0x20) | (lesser(del, del2) == 0);
        std::uint64_t halves[2];
        std::memcpy(halves, &found, sizeof halves);
        return (halves[0] | halves[1]) != 0;
    }
#endif
    if (n >= 8) {
        std::uint64_t marks = control_marks(load_word(s + n - 8));
        for (std::size_t i = 0; i + 8 <= n; i += 8)
            marks |= control_marks(load_word(s + i));
        return marks != 0;
    }
    bool found = false;
    for (std::size_t i = 0; i < n; ++i)
        found |= is_control(static_cast<unsigned char>(s[i]));
    return found;
}

// The room a C caller gives the word of n bytes, 3 bytes a byte (a byte from
// 128 up alone in its quotes) and 4, which the C function always fills
// silently: with room to spare, it also checks it least often.
constexpr std::size_t room_for(std::size_t n) noexcept {
    return 3 * n + 4;
}

// The length of the word that morv_escape_parameter wrote at out for a
// value of n bytes with no control byte, in a buffer it cleared: each byte
// gives at least one (letters and digits exactly one, so that out[n] is
// then the terminator), the empty value gives ''.
inline std::size_t written_length(const char *out, std::size_t n) noexcept {
    return out[n] == '\0' ? n : n + 1 + std::strlen(out + n + 1);
}

// A value up to this long may escape to a word that fits a std::string's
// own small buffer: it escapes on the stack first, so that such a word
// takes nothing from the heap.
constexpr std::size_t short_value = 15;

// A std::string_view value up to this long gets its terminated copy on the
// stack; a longer one on the heap.
constexpr std::size_t stacked_copy = 255;

// Up to this long, a value's word gets room_for() instead of an exact
// count, which is a pass over the value as long as the escaping; the string
// keeps that room until its owner shrinks it.  A longer value's room is
// counted, so that no large string is three times the size of its word.
constexpr std::size_t bounded_value = std::size_t{1} << 20;

// text zero-terminated: on the stack when it fits, else in copy.
inline const char *terminate(std::string_view text, char (&stacked)[stacked_copy + 1],
                             std::string &copy) {
    if (text.size() > stacked_copy) {
        copy.assign(text);
        return copy.c_str();
    }
    if (!text.empty())
        std::memcpy(stacked, text.data(), text.size());
    stacked[text.size()] = '\0';
    return stacked;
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

// The whole word of text, which holds no control byte; terminated() gives
// the same bytes zero-terminated, once the value is one the escaper takes
// (a std::string_view's copy is made then).  Up to bounded_value bytes,
// the value has room for its word, which no int or std::string refuses.
template <class Terminated>
result<std::string> escape_checked(std::string_view text, Terminated terminated) {
    const std::size_t n = text.size();
    if (n > bounded_value) {
        const escape_counts counts = count_escape(text);
        if (const int err = word_error(counts, SIZE_MAX))
            return failure(err);
        std::string word;
        append_escaped(word, terminated(), escaped_size(counts));
        return word;
    }
    const std::size_t room = room_for(n);
    if (n <= short_value) {
        char word[room_for(short_value)];
        morv_escape_parameter(terminated(), word, static_cast<int>(room));
        return std::string(word, written_length(word, n));
    }
    // The C function's last byte, which it leaves 0, is the string's
    // terminator.
    std::string word(room - 1, '\0');
    morv_escape_parameter(terminated(), &word[0], static_cast<int>(room));
    word.erase(written_length(word.data(), n));
    return word;
}

} // namespace detail

// The whole escaped word.  EINVAL for a null value or one holding a control
// byte (NUL inside a std::string or std::string_view included), which the
// escaper would cut to a different word; E2BIG for a word longer than the
// C function's int size.  Allocates the word (nothing when it fits the
// string's own small buffer), and for a std::string_view of more than 255
// bytes a terminated copy of the value.  The string may hold up to three
// times the word's length (the room the C function was given, for a value
// of up to 1 MiB); shrink_to_fit() gives the rest back.
inline result<std::string> escape(std::string_view value) {
    if (detail::has_control(value.data(), value.size()))
        return detail::failure(EINVAL);
    char stacked[detail::stacked_copy + 1];
    std::string copy;
    return detail::escape_checked(value, [&] { return detail::terminate(value, stacked, copy); });
}
inline result<std::string> escape(const std::string &value) {
    if (detail::has_control(value.data(), value.size()))
        return detail::failure(EINVAL);
    return detail::escape_checked(value, [&] { return value.c_str(); });
}
inline result<std::string> escape(const char *value) {
    if (value == nullptr)
        return detail::failure(EINVAL);
    const std::string_view text(value);
    if (detail::has_control(text.data(), text.size()))
        return detail::failure(EINVAL);
    return detail::escape_checked(text, [value] { return value; });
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
        const std::size_t n = text.size();
        if (has_control(text.data(), n))
            return fail(EINVAL);
        // Each byte gives one byte or more, the empty value ''.
        const std::size_t limit = room();
        if ((n == 0 ? 2 : n) > limit)
            return fail(E2BIG);
        if (terminated == nullptr) {
            copy_.assign(text);
            terminated = copy_.c_str();
        }
        if (!first_)
            line_ += ' ';
        first_ = false;
        // As in escape(); n is at most max_command_line, so that the room
        // fits an int.
        const std::size_t at = line_.size();
        const std::size_t given = room_for(n);
        line_.resize(at + given - 1);
        morv_escape_parameter(terminated, &line_[at], static_cast<int>(given));
        const std::size_t length = written_length(&line_[at], n);
        if (length > limit)
            return fail(E2BIG);
        line_.erase(at + length);
        return true;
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

#undef MORV_ESCAPE_BLOCKS

#endif // MORV_ESCAPE_HPP
