// SPDX-License-Identifier: MIT
// morvutil again, written with the C++ layer: the same commands, output and
// exit statuses as morvutil.c, whose stop it shares.
#include <morv/utility.hpp>

#include "morvutil_stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// As perror(3), for an error that came back as a value.
int fail(const char *what, std::error_code error, int status = 1) {
    (void)std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
    return status;
}

int cmd_pidof(int, char **argv, void *) {
    const auto pids = morv::find_pids(argv[1]);
    // As pidof(8): 1 for "not running"; 2 for "could not look".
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

int cmd_mtd(int, char **argv, void *) {
    const auto partition = morv::open_partition(argv[1]);
    if (!partition)
        return fail(argv[1], partition.error());
    const std::string link = "/proc/self/fd/" + std::to_string(partition->get());
    char opened[4096];
    const ssize_t n = readlink(link.c_str(), opened, sizeof opened - 1);
    if (n < 0) {
        std::perror(link.c_str());
        return 1;
    }
    opened[n] = '\0';
    std::printf("%s\n", opened);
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
    // A handler's status stands; the dispatcher's own -1 (listing, usage) is 1.
    const int status = morv::dispatch(commands, argc, argv);
    return status < 0 ? 1 : status;
}
