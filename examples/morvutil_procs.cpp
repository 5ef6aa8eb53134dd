// SPDX-License-Identifier: MIT
// morvutil's pidof and stop, over the C++ layer's scan of /proc and its
// pidfd core: the one rule of the layer (the whole file name, the kernel's
// " (deleted)" told from a real one, a daemon found through its threads,
// -x's applets and scripts, -u's owner), and nothing of the C++ run time,
// so that the C tool still links with the C driver alone and its package
// needs no libstdc++.
#include "morvutil_procs.h"

#include <morv/detail/pidfd.hpp>
#include <morv/detail/proc_scan.hpp>

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using morv::detail::match_rule;

// More processes of one name than this is refused before any is signalled:
// a stop that left some out would say "all gone" of them.
constexpr int max_processes = 4096;

// Ends a scan that has seen enough.
constexpr int enough = ECANCELED;

struct target {
    pid_t pid;
    int fd; // its pidfd, or -1 where there is none (or no longer)
};

int usage_error(const char *command, const char *usage, const char *why) {
    (void)fprintf(stderr, "%s: %s\nUsage: %s\n", command, why, usage);
    return 2;
}

// A user by number (all digits) or by name, from /etc/passwd: getpwnam()
// would need glibc's NSS modules at run time, which a static tool on a
// board does not have.
bool user_id(const char *text, uid_t &uid) {
    if (*text >= '0' && *text <= '9') {
        char *end = nullptr;
        errno = 0;
        const unsigned long long n = strtoull(text, &end, 10);
        // (uid_t)-1 is no user: setresuid() takes it for "unchanged".
        if (*end != '\0' || errno != 0 || n >= static_cast<uid_t>(-1))
            return false;
        uid = static_cast<uid_t>(n);
        return true;
    }
    FILE *users = fopen("/etc/passwd", "re");
    if (users == nullptr)
        return false;
    bool found = false;
    for (const passwd *pw; !found && (pw = fgetpwent(users)) != nullptr;)
        if (strcmp(pw->pw_name, text) == 0) {
            uid = pw->pw_uid;
            found = true;
        }
    (void)fclose(users);
    return found;
}

match_rule rule_of(const morvutil_lookup &lookup) {
    match_rule rule;
    rule.name = lookup.name;
    rule.applets_and_scripts = lookup.applets_and_scripts != 0;
    rule.by_user = lookup.by_user != 0;
    rule.user = lookup.user;
    return rule;
}

// Whether, where rule found none, applets or scripts of its name run.
bool only_with_x(match_rule rule) {
    rule.applets_and_scripts = true;
    int uninspected = 0;
    // The tool itself (stop never counts it) is no applet or script of NAME.
    const pid_t self = getpid();
    return morv::detail::scan(rule, uninspected,
                              [self](pid_t pid) { return pid == self ? 0 : enough; }) == enough;
}

// A signal by number or name, in either case (TERM, sigterm, 15), or -1.
int signal_number(const char *text) {
    static const struct {
        const char *name;
        int number;
    } names[] = {{"HUP", SIGHUP},       {"INT", SIGINT},   {"QUIT", SIGQUIT},   {"ILL", SIGILL},
                 {"TRAP", SIGTRAP},     {"ABRT", SIGABRT}, {"BUS", SIGBUS},     {"FPE", SIGFPE},
                 {"KILL", SIGKILL},     {"USR1", SIGUSR1}, {"SEGV", SIGSEGV},   {"USR2", SIGUSR2},
                 {"PIPE", SIGPIPE},     {"ALRM", SIGALRM}, {"TERM", SIGTERM},   {"CHLD", SIGCHLD},
                 {"CONT", SIGCONT},     {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},   {"TTIN", SIGTTIN},
                 {"TTOU", SIGTTOU},     {"URG", SIGURG},   {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},
                 {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO},
                 {"PWR", SIGPWR},       {"SYS", SIGSYS}};
    const char *name = strncasecmp(text, "SIG", 3) == 0 ? text + 3 : text;
    for (const auto &n : names)
        if (strcasecmp(name, n.name) == 0)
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

// A pidfd a process: as many as the hard limit allows, before they run out
// and a target is held by its bare pid.
void allow_descriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Every id, however many: a list cut short would be taken for all.  Grown
// with realloc(): std::vector would need the C++ run time.
struct pid_list {
    int *ids = nullptr;
    int count = 0;
    int capacity = 0;

    pid_list() = default;
    pid_list(const pid_list &) = delete;
    pid_list &operator=(const pid_list &) = delete;
    pid_list(pid_list &&) = delete;
    pid_list &operator=(pid_list &&) = delete;
    ~pid_list() { free(ids); } // NOLINT(*-no-malloc)

    // 0, or ENOMEM.
    int add(pid_t pid) {
        if (count == capacity) {
            if (capacity > INT_MAX / 2)
                return ENOMEM;
            const int more = capacity == 0 ? 64 : capacity * 2;
            void *grown =
                realloc(ids, sizeof *ids * static_cast<size_t>(more)); // NOLINT(*-no-malloc)
            if (grown == nullptr)
                return ENOMEM;
            ids = static_cast<int *>(grown);
            capacity = more;
        }
        ids[count++] = pid;
        return 0;
    }
};

void say_uninspected(const char *command, const char *name, int uninspected) {
    (void)fprintf(stderr,
                  "%s: %d process%s could not be inspected, and any may run %s: run as root, or "
                  "with -u USER\n",
                  command, uninspected, uninspected == 1 ? "" : "es", name);
}

} // namespace

