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

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// UTF-8 of the Unicode blanks U+1680, U+2000-U+2006, U+2008-U+200A, U+205F
// and U+3000: shells that read multibyte text (yash) split words on them
// unless they are quoted.  Returns the sequence's length, or 0.
int unicode_blank_length(const unsigned char *p) {
    switch (p[0]) {
    case 0xE1:
        return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
        if (p[1] == 0x80)
            return (p[2] >= 0x80 && p[2] <= 0x86) || (p[2] >= 0x88 && p[2] <= 0x8A) ? 3 : 0;
        return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3:
        return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

} // namespace

MORV_EXPORT void morv_escape_parameter(const char *src, char *dst, int dstlen) noexcept {
    if (src == nullptr || dst == nullptr || dstlen <= 0) {
        (void)std::printf("[%s]%d: parameter err.\n", function_name, line_parameter);
        return;
    }
    std::memset(dst, 0, static_cast<std::size_t>(dstlen));

    // Every store stays below dstlen - 1, so the last byte keeps its zero.
    const auto room = [dstlen](int i, int bytes) { return i + bytes < dstlen; };

    // A value with no word in it would vanish from the command line; the
    // shell's empty word '' keeps its place.
    if (src[0] == '\0' || is_control(static_cast<unsigned char>(src[0]))) {
        if (!room(2, 1)) {
            report_no_room(line_end);
            return;
        }
        dst[0] = '\'';
        dst[1] = '\'';
        return;
    }

    int i = 0;
    for (const char *p = src;; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\0') {
            if (!room(i, 1))
                report_no_room(line_end);
            return;
        }
        if (is_control(c)) {
            // The value ends here; what follows is dropped without a word.
            if (!room(i, 1))
                report_no_room(line_control);
            return;
        }
        if (const int blank = unicode_blank_length(reinterpret_cast<const unsigned char *>(p))) {
            // One backslash quotes the whole character; never split from it.
            if (!room(i, 1 + blank)) {
                report_no_room(line_pair);
                return;
            }
            dst[i++] = '\\';
            for (int k = 0; k < blank; ++k)
                dst[i++] = p[k];
            p += blank - 1;
        } else if (c >= 0x80) {
            if (!room(i, 1)) {
                report_no_room(line_high);
                return;
            }
            dst[i++] = static_cast<char>(c);
        } else if (class_table[c] == copy) {
            if (!room(i, 1)) {
                report_no_room(line_copy);
                return;
            }
            dst[i++] = static_cast<char>(c);
        } else {
            if (!room(i, 2)) {
                report_no_room(line_pair);
                return;
            }
            dst[i++] = '\\';
            dst[i++] = static_cast<char>(c);
        }
    }
}
