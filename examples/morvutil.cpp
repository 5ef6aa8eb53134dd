// SPDX-License-Identifier: MIT
// morvutil again, written with the C++ layer: the same commands, output and
// exit statuses as morvutil.c, and stop, which needs process handles.
#include <morv/utility.hpp>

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

// A signal by number or name (TERM, SIGTERM, 15), or -1.
int signal_number(const std::string &text) {
    static const struct {
        const char *name;
        int number;
    } names[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT},
                 {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
                 {"TERM", SIGTERM}, {"CONT", SIGCONT}, {"STOP", SIGSTOP}};
    const std::string name = text.rfind("SIG", 0) == 0 ? text.substr(3) : text;
    for (const auto &n : names)
        if (name == n.name) // cppcheck-suppress useStlAlgorithm
            return n.number;
    char *end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && number > 0 && number < NSIG ? static_cast<int>(number)
                                                                        : -1;
}

// stop NAME [SIGNAL] [SECONDS]: signals every process of NAME (TERM by
// default) through a handle that names that very process, then waits for
// each, 10 seconds in all by default.  0: all are gone; 1: none was found;
// 2: the lookup or a signal failed; 3: some still ran at the timeout.
int cmd_stop(int argc, char **argv, void *) {
    const int sig = argc > 2 ? signal_number(argv[2]) : SIGTERM;
    if (sig < 0) {
        (void)std::fprintf(stderr, "stop: %s: no such signal\n", argv[2]);
        return 2;
    }
    long seconds = 10;
    if (argc > 3) {
        char *end = nullptr;
        seconds = std::strtol(argv[3], &end, 10);
        if (*argv[3] == '\0' || *end != '\0' || seconds < 0) {
            (void)std::fprintf(stderr, "stop: %s: no number of seconds\n", argv[3]);
            return 2;
        }
    }
    const auto found = morv::find_processes(argv[1]);
    if (!found)
        return fail("stop: /proc", found.error(), 2);
    if (found->empty())
        return 1;
    for (const auto &p : *found) {
        // One that exited meanwhile is stopped as well.
        const std::error_code error = p.signal(sig);
        if (error && error != std::errc::no_such_process)
            return fail(("stop: " + std::to_string(p.pid())).c_str(), error, 2);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (const auto &p : *found) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto gone = p.wait_for_exit(std::max(left, std::chrono::milliseconds(0)));
        if (!gone.has_value())
            return fail(("stop: " + std::to_string(p.pid())).c_str(), gone.error(), 2);
        if (!*gone)
            status = 3;
    }
    return status;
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
    {"stop", cmd_stop, 1, "stop NAME [SIGNAL] [SECONDS]"},
});

} // namespace

int main(int argc, char **argv) {
    // A handler's status stands; the dispatcher's own -1 (listing, usage) is 1.
    const int status = morv::dispatch(commands, argc, argv);
    return status < 0 ? 1 : status;
}
