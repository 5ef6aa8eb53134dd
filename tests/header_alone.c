/* SPDX-License-Identifier: MIT */
/* Compiled as C99 with nothing before the header and nothing after it: the
   header must give a table all it needs, NULL for its end included. */
#include "morv_lib_utility.h"

/* The version numbers are for #if (an unknown name there is 0). */
#if MORV_LIB_UTILITY_VERSION_MAJOR < 1
#error "MORV_LIB_UTILITY_VERSION_MAJOR is no number for #if"
#endif

static int handler(int argc, char **argv, void *ctx) {
    (void)argc;
    (void)argv;
    (void)ctx;
    return 3;
}

static const subcmd_entry table[] = {
    {.name = "run", .handler = handler, .min_args = 0, .usage = "run"},
    {.name = NULL},
};

int main(void) {
    static char tool[] = "tool", run[] = "run";
    char *argv[] = {tool, run, NULL};
    return subcmd(table, 2, argv, NULL) == 3 ? 0 : 1;
}
