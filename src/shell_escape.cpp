// SPDX-License-Identifier: MIT
// Escaping one value so that a POSIX shell reads it back as one literal word.
#include "morv_lib_utility.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "export.h"

namespace {

enum char_class : unsigned char { escape = 0, copy = 1, stop = 0xFF };

constexpr std::array<unsigned char, 128> make_class_table() {
    std::array<unsigned char, 128> table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (c < 0x20 || c == 0x7F)
            table[c] = stop;
        else
            table[c] = alnum ? copy : escape;
    }
    return table;
}

constexpr auto class_table = make_class_table();

constexpr auto count_class(unsigned char cls) {
    return std::count(class_table.begin(), class_table.end(), cls);
}
static_assert(count_class(copy) == 62);
static_assert(count_class(escape) == 33);
static_assert(count_class(stop) == 33);

// Callers' logs and scripts match on these numbers: they never follow the
// layout of this file.
enum message_line : int {
    line_parameter = 438,
    line_control = 454,
    line_pair = 467,
    line_copy = 478,
    line_high = 489,
    line_end = 501,
};

constexpr const char *function_name = "morv_escape_parameter";

// Out of line, so that the fortified and plain printf calls do not change the
// escaper's own code.
[[gnu::cold, gnu::noinline]] void report_no_room(message_line line) {
    (void)std::printf("[%s]%d: escape buffer is not enough.\n", function_name, line);
}

// What the loop does with each byte value: the table above for ASCII; bytes
// from 128 up go inside single quotes, a run at a time.  The ASCII actions
// are the sizes of what they write, so the loop adds them.
enum byte_action : unsigned char { act_copy = 1, act_escape = 2, act_high, act_end, act_control };

constexpr std::array<byte_action, 256> make_action_table() {
    std::array<byte_action, 256> actions{};
    for (std::size_t c = 0; c < actions.size(); ++c) {
        if (c == 0)
            actions[c] = act_end;
        else if (c >= 0x80)
            actions[c] = act_high;
        else if (class_table[c] == stop)
            actions[c] = act_control;
        else
            actions[c] = class_table[c] == copy ? act_copy : act_escape;
    }
    return actions;
}

constexpr auto action_table = make_action_table();
static_assert(std::count(action_table.begin(), action_table.end(), act_copy) == 62);
static_assert(std::count(action_table.begin(), action_table.end(), act_escape) == 33);
static_assert(std::count(action_table.begin(), action_table.end(), act_high) == 128);
static_assert(std::count(action_table.begin(), action_table.end(), act_control) == 32);

// A byte from 128 up is written with the quote that closes its run, so the
// result is a whole word after every byte; a byte at run_end continues the
// run: it goes over that quote and writes it again after itself.  3 bytes
// to open a run, 1 more for each further byte.
// Branches rather than one arithmetic form: text switches between opening
// and continuing runs far less often than between ASCII and not, and the
// arithmetic costs every byte.  Storing through run_end, not i, keeps the
// compiler from holding out + i - 1 in a register across the ASCII path.
inline std::size_t put_high(char *__restrict out, std::size_t i, unsigned char c,
                            std::size_t run_end) {
    if (i == run_end) {
        out[run_end - 1] = static_cast<char>(c);
        out[run_end] = '\'';
        return run_end + 1;
    }
    out[i] = '\'';
    out[i + 1] = static_cast<char>(c);
    out[i + 2] = '\'';
    return i + 3;
}

constexpr std::size_t block = 16;

// The most n bytes can write, from the costs of put_high() and the ASCII
// actions: at each byte, the dearer of ending it with a run (opening one
// costs 3, continuing one 1) or with an ASCII unit (at most 2).
constexpr std::size_t costliest(std::size_t n) {
    std::size_t in_run = 0;  // the dearest n bytes whose last one is in a run
    std::size_t outside = 0; // the dearest whose last one is ASCII
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t run = std::max(outside + 3, in_run + 1);
        outside = std::max(outside, in_run) + act_escape;
        in_run = run;
    }
    return std::max(in_run, outside);
}

// What the unchecked block needs below the last byte: a byte from 128 up
// alone in its run then punctuation, eight times.  Whatever the block or its
// unroll, the check follows: a block may never write its way past it.
constexpr std::size_t block_room = costliest(block);
static_assert(block_room == (3 + act_escape) * (block / 2) + (block % 2) * 3,
              "the dearest block is a byte from 128 up and punctuation, in turn");

