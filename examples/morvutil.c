/* SPDX-License-Identifier: MIT */
/* morvutil: a small tool built on libmorv_lib_utility's sub-command table. */
#include "morv_lib_utility.h"
#include "morvutil_stop.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define PID_CAPACITY 1024

static int cmd_pidof(int argc, char **argv, void *ctx) {
    static int pids[PID_CAPACITY + 1];
    int count = 0;
    int i;

    (void)argc;
    (void)ctx;
    /* As pidof(8): 1 for "not running"; 2 for "could not look", which a
       script must not take for the former. */
    if (morv_lib_find_pid_by_name(argv[1], pids, PID_CAPACITY, &count) != 0) {
        perror("pidof: /proc");
        return 2;
    }
    if (count == 0)
        return 1;
    for (i = 0; i < count; ++i)
        printf(i == 0 ? "%d" : " %d", pids[i]);
    printf("\n");
    return 0;
}

static int cmd_escape(int argc, char **argv, void *ctx) {
    /* Room for every byte alone between quotes: always the whole word. */
    size_t size = 3 * strlen(argv[1]) + 2;
    const unsigned char *p;
    char *escaped;

    (void)argc;
    (void)ctx;
    /* The escaper ends a value at its first control byte: a cut word is
       another word, and a script would act on that one. */
    for (p = (const unsigned char *)argv[1]; *p != '\0'; ++p) {
        if (*p < 0x20 || *p == 0x7f) {
            fprintf(stderr, "escape: the value holds a control character\n");
            return 2;
        }
    }
    if (size < 4)
        size = 4;
    if (size > INT_MAX || (escaped = malloc(size)) == NULL) {
        fprintf(stderr, "escape: value too long\n");
        return 2;
    }
    morv_escape_parameter(argv[1], escaped, (int)size);
    printf("%s\n", escaped);
    free(escaped);
    return 0;
}

static int cmd_read(int argc, char **argv, void *ctx) {
    char value[4096];

    (void)argc;
    (void)ctx;
    if (fileRead(argv[1], value, (int)sizeof value) != 0) {
        perror(argv[1]);
        return 1;
    }
    fputs(value, stdout);
    return 0;
}

static int cmd_mtd(int argc, char **argv, void *ctx) {
    char link[64];
    char opened[4096];
    ssize_t n;
    int fd;

    (void)argc;
    (void)ctx;
    fd = mtd_open(argv[1], O_RDONLY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n = readlink(link, opened, sizeof opened - 1);
    close(fd);
    if (n < 0) {
        perror(link);
        return 1;
    }
    opened[n] = '\0';
    printf("%s\n", opened);
    return 0;
}

static int cmd_emmc(int argc, char **argv, void *ctx) {
    int present = is_emmc_blk();
    struct stat classes;

    (void)argc;
    (void)argv;
    (void)ctx;
    /* Without a sysfs at /sys every board would look like one without an
       eMMC: "could not look", as pidof says it. */
    if (!present && (stat("/sys/class", &classes) != 0 || !S_ISDIR(classes.st_mode))) {
        fprintf(stderr, "emmc: /sys/class: no sysfs mounted at /sys\n");
        return 2;
    }
    printf("%s\n", present ? "yes" : "no");
    return present ? 0 : 1;
}

static const subcmd_entry commands[] = {
    {.name = "help", .handler = morv_lib_help, .min_args = 0, .usage = "help"},
    {.name = "pidof", .handler = cmd_pidof, .min_args = 1, .usage = "pidof NAME"},
    {.name = "escape", .handler = cmd_escape, .min_args = 1, .usage = "escape VALUE"},
    {.name = "read", .handler = cmd_read, .min_args = 1, .usage = "read PATH"},
    {.name = "mtd", .handler = cmd_mtd, .min_args = 1, .usage = "mtd NAME"},
    {.name = "emmc", .handler = cmd_emmc, .min_args = 0, .usage = "emmc"},
    {.name = "stop", .handler = morvutil_stop, .min_args = 1, .usage = MORVUTIL_STOP_USAGE},
    {.name = NULL},
};

int main(int argc, char **argv) {
    /* morv_lib_help reads the table from ctx; a handler's status stands,
       the dispatcher's own -1 (listing, usage) is 1. */
    int status = subcmd(commands, argc, argv, (void *)commands);

    return status < 0 ? 1 : status;
}
