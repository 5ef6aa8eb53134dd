/* SPDX-License-Identifier: MIT */
/* A tool written in C: its table must dispatch exactly as in C++. */
#include "morv_lib_utility.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Runs subcmd() over a small C table and counts each failed check in one shared counter, which
   main turns into the exit status. The handler stores what it was given in the struct that main
   passes as ctx, so the checks see the call itself as well as the returned number. That struct is
   not reset between dispatches: a call count still at 1 later on shows that the handler did not
   run again. */
static int failures;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

struct seen {
    int calls;
    int argc;
    const char *first;
    const char *last;
};

/* Reading argv[argc - 1] needs argc of at least 1; subcmd() calls a handler only after matching
   argv[1], and counts that word. */
static int record(int argc, char **argv, void *ctx) {
    struct seen *s = ctx;
    s->calls++;
    s->argc = argc;
    s->first = argv[0];
    s->last = argv[argc - 1];
    return 42;
}

/* The row with a null name ends the table; without it the search would run past the array. */
static const subcmd_entry table[] = {
    {.name = "copy", .handler = record, .min_args = 2, .usage = "copy FROM TO"},
    {.name = "noop", .handler = NULL, .min_args = 0, .usage = "noop"},
    {.name = NULL},
};

int main(void) {
    char tool[] = "tool", copy[] = "copy", from[] = "a", to[] = "b", noop[] = "noop",
         other[] = "other";
    char *full[] = {tool, copy, from, to, NULL};
    char *short_of_one[] = {tool, copy, from, NULL};
    char *no_handler[] = {tool, noop, NULL};
    char *unknown[] = {tool, other, NULL};
    struct seen s = {0, 0, NULL, NULL};

    /* The row layout is ABI: one word per member, 20 bytes on 32-bit ARM. */
    CHECK(offsetof(subcmd_entry, name) == 0 * sizeof(void *));
    CHECK(offsetof(subcmd_entry, handler) == 1 * sizeof(void *));
    CHECK(offsetof(subcmd_entry, reserved) == 2 * sizeof(void *));
    CHECK(offsetof(subcmd_entry, min_args) == 3 * sizeof(void *));
    CHECK(offsetof(subcmd_entry, usage) == 4 * sizeof(void *));
    CHECK(sizeof(subcmd_entry) == 5 * sizeof(void *));
    if (sizeof(void *) == 4)
        CHECK(sizeof(subcmd_entry) == 20 && offsetof(subcmd_entry, usage) == 16);

    CHECK(subcmd(table, 4, full, &s) == 42);
    CHECK(s.calls == 1 && s.argc == 3 && strcmp(s.first, "copy") == 0 && strcmp(s.last, "b") == 0);
    /* Two words remain after the tool name, and 2 > 2 is false, so the usage line is printed
       instead of a call. */
    CHECK(subcmd(table, 3, short_of_one, &s) == -1);
    CHECK(s.calls == 1);
    /* Here 1 > 0 holds, and a matched row without a handler answers 0. */
    CHECK(subcmd(table, 2, no_handler, &s) == 0);
    CHECK(subcmd(table, 2, unknown, &s) == -1);
    CHECK(s.calls == 1);
    fflush(stdout);

    if (failures != 0)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
