/* SPDX-License-Identifier: MIT */
/* morvutil's process commands, shared by the C tool and its C++ twin: the
   words they read, what they say, and the C tool's pidof and both tools'
   stop. */
#ifndef MORVUTIL_PROCS_H
#define MORVUTIL_PROCS_H

#include "morv_lib_utility.h"

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVUTIL_PIDOF_USAGE "pidof [-x] [-u USER] NAME"
#define MORVUTIL_STOP_USAGE "stop [-x] [-u USER] NAME [SIGNAL [SECONDS]]"

/* What help prints after the usage: each status means one thing, for every
   sub-command. */
#define MORVUTIL_STATUSES                                                                          \
    "Exit status:\n"                                                                               \
    "0  yes: found, done, present\n"                                                               \
    "1  no: no process of NAME (pidof, stop), no eMMC, no such file or partition\n"                \
    "2  misuse, or it could not look or act (why, on standard error)\n"                            \
    "3  stop: some still ran at the timeout (their ids, on standard error)\n"                      \
    "4  pidof, stop: none of NAME (stop: none left) among the processes it could inspect, but "    \
    "some it could not (run as root, or with -u USER)\n"

/* What the words of pidof and stop ask for: [-x] [-u USER] NAME, then up to
   the most words the command takes after NAME. */
struct morvutil_lookup {
    const char *name;
    int applets_and_scripts; /* -x: busybox applets and scripts too */
    int by_user;             /* -u USER: only that user's processes */
    uid_t user;
    int words;   /* how many words follow NAME */
    char **rest; /* those words */
};

/* Reads a handler's words (argv[0] the sub-command's name) into lookup: 0,
   or the status 2 after saying why and the usage on standard error. */
int morvutil_lookup_words(int argc, char **argv, const char *usage, int most,
                          struct morvutil_lookup *lookup);

/* Says why the lookup of command failed (err: an errno of the scan of /proc)
   on standard error; returns 2. */
int morvutil_lookup_failed(const char *command, int err);

/* Says that no program of name runs but applets or scripts of that name do,
   which -x includes. */
void morvutil_say_only_with_x(const char *command, const char *name);

/* pidof's status for found matches while uninspected processes could not be
   inspected (saying so on standard error): 0 when any was found, else 4
   when some could not be inspected, else 1. */
int morvutil_pidof_status(const char *command, const char *name, int found, int uninspected);

/* pidof [-x] [-u USER] NAME, a sub-command handler: the ids of every process
   of NAME, in /proc order, on one line. */
int morvutil_pidof(int argc, char **argv, void *ctx);

/* stop [-x] [-u USER] NAME [SIGNAL [SECONDS]], a sub-command handler: sends
   SIGNAL (TERM by default) to every process of NAME it may, each through a
   pidfd that names that very process, never the tool itself, then waits for
   those it signalled, 10 seconds in all by default.  0: all are gone; 1: none
   was found; 2: misuse, the lookup failed, or a signal was refused (each
   refused id on standard error); 3: some still ran at the timeout (their
   ids on standard error); 4: none was found, or all found are gone, but
   some processes could not be inspected. */
int morvutil_stop(int argc, char **argv, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* MORVUTIL_PROCS_H */
