// SPDX-License-Identifier: MIT
//
// libmorv_lib_utility for C++ tools: inline over the C functions of
// morv_lib_utility.h, in namespace morv.  For C++17 and C++20, with or
// without exceptions and RTTI.
//
// Conventions for every function below:
//  - Nothing keeps state; every function may be called from several
//    threads at once.
//  - Failures come back as result<T> holding a std::error_code of the
//    generic category: the errno the C call left, or the one named here.
//  - Nothing here throws.  What a function allocates is said with it; a
//    size that a std::string or std::vector cannot hold is refused with an
//    error before it is tried, so the only allocation failure left is the
//    system's own (std::bad_alloc with exceptions on, the end of the program
//    without them, as for any std::string).
//  - A null const char * is a caller's error: EINVAL.
//  - Messages are the C functions' own, on standard output: only
//    find_pids prints, "cannot open /proc" when there is none.
//
// Moving to C++23: result<T> has the names and shape of
// std::expected<T, std::error_code> (unexpected(ec) to make an error,
// has_value, value, error, value_or, error_or, transform, and_then, == with
// a value).  Code written against it reads the same with
//   template <class T> using result = std::expected<T, std::error_code>;
// except that std::expected's value() of an error throws, and that
// result<bool> and result of an enum refuse `if (r)` (see result<T>).
#ifndef MORV_UTILITY_HPP
#define MORV_UTILITY_HPP

#include <morv_lib_utility.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace morv {

// ---------------------------------------------------------------------------
// result<T>: a value, or the error of the call that failed.

// An error, made explicitly so that none is made by accident:
//   return morv::unexpected(std::make_error_code(std::errc::invalid_argument));
class unexpected {
  public:
    explicit unexpected(std::error_code error) noexcept : error_(error) {}
    std::error_code error() const noexcept { return error_; }

  private:
    std::error_code error_;
};

namespace detail {

// `if (r)` on these would ask "could it look?" where the reader means "is it
// so?": result<bool> and result of an enum have no operator bool.
template <class T>
inline constexpr bool truth_is_ambiguous = std::is_same_v<T, bool> || std::is_enum_v<T>;

[[noreturn]] inline void value_of_error(std::error_code error) noexcept {
    (void)std::fprintf(stderr, "morv::result: value() of an error: %s\n", error.message().c_str());
    std::abort();
}

} // namespace detail

// A value converts implicitly (a function returns it as it is); an error
// comes as unexpected(ec).  Using the value of an error is a precondition
// violation: value() writes the error to standard error and ends the
// program; operator* and operator-> do not check, as with std::optional.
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

    // True when it holds that value; an error equals no value.
    friend bool operator==(const result &r, const T &v) { return r.has_value() && *r.value_ == v; }
    friend bool operator!=(const result &r, const T &v) { return !(r == v); }
