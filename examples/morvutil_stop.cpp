// SPDX-License-Identifier: MIT
// morvutil's stop, over the pidfd core of the C++ layer's process handles:
// the same proof that a pid is the process the scan matched, and nothing of
// the C++ run time, so that the C tool still links with the C driver alone
// and its package needs no libstdc++.  Fixed arrays: no allocation.
#include "morvutil_stop.h"

#include <morv/detail/pidfd.hpp>
#include <morv_lib_utility.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// More processes of one name than this is refused before any is signalled:
// a stop that left some out would say "all gone" of them.
constexpr int max_processes = 4096;

struct target {
    pid_t pid;
    int fd; // its pidfd, or -1 where the kernel gives none
};

int usage_error(const char *why) {
    (void)fprintf(stderr, "stop: %s\nUsage: %s\n", why, MORVUTIL_STOP_USAGE);
    return 2;
}

// A signal by number or name (TERM, SIGTERM, 15), or -1.
int signal_number(const char *text) {
    static const struct {
        const char *name;
        int number;
    } names[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT},
                 {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
                 {"TERM", SIGTERM}, {"CONT", SIGCONT}, {"STOP", SIGSTOP}};
    const char *name = strncmp(text, "SIG", 3) == 0 ? text + 3 : text;
    for (const auto &n : names)
        if (strcmp(name, n.name) == 0)
            return n.number;
    char *end = nullptr;
    const long number = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && number > 0 && number < NSIG ? static_cast<int>(number)
                                                                        : -1;
}

// Seconds as milliseconds, saturated: "10000000000" waits, it does not wrap
// round to no time at all.  -1 for words that are no whole number.
int64_t timeout_ms(const char *text) {
    char *end = nullptr;
    errno = 0;
    const long long seconds = strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || seconds < 0)
        return -1;
    if (errno == ERANGE || seconds > INT64_MAX / 1000)
        return INT64_MAX;
    return static_cast<int64_t>(seconds) * 1000;
}

void close_all(const target *targets, int count) {
    for (int i = 0; i < count; ++i)
        if (targets[i].fd >= 0)
            (void)close(targets[i].fd);
}

} // namespace

extern "C" int morvutil_stop(int argc, char **argv, void *) {
    static int pids[max_processes + 1];
    static target targets[max_processes];
    // The tools refuse more words than the usage names before dispatching.
    const char *name = argv[1];
    if (!morv::detail::is_file_name(name))
        return usage_error("NAME is the executable's file name, as bash for /usr/bin/bash: "
                           "never empty, no '/'");
    const int sig = argc > 2 ? signal_number(argv[2]) : SIGTERM;
    if (sig < 0) {
        (void)fprintf(stderr, "stop: %s: no such signal\n", argv[2]);
        return 2;
    }
    const int64_t timeout = argc > 3 ? timeout_ms(argv[3]) : 10000;
    if (timeout < 0) {
        (void)fprintf(stderr, "stop: %s: no number of seconds\n", argv[3]);
        return 2;
    }

    int found = 0;
    if (morv_lib_find_pid_by_name(name, pids, max_processes, &found) != 0) {
        perror("stop: /proc");
        return 2;
    }
    if (found == max_processes) {
        (void)fprintf(stderr, "stop: more than %d processes of %s\n", max_processes - 1, name);
        return 2;
    }
    const pid_t self = getpid();
    int count = 0;
    for (int i = 0; i < found; ++i) {
        if (pids[i] == self)
            continue; // the tool itself, run under the name it stops
        morv::detail::match_rule rule;
        rule.name = name;
        const morv::detail::pinned_pid p = morv::detail::pin(pids[i], rule);
        if (p.error != 0) {
            close_all(targets, count);
            errno = p.error;
            perror("stop: pidfd_open");
            return 2;
        }
        if (p.found)
            targets[count++] = {pids[i], p.fd};
    }
    if (count == 0)
        return 1;

    int status = 0;
    for (int i = 0; i < count && status == 0; ++i) {
        // One that exited meanwhile is stopped as well.
        const int err = morv::detail::send_signal(targets[i].fd, targets[i].pid, sig);
        if (err != 0 && err != ESRCH) {
            (void)fprintf(stderr, "stop: %d: %s\n", static_cast<int>(targets[i].pid),
                          strerror(err));
            status = 2;
        }
    }
    const int64_t deadline = morv::detail::deadline_after(timeout);
    bool listed = false;
    for (int i = 0; i < count && status != 2; ++i) {
        const int gone = morv::detail::wait_until(targets[i].fd, targets[i].pid, deadline);
        if (gone < 0) {
            (void)fprintf(stderr, "%sstop: %d: %s\n", listed ? "\n" : "",
                          static_cast<int>(targets[i].pid), strerror(-gone));
            status = 2;
        } else if (gone == 0) {
            (void)fprintf(stderr, listed ? " %d" : "stop: still running at the timeout: %d",
                          static_cast<int>(targets[i].pid));
            listed = true;
            status = 3;
        }
    }
    if (listed)
        (void)fputc('\n', stderr);
    close_all(targets, count);
    return status;
}
