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
//    generic category: the errno the C call left.
//  - Nothing here throws.  Functions returning a std::string or a
//    std::vector allocate it in the caller's program; with exceptions on, a
//    failed allocation is std::bad_alloc, as for any std::string.  The others
//    (escaped_size, dispatch, open_partition, has_emmc) allocate nothing.
//  - String inputs are zero-terminated and not copied: a std::string is
//    passed as its c_str(), so a value ends at its first control byte (NUL
//    included), as in C.  A null const char * is a caller's error:
//    command_line and the functions returning result<T> give EINVAL for it.
//  - Messages are the C functions' own, on standard output: only
//    find_pids prints, "cannot open /proc" when there is none.
#ifndef MORV_UTILITY_HPP
#define MORV_UTILITY_HPP

#include <morv_lib_utility.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace morv {

// ---------------------------------------------------------------------------
// result<T>: a value, or the error of the call that failed.
//
// Using the value of an error is a precondition violation: value() ends the
// program with std::abort(); operator* and operator-> do not check, as with
// std::optional.  error() is the default std::error_code (0) for a value.
template <class T> class result {
  public:
    // Implicit both ways, so that a function returns its value or its error.
    // cppcheck-suppress noExplicitConstructor
    result(const T &value) : value_(value) {}
    // cppcheck-suppress noExplicitConstructor
    result(T &&value) noexcept(std::is_nothrow_move_constructible_v<T>)
        : value_(std::move(value)) {}
    // An error; 0 is no error, so it becomes EIO rather than a result that is
    // neither.
    // cppcheck-suppress noExplicitConstructor
    result(std::error_code error) noexcept
        : error_(error ? error : std::make_error_code(std::errc::io_error)) {}

    bool has_value() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    std::error_code error() const noexcept { return error_; }

    T &value() &noexcept {
        checked();
        return *value_;
    }
    const T &value() const &noexcept {
        checked();
        return *value_;
    }
    T &&value() &&noexcept {
        checked();
        return std::move(*value_);
    }

    T &operator*() &noexcept { return *value_; }
    const T &operator*() const &noexcept { return *value_; }
    T &&operator*() &&noexcept { return std::move(*value_); }
    T *operator->() noexcept { return &*value_; }
    const T *operator->() const noexcept { return &*value_; }

    template <class U> T value_or(U &&fallback) const & {
        return has_value() ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U> T value_or(U &&fallback) && {
        return has_value() ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    void checked() const noexcept {
        if (!has_value())
            std::abort();
    }

    std::optional<T> value_;
    std::error_code error_;
};

namespace detail {

inline std::error_code failure(int err) noexcept {
    return {err, std::generic_category()};
}

inline bool is_control(unsigned char c) noexcept {
    return c < 0x20 || c == 0x7F;
}

} // namespace detail

// ---------------------------------------------------------------------------
// Dispatch.
//
// A row of a command table: subcmd_entry without its reserved member.
// Handlers have subcmd_handler's signature (captureless lambdas convert to
// it) and must not throw: an exception cannot cross the C dispatcher.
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

// A table from an array or a braced list of commands, at compile time:
//   static constexpr auto table = morv::commands({
//       {"help", morv::help, 0, "help"},
//       {"start", cmd_start, 1, "start SERVICE"},
//   });
template <std::size_t N> constexpr command_table<N> commands(const command (&list)[N]) noexcept {
    command_table<N> table{};
    for (std::size_t i = 0; i < N; ++i)
        table.rows[i] = {list[i].name, list[i].handler, nullptr, list[i].min_args, list[i].usage};
    return table;
}

// subcmd() over the table, with the table as ctx (what morv::help reads).
// Returns the handler's result, 0 for a row without handler, or -1.
template <std::size_t N>
int dispatch(const command_table<N> &table, int argc, char **argv) noexcept {
    // morv_lib_help only reads the table it is given.
    void *ctx = const_cast<subcmd_entry *>(table.data()); // NOLINT(*-const-cast)
    return subcmd(table.data(), argc, argv, ctx);
}

// ---------------------------------------------------------------------------
// Escaping.
//
// The least dstlen with which morv_escape_parameter writes the whole word
// and prints nothing: the escaped word's length plus two (the terminator and
// the byte the C function keeps beyond it).  The value must not be null.
inline std::size_t escaped_size(const char *value) noexcept {
    std::size_t length = 0;
    bool in_run = false; // inside a quoted run of bytes from 128 up
    for (auto p = reinterpret_cast<const unsigned char *>(value); !detail::is_control(*p); ++p) {
        const unsigned char c = *p;
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (c >= 0x80)
            length += in_run ? 1 : 3;
        else
            length += alnum ? 1 : 2;
        in_run = c >= 0x80;
    }
    return (length == 0 ? 2 : length) + 2; // the empty word is ''
}
inline std::size_t escaped_size(const std::string &value) noexcept {
    return escaped_size(value.c_str());
}

// The whole escaped word, never cut.  The value must not be null, and its
// word must fit the C function's int size (escaped_size() <= INT_MAX): the
// program is ended with std::abort() otherwise.  The string keeps the C
// bound as its capacity (3 bytes a value byte): shrink_to_fit() one that is
// long and kept.
inline std::string escape(const char *value) {
    // The C function's own bound, 3 bytes a byte, costs one strlen(), where
    // the exact size costs a pass as long as the escaping itself.
    const std::size_t length = std::strlen(value);
    const std::size_t size = length <= (static_cast<std::size_t>(INT_MAX) - 4) / 3
                                 ? 3 * length + 4
                                 : escaped_size(value);
    if (size > static_cast<std::size_t>(INT_MAX))
        std::abort();
    std::string word(size, '\0');
    morv_escape_parameter(value, &word[0], static_cast<int>(size));
    word.resize(std::strlen(word.c_str()));
    return word;
}
inline std::string escape(const std::string &value) {
    return escape(value.c_str());
}

namespace detail {

// A word of a command line: its text, and whether the escaper would carry
// all of it (no control byte before its end, NUL inside a std::string
// included).
struct word {
    const char *text;
    bool whole;
};

inline word as_word(const char *text) noexcept {
    if (text == nullptr)
        return {"", false};
    const char *p = text;
    while (!is_control(static_cast<unsigned char>(*p)))
        ++p;
    return {text, *p == '\0'};
}
inline word as_word(const std::string &text) noexcept {
    const bool cut = std::any_of(text.begin(), text.end(),
                                 [](char c) { return is_control(static_cast<unsigned char>(c)); });
    return {cut ? "" : text.c_str(), !cut};
}
inline word as_word(const word &w) noexcept {
    return w;
}

template <class W>
using is_word = std::disjunction<std::is_convertible<const W &, const char *>,
                                 std::is_same<std::remove_cv_t<W>, std::string>>;

template <class R, class = void> struct is_word_range : std::false_type {};
template <class R>
struct is_word_range<R, std::void_t<decltype(std::begin(std::declval<const R &>()) !=
                                             std::end(std::declval<const R &>()))>>
    : is_word<std::remove_cv_t<
          std::remove_reference_t<decltype(*std::begin(std::declval<const R &>()))>>> {};

// Every word escaped into one allocation, joined by single spaces.
template <class It> result<std::string> join_escaped(It first, It last) {
    std::size_t line_size = 0; // each word and the byte after it
    for (It it = first; it != last; ++it) {
        const word w = as_word(*it);
        if (!w.whole)
            return failure(EINVAL); // the escaper would drop part of it
        const std::size_t size = escaped_size(w.text);
        if (size > static_cast<std::size_t>(INT_MAX) || line_size > SIZE_MAX - size)
            return failure(E2BIG);
        line_size += size - 1;
    }
    if (line_size == 0)
        return std::string();
    // Each word's call clears and terminates its own bytes and one more,
    // which the next word or the string's own terminator then takes.
    std::string line(line_size + 1, '\0');
    std::size_t at = 0;
    for (It it = first; it != last; ++it) {
        const char *text = as_word(*it).text;
        const std::size_t size = escaped_size(text);
        morv_escape_parameter(text, &line[at], static_cast<int>(size));
        at += size - 2;
        line[at++] = ' ';
    }
    line.resize(line_size - 1);
    return line;
}

} // namespace detail

// The command a tool hands to system() or popen(): each word escaped, joined
// by single spaces; no words give the empty string.  Words are const char *
// or std::string, given one by one or as a range.  A null word or one
// holding a control byte (which the escaper would drop with the rest of the
// word) gives EINVAL rather than a different command; a word too long for
// the C function, E2BIG.
template <class... Words, std::enable_if_t<std::conjunction_v<detail::is_word<Words>...>, int> = 0>
result<std::string> command_line(const Words &...words) {
    if constexpr (sizeof...(Words) == 0) {
        return std::string();
    } else {
        const detail::word list[] = {detail::as_word(words)...};
        return detail::join_escaped(std::begin(list), std::end(list));
    }
}
template <class Range, std::enable_if_t<detail::is_word_range<Range>::value, int> = 0>
result<std::string> command_line(const Range &words) {
    return detail::join_escaped(std::begin(words), std::end(words));
}

// ---------------------------------------------------------------------------
// Processes.

namespace detail {
constexpr int first_pid_capacity = 8; // most names run once or twice
}

// The ids of every process whose executable file is called name, in /proc
// order.  When a scan fills its array, it scans again with a larger one, so
// the list is one whole scan.  Errors: the C call's (ENOENT when /proc is
// missing or empty, after its message), EINVAL for a null name.
inline result<std::vector<int>> find_pids(const char *name) {
    if (name == nullptr)
        return detail::failure(EINVAL);
    std::vector<int> pids;
    for (int max = detail::first_pid_capacity;; max *= 4) {
        pids.resize(static_cast<std::size_t>(max) + 1);
        int count = 0;
        if (morv_lib_find_pid_by_name(name, pids.data(), max, &count) != 0)
            return detail::failure(errno);
        if (count < max) {
            pids.resize(static_cast<std::size_t>(count));
            return pids;
        }
        if (max > INT_MAX / 4 - 1)
            return detail::failure(EOVERFLOW); // more processes than ids
    }
}
inline result<std::vector<int>> find_pids(const std::string &name) {
    return find_pids(name.c_str());
}

// ---------------------------------------------------------------------------
// Files.

// The start of a small file (a /proc or /sys value) with one read() of at
// most max_bytes, as fileRead: the text as read, trailing line feed kept,
// up to its first NUL.  Errors: the failing open(), read() or close();
// EINVAL for a null path or max_bytes above INT_MAX - 1.
inline result<std::string> read_value(const char *path, std::size_t max_bytes = 4095) {
    if (path == nullptr || max_bytes > static_cast<std::size_t>(INT_MAX) - 1)
        return detail::failure(EINVAL);
    std::string value(max_bytes + 1, '\0');
    if (fileRead(path, &value[0], static_cast<int>(max_bytes + 1)) != 0)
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

// A descriptor that is closed when its owner ends.  Move-only.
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
    int release() noexcept { return std::exchange(fd_, -1); }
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
// /dev/mtdN, or name as a path when no line matches; flags go to open()
// unchanged.  Errors: the failing call's, EINVAL for a null name.
inline result<unique_fd> open_partition(const char *name, int flags) noexcept {
    const int fd = mtd_open(name, flags);
    if (fd < 0)
        return detail::failure(errno);
    return unique_fd(fd);
}
inline result<unique_fd> open_partition(const std::string &name, int flags) noexcept {
    return open_partition(name.c_str(), flags);
}

// Whether /sys/class/block/mmcblk0 exists and is a directory: false when it
// does not exist or is no directory, an error when the look itself failed
// for another reason (EACCES, ELOOP, EIO, ...).  Sets errno.
inline result<bool> has_emmc() noexcept {
    errno = 0;
    if (is_emmc_blk() == 1)
        return true;
    const int err = errno;
    if (err == 0 || err == ENOENT || err == ENOTDIR)
        return false;
    return detail::failure(err);
}

} // namespace morv

#endif // MORV_UTILITY_HPP