#if !defined(__cpp_impl_three_way_comparison) || __cpp_impl_three_way_comparison < 201907L
    friend bool operator==(const T &v, const result &r) {
        return r == v;
    }
    friend bool operator!=(const T &v, const result &r) {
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

namespace detail {

inline unexpected failure(int err) noexcept {
    return unexpected(std::error_code(err, std::generic_category()));
}

} // namespace detail

// ---------------------------------------------------------------------------
// Dispatch.
//
// A row of a command table: subcmd_entry without its reserved member.
// Handlers have subcmd_handler's signature (captureless lambdas convert to
// it) and must not throw: an exception cannot cross the C dispatcher.
// Handlers run when at least min_args words follow the command's name.
struct command {
    const char *name;
    subcmd_handler handler;
    int min_args;
    const char *usage;
};

// The ready-made handler printing every row's usage; dispatch() passes it
// the table.
inline constexpr subcmd_handler help = morv_lib_help;

// N commands and the row that ends them, laid out as subcmd() reads them.
template <std::size_t N> struct command_table {
    subcmd_entry rows[N + 1];

    constexpr const subcmd_entry *data() const noexcept { return rows; }
    static constexpr std::size_t size() noexcept { return N; }
};

namespace detail {

// Not constexpr: reached while a constexpr table is made, it makes the table
// no constant, so the mistake is a compile error; at run time it ends the
// program, where the C dispatcher would silently never choose the row.
[[noreturn]] inline void bad_command_table(const char *why) noexcept {
    (void)std::fprintf(stderr, "morv::commands: %s\n", why);
    std::abort();
}

} // namespace detail

// A table from an array or a braced list of commands, at compile time:
//   static constexpr auto table = morv::commands({
//       {"help", morv::help, 0, "help"},
//       {"start", cmd_start, 1, "start SERVICE"},
//   });
// A row without a name (it would end the table early) or with the name of
// an earlier row (it would never be chosen) does not compile.
template <std::size_t N> constexpr command_table<N> commands(const command (&list)[N]) noexcept {
    command_table<N> table{};
    for (std::size_t i = 0; i < N; ++i) {
        if (list[i].name == nullptr)
            detail::bad_command_table("a command without a name hides every command after it");
        for (std::size_t j = 0; j < i; ++j)
            if (std::string_view(list[j].name) == std::string_view(list[i].name))
                detail::bad_command_table("a command named as an earlier one is never chosen");
        table.rows[i] = {list[i].name, list[i].handler, nullptr, list[i].min_args, list[i].usage};
    }
    return table;
}

// subcmd() over the table, with the table as ctx (what morv::help reads).
// Returns the handler's result, 0 for a row without handler, or -1.
// Allocates nothing.
template <std::size_t N>
int dispatch(const command_table<N> &table, int argc, char **argv) noexcept {
    // morv_lib_help only reads the table it is given.
    void *ctx = const_cast<subcmd_entry *>(table.data()); // NOLINT(*-const-cast)
    return subcmd(table.data(), argc, argv, ctx);
}

// The same, handing the tool's own state to its handlers, which take it
// from their ctx with morv::state<State>(ctx); morv::help still works.  The
// ctx is a copy of the table on the stack whose ending row holds &state in
// its reserved member, which the C dispatcher never reads.
template <std::size_t N, class State>
int dispatch(const command_table<N> &table, int argc, char **argv, State &state) noexcept {
    command_table<N> with_state = table;
    with_state.rows[N].reserved = const_cast<std::remove_const_t<State> *>(&state); // NOLINT
    return subcmd(with_state.data(), argc, argv, with_state.rows);
}

// The state a handler was dispatched with, as the type it was given as;
// null for a dispatch without state.
template <class State> State *state(void *ctx) noexcept {
    if (ctx == nullptr)
        return nullptr;
    const auto *row = static_cast<const subcmd_entry *>(ctx);
    while (row->name != nullptr)
        ++row;
    return static_cast<State *>(row->reserved);
}

// ---------------------------------------------------------------------------
// Escaping.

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
// string's own small buffer), and for a std::string_view a terminated copy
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

// ---------------------------------------------------------------------------
// Processes.

namespace detail {

constexpr int first_pid_capacity = 8; // most names run once or twice

// The capacity of the scan after one that filled max ids: 4 times as many,
// while they and the ending 0 fit an int and a vector of max_slots; 0 when
// no larger scan can be made.
constexpr int next_pid_capacity(int max, std::size_t max_slots) noexcept {
    if (max > INT_MAX / 4 - 1)
        return 0;
    const int next = max * 4;
    return static_cast<std::size_t>(next) + 1 > max_slots ? 0 : next;
}

} // namespace detail

// The ids of every process whose executable file is called name, in /proc
// order, of those the caller may inspect: a service user sees no root
// daemon (its exe link is not readable), so an empty list means "none that
// I can see", not "none".  When a scan fills its array, it scans again
// with a larger one, so the list is one whole scan.  Errors: the C call's
// (ENOENT when /proc is missing or empty, after its message), EINVAL for a
// null name.  Allocates the vector (and the C call's directory stream).
inline result<std::vector<int>> find_pids(const char *name) {
    if (name == nullptr)
        return detail::failure(EINVAL);
    std::vector<int> pids;
    for (int max = detail::first_pid_capacity; max != 0;
         max = detail::next_pid_capacity(max, pids.max_size())) {
        pids.resize(static_cast<std::size_t>(max) + 1); // and the ending 0
        int count = 0;
        if (morv_lib_find_pid_by_name(name, pids.data(), max, &count) != 0)
            return detail::failure(errno);
        if (count < max) {
            pids.resize(static_cast<std::size_t>(count));
            return pids;
        }
    }
    return detail::failure(EOVERFLOW); // more processes than ids
}
inline result<std::vector<int>> find_pids(const std::string &name) {
    return find_pids(name.c_str());
}

// ---------------------------------------------------------------------------
// Files.

// The start of a small file (a /proc or /sys value) with one read() of at
// most max_bytes, as fileRead: the text as read, trailing line feed kept,
// up to its first NUL.  Errors: the failing open(), read() or close();
// EINVAL for a null path, or a max_bytes above INT_MAX - 1 or than a
// std::string can hold.  Allocates max_bytes + 1 for the read, then the
// value's own size.
namespace detail {

// fileRead's len for max_bytes: one more, for the terminator; 0 when that is
// more than an int or a std::string of max_string bytes can take.
constexpr std::size_t read_buffer_size(std::size_t max_bytes, std::size_t max_string) noexcept {
    return max_bytes > static_cast<std::size_t>(INT_MAX) - 1 || max_bytes >= max_string
               ? 0
               : max_bytes + 1;
}

} // namespace detail

inline result<std::string> read_value(const char *path, std::size_t max_bytes = 4095) {
    const std::size_t size = detail::read_buffer_size(max_bytes, std::string().max_size());
    if (path == nullptr || size == 0)
        return detail::failure(EINVAL);
    std::string value(size, '\0');
    if (fileRead(path, &value[0], static_cast<int>(size)) != 0)
        return detail::failure(errno);
    value.resize(std::strlen(value.c_str()));
    value.shrink_to_fit(); // a value kept should not hold a page
    return value;
}
inline result<std::string> read_value(const std::string &path, std::size_t max_bytes = 4095) {
    return read_value(path.c_str(), max_bytes);
}

// ---------------------------------------------------------------------------
// Flash and eMMC.

// A descriptor that is closed when its owner ends.  Move-only.  Any
// descriptor from 0 up is one: a service started with standard input
// closed gets 0 from open().
class unique_fd {
  public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (unless it is fd), then holds fd.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd)
            (void)::close(old);
    }
    void swap(unique_fd &other) noexcept { std::swap(fd_, other.fd_); }

  private:
    int fd_ = -1;
};

