/* SPDX-License-Identifier: MIT */
/*
 * libmorv_lib_utility: small utilities for the command-line tools and
 * daemons of the device.
 *
 * Conventions for every function below:
 *  - Results are plain ints: 0 on success and -1 on failure, except where a
 *    function says otherwise.  errno is whatever the failing system call
 *    left, except where a function says otherwise.
 *  - Strings are zero-terminated and only read; the library keeps no pointer
 *    to caller data after a call returns.
 *  - Output buffers belong to the caller and come with their size.
 *  - Messages go to standard output.
 *  - No state, no locks, no heap allocation: every function may be called
 *    from several threads at once, as long as each thread passes its own
 *    output buffers.  Messages of concurrent calls may interleave.
 */
#ifndef MORV_LIB_UTILITY_H
#define MORV_LIB_UTILITY_H

#include <stddef.h> /* NULL, which ends a sub-command table */

/*
 * The version of this header: the release it comes from or, between
 * releases, the next release with a pre-release marker ("1.5.0~dev", which
 * comes before "1.5.0").  The numbers are for #if; the string is the one
 * the packages carry.  They tell what a program was compiled against; the
 * library it loads may be any later release of the same soname.
 */
#define MORV_LIB_UTILITY_VERSION_MAJOR 1
#define MORV_LIB_UTILITY_VERSION_MINOR 6
#define MORV_LIB_UTILITY_VERSION_PATCH 0
#define MORV_LIB_UTILITY_VERSION "1.6.0~dev"

#if defined(__cplusplus) && __cplusplus >= 201103L
#define MORV_NOEXCEPT noexcept /* none of these functions throws */
#else
#define MORV_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sub-command handler: receives the argument vector shifted by one, so that
 * argv[0] is the sub-command word, and the ctx given to subcmd().
 */
typedef int (*subcmd_handler)(int argc, char **argv, void *ctx);

/*
 * One row of a sub-command table.  A table is an array of rows ended by a
 * row whose name is NULL.  The member order and sizes are part of the ABI.
 */
typedef struct subcmd_entry {
    const char *name;       /* sub-command word; NULL ends the table */
    subcmd_handler handler; /* may be NULL: the row then does nothing */
    void *reserved;         /* the table author's; never touched */
    int min_args;           /* least number of words after the name */
    const char *usage;      /* one-line usage text; may be NULL */
} subcmd_entry;

/*
 * Dispatch on argv[1].  The first row whose name equals argv[1] exactly is
 * chosen; when at least min_args words follow it, its handler is called as
 * handler(argc - 1, argv + 1, ctx).
 *
 * Returns the handler's result, 0 for a chosen row without handler, or -1.
 * Prints "Usage: <usage>" when too few words follow, the four-column list
 * of sub-commands ("valid subcommands:") when argc is 1 or argv[1] names
 * no row, and "SUBCMD - Don't know what to do?" when argc is below 1, or
 * above 1 with a NULL argv (with argc 1, argv is not read).  A NULL table
 * is an empty one.
 */
int subcmd(const subcmd_entry *table, int argc, char **argv, void *ctx) MORV_NOEXCEPT;

/*
 * Ready-made handler that prints "Usage:" and one " name: usage" line per
 * row of the table passed as ctx (argc and argv are ignored).  Put it in a
 * table and pass the same table as ctx to subcmd().  Returns 0.
 */
int morv_lib_help(int argc, char **argv, void *ctx) MORV_NOEXCEPT;

/*
 * Find the running processes whose executable file is called name (the base
 * name of /proc/PID/exe, also once the file was deleted).
 *
 * pids needs room for max + 1 ints: at most max ids, in /proc order, then a
 * 0.  *count receives the number of ids stored.
 * Returns 0 when /proc was scanned (also when nothing matched), -1 when an
 * argument is NULL or max is negative (nothing is written) or /proc cannot
 * be opened (prints "cannot open /proc" without a line feed; errno is that
 * of the open, even when the message cannot be written).  A /proc that
 * lists no process at all is not mounted (a live one always lists the
 * caller): the same message, -1, errno ENOENT, whatever max is.  Also -1, with
 * errno from the failing call, when reading /proc fails part-way or an exe
 * link cannot be read for another reason than that the process has none,
 * has ended or is not the caller's to inspect: the ids found until then
 * stay in pids, ended by a 0, and in *count.
 */
