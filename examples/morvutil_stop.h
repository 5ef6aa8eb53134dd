/* SPDX-License-Identifier: MIT */
/* morvutil's stop, shared by the C tool and its C++ twin. */
#ifndef MORVUTIL_STOP_H
#define MORVUTIL_STOP_H

#ifdef __cplusplus
extern "C" {
#endif

/* The usage line of the stop row. */
#define MORVUTIL_STOP_USAGE "stop NAME [SIGNAL] [SECONDS]"

/* stop NAME [SIGNAL] [SECONDS], a sub-command handler: signals every
   process of NAME (TERM by default) through a pidfd that names that very
   process, never the tool itself, then waits for each, 10 seconds in all
   by default.  0: all are gone; 1: none was found; 2: misuse, or the lookup
   or a signal failed; 3: some still ran at the timeout (their pids on
   standard error). */
int morvutil_stop(int argc, char **argv, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* MORVUTIL_STOP_H */
