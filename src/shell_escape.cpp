// SPDX-License-Identifier: MIT
// Escaping one value so that a POSIX shell reads it back as one literal word.
#include "morv_lib_utility.h"

#include <algorithm>
#include <array>
#include <cstddef>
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

void report_no_room(message_line line) {
    (void)std::printf("[%s]%d: escape buffer is not enough.\n", function_name, line);
}

// What the loop does with each byte value: the table above for ASCII; bytes
// from 128 up go inside single quotes, a run at a time.
// act_copy and act_escape must stay 0 and 1: the loop adds them.
enum byte_action : unsigned char { act_copy = 0, act_escape = 1, act_high, act_end, act_control };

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

} // namespace

MORV_EXPORT void morv_escape_parameter(const char *src, char *dst, int dstlen) noexcept {
    if (src == nullptr || dst == nullptr || dstlen <= 0) {
        (void)std::printf("[%s]%d: parameter err.\n", function_name, line_parameter);
        return;
    }
    // The value and the buffer never overlap; saying so lets the copy loops
    // keep bytes in registers.  All access to either goes through these.
    const auto *__restrict p = reinterpret_cast<const unsigned char *>(src);
    char *__restrict out = dst;
    const auto size = static_cast<std::size_t>(dstlen);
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
    constexpr std::size_t block = 16;
    std::size_t i = 0;
    for (;;) {
        // Letters, digits and punctuation make up almost every value.  While a
        // whole block of them fits even as pairs, they need no room checks.  A
        // backslash is written always and overwritten by the byte when none
        // is needed, and runs of letters and digits skip it.
        while (limit - i >= 2 * block) {
            const unsigned char *const block_end = p + block;
            for (byte_action a; p != block_end && (a = action_table[*p]) <= act_escape; ++p) {
                out[i] = '\\';
                i += a;
                out[i++] = static_cast<char>(*p);
                while (p + 1 != block_end && action_table[p[1]] == act_copy)
                    out[i++] = static_cast<char>(*++p);
            }
            if (p != block_end)
                break;
        }
        switch (action_table[*p]) {
        case act_copy:
        case act_escape:
            // Near the end of the buffer: the same, one checked unit at a time.
            for (byte_action a; (a = action_table[*p]) <= act_escape; ++p) {
                const std::size_t pair = a; // 1 with a backslash, else 0
                if (i + pair >= limit) {
                    report_no_room(pair != 0 ? line_pair : line_copy);
                    return;
                }
                out[i] = '\\';
                i += pair;
                out[i++] = static_cast<char>(*p);
            }
            break;
        case act_high:
            // In the double-byte charsets a backslash after a byte from 128 up
            // is that character's second half, and a multibyte shell would
            // leave what follows unescaped; the quote is a trailing byte in no
            // charset glibc ships, and quoting also hides every charset's own
            // blanks.
            // Opening takes the quote, the byte and room for the closing quote.
            if (i + 2 >= limit) {
                report_no_room(line_high);
                return;
            }
            out[i++] = '\'';
            out[i++] = static_cast<char>(*p++);
            for (; *p >= 0x80; ++p) {
                // Each further byte keeps the closing quote's place free, so a
                // cut run still ends as a whole word.
                if (i + 1 >= limit) {
                    out[i] = '\'';
                    report_no_room(line_high);
                    return;
                }
                out[i++] = static_cast<char>(*p);
            }
            out[i++] = '\'';
            break;
        case act_control:
            // The value ends here; what follows is dropped without a word.
            if (i >= limit)
                report_no_room(line_control);
            return;
        case act_end:
            if (i >= limit)
                report_no_room(line_end);
            return;
        }
    }
}
