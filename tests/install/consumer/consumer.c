/* SPDX-License-Identifier: MIT */
#include <morv_lib_utility.h>

#include <string.h>

static int answer(int argc, char **argv, void *ctx) {
    (void)argc;
    (void)argv;
    (void)ctx;
    return 42;
}

int main(void) {
    static const subcmd_entry table[] = {
        {.name = "ask", .handler = answer, .min_args = 0, .usage = "ask"},
        {.name = NULL},
    };
    char tool[] = "consumer", ask[] = "ask";
    char *argv[] = {tool, ask, NULL};
    char escaped[16];

    morv_escape_parameter("a b", escaped, (int)sizeof escaped);
    return subcmd(table, 2, argv, NULL) == 42 && strcmp(escaped, "a\\ b") == 0 ? 0 : 1;
}