// Unrolled whole, the block has no loop whose speed depends on where it
// falls in the fetch blocks of big out-of-order cores (40 % on x86-64).  The
// 32-bit ARM boards' library stays small instead: a 16-fold block there is
// 2.7 KiB of the library's 9.
#if defined(__arm__)
constexpr int block_unroll = 4;
#else
constexpr int block_unroll = block;
#endif

// The whole escaper lives here rather than in the exported function: a
// function of its own, called only directly, gets no endbr64 from
// -fcf-protection and no canary (it has no array), so hardened and plain
// builds run the same bytes at the same cache-line offset.
// The value and the buffer never overlap; saying so lets the loops keep
// bytes in registers.
[[gnu::noinline, gnu::aligned(64)]] void
escape_value(const unsigned char *__restrict p, char *__restrict out, std::size_t size) noexcept {
    std::memset(out, 0, size);

    // Every store stays below index size - 1, so the last byte keeps its zero:
    // a unit of n bytes at index i fits when i + n < size.
    const std::size_t limit = size - 1;

    // A value with no word in it would vanish from the command line; the
    // shell's empty word '' keeps its place, and needs room for its
    // terminator at index 2 like any 2-byte result.
    const byte_action first = action_table[*p];
    if (first == act_end || first == act_control) {
        if (2 >= limit) {
            report_no_room(line_end);
            return;
        }
        out[0] = '\'';
        out[1] = '\'';
        return;
    }

    // In the double-byte charsets a backslash after a byte from 128 up is
    // that character's second half, and a multibyte shell would leave what
    // follows unescaped; the quote is a trailing byte in no charset glibc
    // ships, and quoting also hides every charset's own blanks.
    std::size_t i = 0;
    // Where the last run of bytes from 128 up ends: a byte from 128 up at
    // that very place continues it.
    std::size_t run_end = SIZE_MAX;
    for (;;) {
        // While a whole block fits at the worst cost, no room checks.  The
        // block is unrolled: no tight loop whose speed depends on where it
        // lands in the fetch blocks.  An ASCII byte always gets a backslash,
        // which the byte overwrites when it needs none.
        while (limit - i >= block_room) {
            std::size_t k = 0;
#pragma GCC unroll block_unroll
            for (; k < block; ++k) {
                const unsigned char c = p[k];
                const std::size_t n = action_table[c];
                if (n <= act_escape) [[likely]] {
                    out[i] = '\\';
                    i += n;
                    out[i - 1] = static_cast<char>(c);
                } else if (n == act_high) {
                    i = put_high(out, i, c, run_end);
                    run_end = i;
                } else {
                    break;
                }
            }
            p += k;
            if (k != block)
                break;
        }

        // Near the end of the buffer: one checked unit at a time, until
        // the value ends.
        // Tests in a row rather than a switch: a jump table would carry
        // -fcf-protection's notrack prefix and move the code after it.
        const unsigned char c = *p;
        const byte_action a = action_table[c];
        if (a == act_copy) {
            if (i >= limit) {
                report_no_room(line_copy);
                return;
            }
            out[i++] = static_cast<char>(c);
        } else if (a == act_escape) {
            if (i + 1 >= limit) {
                report_no_room(line_pair);
                return;
            }
            out[i++] = '\\';
            out[i++] = static_cast<char>(c);
        } else if (a == act_high) {
            // A cut run still ends with its quote: opening needs room for
            // all three bytes, a further byte for itself.
            if (i + (i == run_end ? 0 : 2) >= limit) {
                report_no_room(line_high);
                return;
            }
            i = put_high(out, i, c, run_end);
            run_end = i;
        } else {
            // The value ends here; what follows a control byte is dropped
            // without a word.
            if (i >= limit)
                report_no_room(a == act_end ? line_end : line_control);
            return;
        }
        ++p;
    }
}

} // namespace

MORV_EXPORT void morv_escape_parameter(const char *src, char *dst, int dstlen) noexcept {
    if (src == nullptr || dst == nullptr || dstlen <= 0) {
        (void)std::printf("[%s]%d: parameter err.\n", function_name, line_parameter);
        return;
    }
    escape_value(reinterpret_cast<const unsigned char *>(src), dst,
                 static_cast<std::size_t>(dstlen));
}
