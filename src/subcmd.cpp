// SPDX-License-Identifier: MIT
// Sub-command dispatch for tools of the form: tool SUBCOMMAND [WORDS...].
#include "morv_lib_utility.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "export.h"

// Tools compile their tables against the header and the library steps through
// them row by row, so the row layout is ABI: one word per member, in order.
constexpr std::size_t word_size = sizeof(void *);
static_assert(sizeof(int) <= word_size);
static_assert(offsetof(subcmd_entry, name) == 0 * word_size);
static_assert(offsetof(subcmd_entry, handler) == 1 * word_size);
static_assert(offsetof(subcmd_entry, reserved) == 2 * word_size);
static_assert(offsetof(subcmd_entry, min_args) == 3 * word_size);
static_assert(offsetof(subcmd_entry, usage) == 4 * word_size);
static_assert(sizeof(subcmd_entry) == 5 * word_size); // 20 bytes on the 32-bit target

namespace {

constexpr std::size_t column_width = 25;
constexpr std::size_t columns = 4;
constexpr std::size_t line_text = column_width * columns; // 100 characters, then "\n" and 0

struct listing_line {
    char bytes[line_text + 2];
};

void blank(listing_line &line) {
    std::memset(line.bytes, ' ', line_text);
    line.bytes[line_text] = '\n';
    line.bytes[line_text + 1] = '\0';
}

void print_listing(const subcmd_entry *table) {
    (void)std::fputs("valid subcommands:\n", stdout);
    if (table == nullptr)
        return;

    listing_line line{};
    blank(line);
    std::size_t column = 0;
    for (const subcmd_entry *row = table; row->name != nullptr; ++row) {
        // Names of 25 bytes or more fill their column with no gap after them.
        std::size_t n = std::strlen(row->name);
        if (n > column_width)
            n = column_width;
        std::memcpy(line.bytes + column * column_width, row->name, n);
        if (column == columns - 1) {
            (void)std::fputs(line.bytes, stdout);
            blank(line);
        }
        column = (column + 1) % columns;
    }
    if (column != 0)
        (void)std::fputs(line.bytes, stdout);
}

const subcmd_entry *find_row(const subcmd_entry *table, const char *word) {
    if (table == nullptr)
        return nullptr;
    for (const subcmd_entry *row = table; row->name != nullptr; ++row)
        if (std::strcmp(row->name, word) == 0)
            return row;
    return nullptr;
}

} // namespace

MORV_EXPORT int subcmd(const subcmd_entry *table, int argc, char **argv, void *ctx) noexcept {
    if (argc < 1 || (argc > 1 && argv == nullptr)) {
        (void)std::fputs("SUBCMD - Don't know what to do?\n", stdout);
        return -1;
    }
    if (argc > 1) {
        if (const subcmd_entry *row = find_row(table, argv[1])) {
            if (argc - 1 > row->min_args)
                return row->handler != nullptr ? row->handler(argc - 1, argv + 1, ctx) : 0;
            if (row->usage != nullptr)
                (void)std::printf("Usage: %s\n", row->usage);
            return -1;
        }
    }
    print_listing(table);
    return -1;
}

MORV_EXPORT int morv_lib_help(int argc, char **argv, void *ctx) noexcept {
    (void)argc;
    (void)argv;
    (void)std::fputs("Usage:\n", stdout);
    for (auto *row = static_cast<const subcmd_entry *>(ctx); row != nullptr && row->name != nullptr;
         ++row)
        (void)std::printf(" %s: %s\n", row->name, row->usage != nullptr ? row->usage : "");
    return 0;
}
