// SPDX-License-Identifier: MIT
// morvutil again, written with the C++ layer: the same commands, output and
// exit statuses as morvutil.c, whose stop and words it shares.
#include <morv/utility.hpp>

#include "morvutil_procs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

int cmd_help(int argc, char **argv, void *ctx) {
    const int status = morv::help(argc, argv, ctx);
    (void)std::fputs(MORVUTIL_STATUSES, stdout);
    return status;
}

int cmd_pidof(int argc, char **argv, void *) {
    morvutil_lookup lookup{};
    if (const int status = morvutil_lookup_words(argc, argv, MORVUTIL_PIDOF_USAGE, 0, &lookup))
        return status;
    morv::find_options options;
    options.applets_and_scripts = lookup.applets_and_scripts != 0;
    if (lookup.by_user != 0)
        options.user = lookup.user;
    const auto pids = morv::find_pids(lookup.name, options);
    if (!pids)
        return morvutil_lookup_failed(argv[0], pids.error().value());
    const char *separator = "";
    for (const int pid : *pids) {
        std::printf("%s%d", separator, pid);
        separator = " ";
    }
    if (!pids->empty())
        std::printf("\n");
    if (pids->empty() && !options.applets_and_scripts) {
        options.applets_and_scripts = true;
        if (const auto more = morv::find_pids(lookup.name, options); more && !more->empty())
            morvutil_say_only_with_x(argv[0], lookup.name);
    }
    return morvutil_pidof_status(argv[0], lookup.name, static_cast<int>(pids->size()),
                                 pids->uninspected);
}

// 1 when there is no such file ("no"), else 2 ("could not look").
int not_there(const char *what, std::error_code error) {
    return fail(what, error,
                error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory
                    ? 1
                    : 2);
}

int cmd_read(int, char **argv, void *) {
    const auto value = morv::read_value(argv[1]);
    if (!value)
        return not_there(argv[1], value.error());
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
    // A partition of exactly that name first, then mtd_open's rule.
    const auto opened_fd = morv::open_partition(argv[1]);
    if (!opened_fd)
        return not_there(argv[1], opened_fd.error());
    const std::string opened = opened_path(opened_fd->get(), argv[1]);
    if (opened.empty()) {
        (void)std::fprintf(stderr,
                           "%s: opened, but which file it is cannot be told: /proc/self/fd: %s\n",
                           argv[1], std::strerror(errno));
        return 2;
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
    {"help", cmd_help, 0, "help"},
    {"pidof", cmd_pidof, 1, MORVUTIL_PIDOF_USAGE},
    {"escape", cmd_escape, 1, "escape VALUE"},
    {"read", cmd_read, 1, "read PATH"},
    {"mtd", cmd_mtd, 1, "mtd NAME"},
    {"emmc", cmd_emmc, 0, "emmc"},
    {"stop", morvutil_stop, 1, MORVUTIL_STOP_USAGE},
});

} // namespace

int main(int argc, char **argv) {
    char help[] = "help";
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))
        argv[1] = help;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("morvutil %s\n", MORV_LIB_UTILITY_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 2;
    }
    const subcmd_entry *row = argc > 1 ? row_named(commands.data(), argv[1]) : nullptr;
    if (row == nullptr) {
        // Misuse, as too few words: the library's listing goes where a
        // script's $(...) does not take it for an answer.
        (void)std::fflush(stdout);
        (void)dup2(STDERR_FILENO, STDOUT_FILENO);
        (void)morv::dispatch(commands, argc, argv);
        return 2;
    }
    // The dispatcher would print the usage on standard output and return 1,
    // which a script takes for "no".
    if (argc - 2 < row->min_args)
        return usage_error(row, "too few words");
    // The dispatcher only counts the least words; more would be dropped
    // unseen, as an unquoted value's second word.  Rows with options count
    // their own words ("--", an option twice).
    if (std::string_view(row->usage).find("[-") == std::string_view::npos &&
        argc - 2 > most_words(row->usage))
        return usage_error(row, most_words(row->usage) == 0
                                    ? "too many words"
                                    : "too many words (quote a value that holds spaces)");
    const int status = morv::dispatch(commands, argc, argv);
    // An answer that did not reach standard output is none.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("morvutil: standard output");
        return 2;
    }
    return status < 0 ? 2 : status;
}