// mtd_open(): the partition whose /proc/mtd line contains name, as
// /dev/mtdN, or name as a path when no line matches, opened with flags and
// O_CLOEXEC, so that a program the tool starts (system(), popen()) does not
// inherit it; clear FD_CLOEXEC with fcntl() to hand it on.  Errors: the
// failing call's; EINVAL for a null name, or for O_CREAT or O_TMPFILE in
// flags (nothing is created).  Allocates what fopen() does for the
// listing (its FILE and buffer, freed before it returns).
inline result<unique_fd> open_partition(const char *name, int flags = O_RDONLY) noexcept {
    const int fd = mtd_open(name, flags | O_CLOEXEC);
    if (fd < 0)
        return detail::failure(errno);
    return unique_fd(fd);
}
inline result<unique_fd> open_partition(const std::string &name, int flags = O_RDONLY) noexcept {
    return open_partition(name.c_str(), flags);
}

// The answer of has_emmc(): an enum, so that `if (morv::has_emmc())` (which
// would ask whether the look worked) does not compile.
enum class emmc : unsigned char { absent, present };

// Whether /sys/class/block/mmcblk0 exists and is a directory: absent when it
// does not exist or is no directory, an error when the look itself failed
// for another reason (EACCES, ELOOP, EIO, ...):
//   if (morv::has_emmc() == morv::emmc::present) ...
// Allocates nothing; sets errno.
inline result<emmc> has_emmc() noexcept {
    errno = 0;
    if (is_emmc_blk() == 1)
        return emmc::present;
    const int err = errno;
    if (err == 0 || err == ENOENT || err == ENOTDIR)
        return emmc::absent;
    return detail::failure(err);
}

