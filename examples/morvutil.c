/* SPDX-License-Identifier: MIT */
/* morvutil: a small tool built on libmorv_lib_utility's sub-command table. */
#include "morv_lib_utility.h"
#include "morvutil_procs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The row of table named word, or NULL. */
static const subcmd_entry *row_named(const subcmd_entry *table, const char *word) {
    for (; table->name != NULL; ++table)
        if (strcmp(table->name, word) == 0)
            return table;
    return NULL;
}

/* The most words a row takes: those its usage names after its own. */
static int most_words(const char *usage) {
    int words = 0;
    const char *p;

    for (p = usage; *p != '\0'; ++p)
        if (*p == ' ' && p[1] != ' ' && p[1] != '\0')
            ++words;
    return words;
}

/* Misuse is 2, apart from 1, which a script takes for an answer ("none",
   "no"); the dispatcher's own usage for too few words stays the library's
   message and status. */
static int usage_error(const subcmd_entry *row, const char *why) {
    fprintf(stderr, "%s: %s\nUsage: %s\n", row->name, why, row->usage);
    return 2;
}

static int cmd_help(int argc, char **argv, void *ctx) {
    const int status = morv_lib_help(argc, argv, ctx);

    fputs(MORVUTIL_STATUSES, stdout);
    return status;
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

/* Says why path could not be had: 1 when there is no such file ("no"),
   else 2 ("could not look"). */
static int not_there(const char *path) {
    const int err = errno;

    perror(path);
    return err == ENOENT || err == ENOTDIR ? 1 : 2;
}

static int cmd_read(int argc, char **argv, void *ctx) {
    char value[4096];

    (void)argc;
    (void)ctx;
    if (fileRead(argv[1], value, (int)sizeof value) != 0)
        return not_there(argv[1]);
    fputs(value, stdout);
    return 0;
}

/* Whether path names the very file that st describes. */
static int same_file(const char *path, const struct stat *st) {
    struct stat other;

    return stat(path, &other) == 0 && other.st_dev == st->st_dev && other.st_ino == st->st_ino;
}

/* The path of what fd is: its /proc/self/fd link; without /proc, name
   made absolute, when it is the very file (with no /proc there is no
   /proc/mtd, so mtd_open opened name as a path).  Never a guess: 0, or -1
   with errno. */
static int opened_path(int fd, const char *name, char *path, size_t size) {
    char link[64];
    struct stat st;
    char *real;
    ssize_t n;
    int err;
    int told;

    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n = readlink(link, path, size - 1);
    if (n >= 0) {
        path[n] = '\0';
        return 0;
    }
    err = errno;
    if (fstat(fd, &st) != 0)
        return -1;
    real = realpath(name, NULL);
    told = real != NULL && strlen(real) < size && same_file(real, &st);
    if (told)
        strcpy(path, real);
    free(real);
    errno = err;
    return told ? 0 : -1;
}

/* Whether /proc/mtd lists a partition whose quoted name is exactly name:
   1; 0 when none does, or there is no listing (mtd_open then opens name as
   a path); -1 with errno when it cannot be read. */
static int lists_partition(const char *name) {
    const size_t n = strlen(name);
    char line[4096];
    FILE *listing = fopen("/proc/mtd", "re");
    int found = 0;
    int number;
    int err;

    if (listing == NULL)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    while (!found && fgets(line, sizeof line, listing) != NULL) {
        /* The name runs from the line's first quote to its last. */
        const char *quote = strchr(line, '"');

        found = sscanf(line, "mtd%d:", &number) == 1 && quote != NULL &&
                strncmp(quote + 1, name, n) == 0 && quote[n + 1] == '"' &&
                (quote[n + 2] == '\n' || quote[n + 2] == '\0');
    }
    err = errno;
    if (!found && ferror(listing)) {
        fclose(listing);
        errno = err;
        return -1;
    }
    fclose(listing);
    return found;
}

/* mtd_open takes the first line that contains name anywhere ("rootfs" in
   "rootfs_data", "a" in a size): a partition of exactly that name wins,
   asked for by its quoted name, which only its own line holds. */
static int open_partition(const char *name) {
    const int exact = lists_partition(name);
    char *quoted;
    int fd;

    if (exact <= 0)
        return exact < 0 ? -1 : mtd_open(name, O_RDONLY);
    quoted = malloc(strlen(name) + 3);
    if (quoted == NULL)
        return -1;
    sprintf(quoted, "\"%s\"", name);
    fd = mtd_open(quoted, O_RDONLY);
    free(quoted);
    return fd;
}

static int cmd_mtd(int argc, char **argv, void *ctx) {
    char opened[4096];
    int fd;
    int found;

    (void)argc;
    (void)ctx;
    fd = open_partition(argv[1]);
    if (fd < 0)
        return not_there(argv[1]);
    found = opened_path(fd, argv[1], opened, sizeof opened);
    if (found != 0)
        fprintf(stderr, "%s: opened, but which file it is cannot be told: /proc/self/fd: %s\n",
                argv[1], strerror(errno));
    close(fd);
    if (found != 0)
        return 2;
    printf("%s\n", opened);
    return 0;
}

static int cmd_emmc(int argc, char **argv, void *ctx) {
    struct stat classes;
    int present;

    (void)argc;
    (void)argv;
    (void)ctx;
    /* As the C++ layer's has_emmc: "no" only when there is no such entry
       and a sysfs is mounted at /sys (without one every board would look
       like one without an eMMC); any other failed look is 2, "could not
       look". */
    errno = 0;
    present = is_emmc_blk();
    if (!present && errno != 0 && errno != ENOENT && errno != ENOTDIR) {
        perror("emmc: /sys/class/block/mmcblk0");
        return 2;
    }
    if (!present && (stat("/sys/class", &classes) != 0 || !S_ISDIR(classes.st_mode))) {
        fprintf(stderr, "emmc: /sys/class: no sysfs mounted at /sys\n");
        return 2;
    }
    printf("%s\n", present ? "yes" : "no");
    return present ? 0 : 1;
}

static const subcmd_entry commands[] = {
    {.name = "help", .handler = cmd_help, .min_args = 0, .usage = "help"},
    {.name = "pidof", .handler = morvutil_pidof, .min_args = 1, .usage = MORVUTIL_PIDOF_USAGE},
    {.name = "escape", .handler = cmd_escape, .min_args = 1, .usage = "escape VALUE"},
    {.name = "read", .handler = cmd_read, .min_args = 1, .usage = "read PATH"},
    {.name = "mtd", .handler = cmd_mtd, .min_args = 1, .usage = "mtd NAME"},
    {.name = "emmc", .handler = cmd_emmc, .min_args = 0, .usage = "emmc"},
    {.name = "stop", .handler = morvutil_stop, .min_args = 1, .usage = MORVUTIL_STOP_USAGE},
    {.name = NULL},
};

int main(int argc, char **argv) {
    char help[] = "help";
    const subcmd_entry *row;
    int status;

    if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))
        argv[1] = help;
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("morvutil %s\n", MORV_LIB_UTILITY_VERSION);
        return fflush(stdout) == 0 ? 0 : 2;
    }
    row = argc > 1 ? row_named(commands, argv[1]) : NULL;
    if (row == NULL) {
        /* Misuse, as too few words: the library's listing goes where a
           script's $(...) does not take it for an answer. */
        fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        subcmd(commands, argc, argv, (void *)commands);
        return 2;
    }
    /* The dispatcher would print the usage on standard output and return
       1, which a script takes for "no". */
    if (argc - 2 < row->min_args)
        return usage_error(row, "too few words");
    /* The dispatcher only counts the least words; more would be dropped
       unseen, as an unquoted value's second word.  Rows with options count
       their own words ("--", an option twice). */
    if (strstr(row->usage, "[-") == NULL && argc - 2 > most_words(row->usage))
        return usage_error(row, most_words(row->usage) == 0
                                    ? "too many words"
                                    : "too many words (quote a value that holds spaces)");
    /* morv_lib_help reads the table from ctx. */
    status = subcmd(commands, argc, argv, (void *)commands);
    /* An answer that did not reach standard output is none. */
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("morvutil: standard output");
        return 2;
    }
    return status < 0 ? 2 : status;
}