extern "C" int morvutil_lookup_words(int argc, char **argv, const char *usage, int most,
                                     morvutil_lookup *lookup) {
    *lookup = morvutil_lookup{};
    int at = 1;
    for (; at < argc && argv[at][0] == '-' && argv[at][1] != '\0'; ++at) {
        const char *word = argv[at];
        if (strcmp(word, "--") == 0) {
            ++at;
            break;
        }
        if (strcmp(word, "-x") == 0) {
            lookup->applets_and_scripts = 1;
        } else if (strcmp(word, "-u") == 0) {
            if (++at == argc)
                return usage_error(argv[0], usage, "-u needs a USER, a name or a number");
            if (!user_id(argv[at], lookup->user)) {
                (void)fprintf(stderr, "%s: %s: no such user\n", argv[0], argv[at]);
                return 2;
            }
            lookup->by_user = 1;
        } else {
            (void)fprintf(stderr, "%s: %s: no such option\nUsage: %s\n", argv[0], word, usage);
            return 2;
        }
    }
    if (at >= argc)
        return usage_error(argv[0], usage, "too few words");
    if (argc - at - 1 > most)
        return usage_error(argv[0], usage, "too many words (quote a value that holds spaces)");
    if (!morv::detail::is_file_name(argv[at]))
        return usage_error(argv[0], usage,
                           "NAME is the executable's file name, as bash for /usr/bin/bash: no "
                           "'/', not empty, . or .., at most 255 bytes");
    lookup->name = argv[at];
    lookup->rest = argv + at + 1;
    lookup->words = argc - at - 1;
    return 0;
}

extern "C" int morvutil_lookup_failed(const char *command, int err) {
    if (err == EXDEV)
        (void)fprintf(stderr,
                      "%s: /proc: it is another pid namespace's, whose ids name other processes "
                      "here: mount a /proc of this namespace\n",
                      command);
    else if (err == ENOENT)
        (void)fprintf(stderr, "%s: /proc: it lists no process: is it mounted?\n", command);
    else
        (void)fprintf(stderr, "%s: /proc: %s\n", command, strerror(err));
    return 2;
}

extern "C" void morvutil_say_only_with_x(const char *command, const char *name) {
    (void)fprintf(stderr,
                  "%s: no program %s runs, but busybox applets or scripts of that name do: -x "
                  "includes them\n",
                  command, name);
}

extern "C" int morvutil_pidof_status(const char *command, const char *name, int found,
                                     int uninspected) {
    if (uninspected > 0)
        say_uninspected(command, name, uninspected);
    return found > 0 ? 0 : uninspected > 0 ? 4 : 1;
}

extern "C" int morvutil_pidof(int argc, char **argv, void *) {
    morvutil_lookup lookup{};
    if (const int status = morvutil_lookup_words(argc, argv, MORVUTIL_PIDOF_USAGE, 0, &lookup))
        return status;
    const match_rule rule = rule_of(lookup);
    pid_list pids;
    int uninspected = 0;
    if (const int err =
            morv::detail::scan(rule, uninspected, [&](pid_t pid) { return pids.add(pid); }))
        return morvutil_lookup_failed(argv[0], err);
    for (int i = 0; i < pids.count; ++i)
        (void)printf(i == 0 ? "%d" : " %d", pids.ids[i]);
    if (pids.count > 0)
        (void)putchar('\n');
    if (pids.count == 0 && !rule.applets_and_scripts && only_with_x(rule))
        morvutil_say_only_with_x(argv[0], lookup.name);
    return morvutil_pidof_status(argv[0], lookup.name, pids.count, uninspected);
}