// ---------------------------------------------------------------------------
// Process handles.

// Handles, not numbers: a pid names whichever process holds it now, and a
// daemon that exits leaves its pid to the next process.  A process handle
// holds a pidfd (Linux 5.3), which names one process for as long as it is
// open, and is made only after the pidfd is proven to be the process the
// scan matched:
//  1. the pidfd of the scan's pid is opened (ESRCH: it is gone; dropped);
//  2. the pid's exe link is read again with the scan's rule (another name:
//     the pid was reused, or the process ran another program; dropped);
//  3. the pidfd is not yet readable, so the process still held the pid when
//     its link was read (readable: it exited meanwhile; dropped).
// Where the kernel has no pidfds (ENOSYS, before 5.3), or the descriptor
// limit is reached (EMFILE, ENFILE), a handle holds the bare pid, checked
// as in 2, and says so: pinned() is false and unpinned_by() tells why.  Its
// calls work, by pid, with the hole a pid has.
//
// Use find_processes() to signal or wait for a process; find_pids() to
// count or list processes, which costs no descriptor.
namespace detail {

// The system calls by number: musl has no wrappers, glibc's need 2.36.  The
// numbers are the same on arm EABI, aarch64 and x86_64.
constexpr long nr_pidfd_send_signal = 424;
constexpr long nr_pidfd_open = 434;

inline int pidfd_open(pid_t pid) noexcept {
    // O_CLOEXEC is the kernel's own default for pidfds.
    return static_cast<int>(::syscall(nr_pidfd_open, pid, 0));
}

// The scan's rule: the exe link's base name is name, or name and the mark
// the kernel adds once the file is gone.  A target too long to read whole
// is no match.
inline bool exe_is(pid_t pid, std::string_view name) noexcept {
    char link[32];
    char target[4096];
    (void)std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target)
        return false;
    std::string_view exe(target, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string_view::npos)
        return false;
    exe.remove_prefix(slash + 1);
    if (exe.substr(0, name.size()) != name)
        return false;
    exe.remove_prefix(name.size());
    return exe.empty() || exe == " (deleted)";
}

// Whether fd is readable now (a pidfd is, once its process has exited).
inline result<bool> readable(int fd, int timeout_ms) noexcept {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0)
        return failure(errno);
    return n > 0;
}

// Whether the ids of this /proc are the caller's own: in a pid namespace
// without a /proc of its own they are another namespace's, and a handle made
// from one would name a stranger.
inline bool proc_is_ours() noexcept {
    char self[32] = {};
    const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
    char *end = nullptr;
    const long pid = n > 0 ? std::strtol(self, &end, 10) : -1;
    return n > 0 && *end == '\0' && pid == static_cast<long>(::getpid());
}

} // namespace detail

class process;
namespace detail {
result<std::vector<process>> handles_for(const std::vector<int> &pids, std::string_view name);
} // namespace detail

class process {
  public:
    process(process &&other) noexcept
        : pid_(other.pid_), fd_(std::move(other.fd_)), unpinned_by_(other.unpinned_by_) {}
    process &operator=(process &&other) noexcept {
        pid_ = other.pid_;
        fd_ = std::move(other.fd_);
        unpinned_by_ = other.unpinned_by_;
        return *this;
    }
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    ~process() = default;

    // The pid it had when it was found.
    pid_t pid() const noexcept { return pid_; }
    // Whether it holds a pidfd: only then do its calls name this process
    // whatever happens to its pid.
    bool pinned() const noexcept { return static_cast<bool>(fd_); }
    // Why it does not (ENOSYS, EMFILE, ENFILE); 0 when it does.
    std::error_code unpinned_by() const noexcept { return unpinned_by_; }
    // The pidfd, or -1; it stays the handle's.
    int pidfd() const noexcept { return fd_.get(); }

