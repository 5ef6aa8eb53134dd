// SPDX-License-Identifier: MIT
// morvutil again, written with the C++ layer: the same commands, output and
// exit statuses as morvutil.c, whose stop it shares.
#include <morv/utility.hpp>

#include "morvutil_stop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The row of table named word, or null.
const subcmd_entry *row_named(const void *table, std::string_view word) {
    for (auto *row = static_cast<const subcmd_entry *>(table); row->name != nullptr; ++row)
        if (word == row->name)
            return row;
    return nullptr;
}

// The most words a row takes: those its usage names after its own.
int most_words(std::string_view usage) {
    int words = 0;
    for (std::size_t i = 0; i + 1 < usage.size(); ++i)
        if (usage[i] == ' ' && usage[i + 1] != ' ')
            ++words;
    return words;
}

// Misuse is 2, apart from 1, which a script takes for an answer ("none",
// "no"); the dispatcher's own usage for too few words stays the library's
// message and status.
int usage_error(const subcmd_entry *row, const char *why) {
    (void)std::fprintf(stderr, "%s: %s\nUsage: %s\n", row->name, why, row->usage);
    return 2;
}

// As perror(3), for an error that came back as a value.
int fail(const char *what, std::error_code error, int status = 1) {
    (void)std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
    return status;
}

int cmd_pidof(int, char **argv, void *ctx) {
    const auto pids = morv::find_pids(argv[1]);
    // A name that can never match (empty, a path) is misuse, not "not
    // running"; as pidof(8): 1 for "not running"; 2 for "could not look".
    if (pids.error() == std::errc::invalid_argument)
        return usage_error(row_named(ctx, argv[0]),
                           "NAME is the executable's file name, as bash for /usr/bin/bash: "
                           "never empty, no '/'");
    if (!pids)
        return fail("pidof: /proc", pids.error(), 2);
    if (pids->empty())
        return 1;
    const char *separator = "";
    for (const int pid : *pids) {
        std::printf("%s%d", separator, pid);
        separator = " ";
    }
    std::printf("\n");
    return 0;
}

int cmd_read(int, char **argv, void *) {
    const auto value = morv::read_value(argv[1]);
    if (!value)
        return fail(argv[1], value.error());
    (void)std::fputs(value->c_str(), stdout);
    return 0;
}

// Whether path names the very file that st describes.
bool same_file(const std::string &path, const struct stat &st) {
    struct stat other {};
    return stat(path.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
           other.st_ino == st.st_ino;
}

// The path of what fd is: its /proc/self/fd link; without /proc, name made
// absolute, when it is the very file (with no /proc there is no /proc/mtd,
// so open_partition opened name as a path).  Never a guess: empty, with
// errno, when it cannot be told.
std::string opened_path(int fd, const char *name) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    if (const ssize_t n = readlink(link.c_str(), target, sizeof target - 1); n >= 0)
        return std::string(target, static_cast<std::size_t>(n));
    const int err = errno;
    struct stat st {};
    std::string path;
    if (fstat(fd, &st) == 0) {
        if (char *real = realpath(name, nullptr); real != nullptr) {
            path = real;
            std::free(real); // NOLINT(*-no-malloc): realpath's own
        }
    }
    if (path.empty() || !same_file(path, st)) {
        errno = err;
        return "";
    }
    return path;
}

int cmd_mtd(int, char **argv, void *) {
    const auto partition = morv::open_partition(argv[1]);
    if (!partition)
        return fail(argv[1], partition.error());
    const std::string opened = opened_path(partition->get(), argv[1]);
    if (opened.empty()) {
        (void)std::fprintf(stderr,
                           "%s: opened, but which file it is cannot be told: /proc/self/fd: %s\n",
                           argv[1], std::strerror(errno));
        return 1;
    }
    std::printf("%s\n", opened.c_str());
    return 0;
}

int cmd_escape(int, char **argv, void *) {
    // A value the escaper would cut (a line feed, say) is refused: a cut
    // word is another word, and a script would act on that one.
    const auto word = morv::escape(argv[1]);
    if (!word)
        return fail("escape", word.error(), 2);
    std::printf("%s\n", word->c_str());
    return 0;
}

int cmd_emmc(int, char **, void *) {
    const auto present = morv::has_emmc();
    if (!present.has_value())
        return fail("emmc: /sys/class/block/mmcblk0", present.error(), 2);
    const bool yes = present == morv::emmc::present;
    std::printf("%s\n", yes ? "yes" : "no");
    return yes ? 0 : 1;
}

constexpr auto commands = morv::commands({
    {"help", morv::help, 0, "help"},
    {"pidof", cmd_pidof, 1, "pidof NAME"},
    {"escape", cmd_escape, 1, "escape VALUE"},
    {"read", cmd_read, 1, "read PATH"},
    {"mtd", cmd_mtd, 1, "mtd NAME"},
    {"emmc", cmd_emmc, 0, "emmc"},
    {"stop", morvutil_stop, 1, MORVUTIL_STOP_USAGE},
});

} // namespace

int main(int argc, char **argv) {
    // The dispatcher only counts the least words; more would be dropped
    // unseen, as an unquoted value's second word.
    if (const subcmd_entry *row = argc > 1 ? row_named(commands.data(), argv[1]) : nullptr;
        row != nullptr && argc - 2 > most_words(row->usage))
        return usage_error(row, most_words(row->usage) == 0
                                    ? "too many words"
                                    : "too many words (quote a value that holds spaces)");
    // A handler's status stands; the dispatcher's own -1 (listing, usage) is 1.
    const int status = morv::dispatch(commands, argc, argv);
    return status < 0 ? 1 : status;
}