int morv_lib_find_pid_by_name(const char *name, int *pids, int max, int *count) MORV_NOEXCEPT;

/*
 * Read the start of a small file (a /proc or /sys value) with a single
 * read() of at most len - 1 bytes.  All len bytes of buf are cleared first
 * and buf always ends up holding a terminated string; a trailing line feed
 * is kept.
 *
 * Returns -1 when path, buf or len < 1 is invalid (nothing is written), or
 * with errno from open() or read() when the file cannot be opened or the
 * read fails (buf then holds the empty string); a read interrupted before
 * its first byte (EINTR) is made again.  Otherwise the result of close(),
 * normally 0; an empty file gives 0 and the empty string.  Prints nothing.
 */
int fileRead(const char *path, char *buf, int len) MORV_NOEXCEPT;

/*
 * Open the flash partition whose line in /proc/mtd contains name (first
 * line wins; an empty name matches none) as /dev/mtdN, with flags passed to
 * open() unchanged.  When no line matches, or there is no /proc/mtd (its
 * open fails with ENOENT or ENOTDIR), name itself is opened as a path.
 *
 * Returns the new descriptor, which the caller closes, or -1 with errno
 * from the failing call: the final open(), or the open or a read of
 * /proc/mtd when the listing exists but cannot be opened or read (nothing
 * is opened then); errno is EINVAL for a NULL name, and for O_CREAT or
 * O_TMPFILE in flags, which need a mode this call cannot pass (nothing is
 * opened, created or read then).  Prints nothing.
 */
int mtd_open(const char *name, int flags) MORV_NOEXCEPT;

/*
 * Returns 1 when /sys/class/block/mmcblk0 exists and is a directory (links
 * followed), 0 otherwise.  When 0 comes from a failing stat(), errno is its
 * error (ENOENT: there is no such device); a caller that must tell "no
 * eMMC" from "could not look" clears errno first.  Prints nothing.
 */
int is_emmc_blk(void) MORV_NOEXCEPT;

/*
 * Escape src so that a POSIX shell reads dst as one literal word: letters
 * and digits are copied, other printable ASCII characters get a backslash,
 * each run of bytes from 128 up is copied between single quotes (caf'\xc3\xa9'),
 * and the value ends at the first control character.  An empty value
 * becomes '' (the shell's empty word).
 *
 * Proven with dash, bash, busybox sh, mksh, zsh, yash, posh and ksh93 in
 * the C, UTF-8, GBK, GB18030, BIG5, BIG5-HKSCS, EUC-JP, EUC-KR and EUC-TW
 * locales: no byte of any of these charsets can join a backslash or a quote
 * to a character.  Not for Shift_JIS or JOHAB locales, where 0x5C is not a
 * backslash; no backslash escaping can serve them.
 *
 * src and dst must not overlap.  All dstlen bytes of dst are cleared first
 * and the last one always stays 0.  A dst of 3 * strlen(src) + 2 bytes, and
 * at least 4, always holds the whole result.
 * The value ends at its first control character, silently: what follows is
 * dropped, so a value holding one becomes another word (a caller that must
 * not run another command checks for them first).
 *
 * dst needs one byte beyond the word's terminator: with dstlen equal to the
 * escaped length + 1 the whole word is written and the message below is
 * still printed; the escaped length + 2 is the least that is silent.
 * Prints "[morv_escape_parameter]N: parameter err." for a NULL pointer or
 * dstlen < 1 (dst is not touched), and "[morv_escape_parameter]N: escape
 * buffer is not enough." when dst is too small; dst then holds what
 * fitted: backslash pairs are never split and a cut quoted run gets its
 * closing quote, so it is one whole word, except when nothing fitted
 * (dstlen 1, or 1 to 3 for the empty value, whose word '' needs 4): dst
 * then holds the empty string, which a shell reads as no word at all.
 */
void morv_escape_parameter(const char *src, char *dst, int dstlen) MORV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* MORV_LIB_UTILITY_H */