    // Sends sig (0: only asks whether it is there).  ESRCH once it has
    // exited, even when its pid went to another process.
    [[nodiscard]] std::error_code signal(int sig) const noexcept {
        const long r = pinned()
                           ? ::syscall(detail::nr_pidfd_send_signal, fd_.get(), sig, nullptr, 0U)
                           : ::kill(pid_, sig);
        return r == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
    }

    // Whether it still runs.
    [[nodiscard]] result<bool> running() const noexcept {
        if (pinned()) {
            const auto exited = detail::readable(fd_.get(), 0);
            if (!exited.has_value())
                return unexpected(exited.error());
            return !*exited;
        }
        if (::kill(pid_, 0) == 0 || errno == EPERM)
            return true;
        return errno == ESRCH ? result<bool>(false) : detail::failure(errno);
    }

    // Waits up to timeout for it to exit: true once it has (at once, if it
    // had), false at the timeout.  An interrupted wait goes on with the time
    // left.  Unpinned, it asks by pid every 10 ms.
    [[nodiscard]] result<bool> wait_for_exit(std::chrono::milliseconds timeout) const noexcept {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + timeout;
        for (;;) {
            const auto still = running();
            if (!still.has_value())
                return unexpected(still.error());
            if (!*still)
                return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                    .count();
            if (left <= 0)
                return false;
            if (pinned()) {
                const auto r = detail::readable(
                    fd_.get(), static_cast<int>(std::min<long long>(left, INT_MAX)));
                if (!r.has_value() && r.error() != std::errc::interrupted)
                    return unexpected(r.error());
            } else {
                const timespec pause{0,
                                     static_cast<long>(std::min<long long>(left, 10)) * 1000000L};
                (void)::nanosleep(&pause, nullptr);
            }
        }
    }

  private:
    friend result<std::vector<process>> detail::handles_for(const std::vector<int> &,
                                                            std::string_view);
    process(pid_t pid, unique_fd fd, std::error_code unpinned_by) noexcept
        : pid_(pid), fd_(std::move(fd)), unpinned_by_(unpinned_by) {}

    pid_t pid_;
    unique_fd fd_;
    std::error_code unpinned_by_;
};

// Handles for the pids a scan matched to name, each proven as above.  Apart
// from find_processes() so that a test can reuse a pid between the two.
inline result<std::vector<process>> detail::handles_for(const std::vector<int> &pids,
                                                        std::string_view name) {
    std::vector<process> found;
    found.reserve(pids.size());
    for (const int pid : pids) {
        unique_fd fd(detail::pidfd_open(pid));
        std::error_code unpinned_by;
        if (!fd) {
            const int err = errno;
            if (err == ESRCH)
                continue; // gone
            if (err != ENOSYS && err != EMFILE && err != ENFILE)
                return detail::failure(err);
            unpinned_by = std::error_code(err, std::generic_category());
        }
        if (!detail::exe_is(pid, name))
            continue; // reused, or another program now
        if (fd) {
            const auto exited = detail::readable(fd.get(), 0);
            if (!exited.has_value())
                return unexpected(exited.error());
            if (*exited)
                continue; // it left the pid while its link was read
        }
        found.push_back(process(pid, std::move(fd), unpinned_by));
    }
    return found;
}

// Handles of every process whose executable file is called name, of those
// the caller may inspect, each proven to be the process the scan matched
// (see above).  Errors: those of find_pids(); EXDEV when this /proc is not
// the caller's pid namespace's (its /proc/self is not getpid()), where every
// id would be another namespace's; the failing pidfd_open() or poll() but
// for the fall-backs above.  Allocates the vector, and a descriptor a
// handle.
inline result<std::vector<process>> find_processes(const char *name) {
    const auto pids = find_pids(name);
    if (!pids.has_value())
        return unexpected(pids.error());
    if (!detail::proc_is_ours())
        return detail::failure(EXDEV);
    return detail::handles_for(*pids, name);
}
inline result<std::vector<process>> find_processes(const std::string &name) {
    return find_processes(name.c_str());
}

} // namespace morv

#endif // MORV_UTILITY_HPP