extern "C" int morvutil_stop(int argc, char **argv, void *) {
    static target targets[max_processes];
    morvutil_lookup lookup{};
    if (const int status = morvutil_lookup_words(argc, argv, MORVUTIL_STOP_USAGE, 2, &lookup))
        return status;
    const int sig = lookup.words > 0 ? signal_number(lookup.rest[0]) : SIGTERM;
    if (sig < 0) {
        (void)fprintf(stderr, "stop: %s: no such signal\n", lookup.rest[0]);
        return 2;
    }
    const int64_t timeout = lookup.words > 1 ? timeout_ms(lookup.rest[1]) : 10000;
    if (timeout < 0) {
        (void)fprintf(stderr, "stop: %s: no number of seconds\n", lookup.rest[1]);
        return 2;
    }
    allow_descriptors();

    const match_rule rule = rule_of(lookup);
    const pid_t self = getpid();
    int count = 0;
    int uninspected = 0;
    int pin_error = 0;
    const int err = morv::detail::scan(rule, uninspected, [&](pid_t pid) {
        if (pid == self)
            return 0; // the tool itself, run under the name it stops
        if (count == max_processes)
            return E2BIG;
        const morv::detail::pinned_pid p = morv::detail::pin(pid, rule);
        if (p.error != 0)
            return pin_error = p.error;
        if (p.found)
            targets[count++] = {pid, p.fd};
        // Not to be looked at again, it may still be one.
        uninspected += p.uninspectable ? 1 : 0;
        return 0;
    });
    if (err != 0) {
        close_all(targets, count);
        if (err == E2BIG) {
            (void)fprintf(stderr, "stop: more than %d processes of %s: none signalled\n",
                          max_processes, lookup.name);
            return 2;
        }
        if (err == pin_error) {
            (void)fprintf(stderr, "stop: pidfd_open: %s\n", strerror(err));
            return 2;
        }
        return morvutil_lookup_failed("stop", err);
    }
    if (count == 0) {
        (void)fprintf(stderr, "stop: no process of %s found\n", lookup.name);
        if (!rule.applets_and_scripts && only_with_x(rule))
            morvutil_say_only_with_x("stop", lookup.name);
        return morvutil_pidof_status("stop", lookup.name, 0, uninspected);
    }

    // Every target it may is signalled, whatever another refused: more
    // privilege never does less.
    bool refused = false;
    for (int i = 0; i < count; ++i) {
        // One that exited meanwhile is stopped as well.
        const int sent = morv::detail::send_signal(targets[i].fd, targets[i].pid, sig);
        if (sent != 0 && sent != ESRCH) {
            (void)fprintf(stderr, "stop: %d: not signalled: %s\n", static_cast<int>(targets[i].pid),
                          strerror(sent));
            refused = true;
            if (targets[i].fd >= 0)
                (void)close(targets[i].fd);
            targets[i] = {0, -1}; // not waited for
        }
    }
    const int64_t deadline = morv::detail::deadline_after(timeout);
    bool failed = false;
    bool left = false;
    bool listed = false;
    for (int i = 0; i < count; ++i) {
        if (targets[i].pid == 0)
            continue;
        const int gone = morv::detail::wait_until(targets[i].fd, targets[i].pid, deadline);
        if (gone < 0) {
            (void)fprintf(stderr, "%sstop: %d: %s\n", listed ? "\n" : "",
                          static_cast<int>(targets[i].pid), strerror(-gone));
            listed = false;
            failed = true;
        } else if (gone == 0) {
            (void)fprintf(stderr, listed ? " %d" : "stop: still running at the timeout: %d",
                          static_cast<int>(targets[i].pid));
            listed = true;
            left = true;
        }
    }
    if (listed)
        (void)fputc('\n', stderr);
    close_all(targets, count);
    if (refused || failed)
        return 2;
    if (left)
        return 3;
    if (uninspected > 0) {
        say_uninspected("stop", lookup.name, uninspected);
        return 4;
    }
    return 0;
}
