// SPDX-License-Identifier: MIT
//
// What morv::process is made of: plain functions over a pidfd and a pid that
// allocate nothing and use nothing of the C++ run time (no std::error_code,
// no clock of <chrono>, no throwing check), so that a C program's C++ unit,
// as the installed morvutil's stop, links with the C driver alone.  Errors
// are errno values, returned; nothing here is for callers outside the
// library's own tree.
#ifndef MORV_DETAIL_PIDFD_HPP
#define MORV_DETAIL_PIDFD_HPP

#include <morv/detail/cxx17.hpp>
#include <morv/detail/proc_scan.hpp>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace morv::detail {

// The system calls by number: musl has no wrappers, glibc's need 2.36.  The
// numbers are the same on arm EABI, aarch64 and x86_64.
constexpr long nr_pidfd_send_signal = 424;
constexpr long nr_pidfd_open = 434;

inline int pidfd_open(pid_t pid) noexcept {
    // O_CLOEXEC is the kernel's own default for pidfds.
    return static_cast<int>(::syscall(nr_pidfd_open, pid, 0));
}

// 1 when fd is readable within timeout_ms (a pidfd is, once its process has
// exited, zombie included), 0 when not, or -errno.
inline int poll_readable(int fd, int timeout_ms) noexcept {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    return n < 0 ? -errno : n > 0 ? 1 : 0;
}

// By pid alone, and with no descriptor (an unpinned handle may have none
// left): 1 when it has exited, 0 while it runs, or -errno.  A zombie has
// exited: its pid answers kill(), but its exe link went with its memory.
// One whose main thread has ended while others run has not.  An exe link
// that is not the caller's to read (EACCES, EPERM) says nothing: it runs.
inline int pid_exited(pid_t pid) noexcept {
    if (::kill(pid, 0) != 0 && errno != EPERM)
        return errno == ESRCH ? 1 : -errno;
    char link[64];
    char target[1];
    const long n = read_exe(pid, target, sizeof target, link);
    return n == -ENOENT || n == -ESRCH ? 1 : 0;
}

// What a scanned pid proved to be.
struct pinned_pid {
    bool found;         // false: dropped (gone, reused, a thread's id, another program)
    bool uninspectable; // dropped, as it could not be looked at again: it may be one
    int fd;             // its pidfd, or -1
    int unpinned_by;    // without one: ENOSYS, EMFILE or ENFILE
    int error;          // a failure that ends the lookup, or 0
};

// The proof that pid, matched to name by a scan, is the process the scan
// saw, and its pidfd:
//  1. the pidfd is opened (ESRCH: gone; a thread's id, which the scan may
//     meet once the pid went to a thread: EINVAL before Linux 7, ENOENT
//     since; dropped);
//  2. the process is examined again by the scan's rule (another program:
//     the pid was reused, or the process ran another program; dropped);
//  3. the pidfd is not yet readable, so the process still held the pid when
//     its link was read (readable: it exited meanwhile; dropped).
// Without pidfds (ENOSYS, before Linux 5.3) or at the descriptor limit
// (EMFILE, ENFILE) the bare pid is kept, checked as in 2.
inline pinned_pid pin(pid_t pid, const match_rule &rule) noexcept {
    pinned_pid p{false, false, pidfd_open(pid), 0, 0};
    if (p.fd < 0) {
        const int err = errno;
        if (err == ESRCH || err == EINVAL || err == ENOENT)
            return p;
        if (err != ENOSYS && err != EMFILE && err != ENFILE) {
            p.error = err;
            return p;
        }
        p.unpinned_by = err;
    }
    const seen again = examine(pid, rule);
    p.found = again == seen::match;
    p.uninspectable = again == seen::uninspectable;
    if (p.found && p.fd >= 0) {
        const int exited = poll_readable(p.fd, 0);
        p.found = exited == 0;
        p.error = exited < 0 ? -exited : 0;
    }
    if (!p.found && p.fd >= 0) {
        (void)::close(p.fd);
        p.fd = -1;
    }
    return p;
}

// Sends sig (0: only asks) to the process of fd, or of pid where fd is -1:
// 0, or the errno.  ESRCH once it has exited, zombie included, whoever has
// its pid now.  EBADF with neither: no sentinel pid ever reaches kill(),
// where 0 is the caller's process group and -1 every process it may signal.
inline int send_signal(int fd, pid_t pid, int sig) noexcept {
    if (fd < 0 && pid <= 0)
        return EBADF;
    const int exited = fd >= 0 ? poll_readable(fd, 0) : pid_exited(pid);
    if (exited != 0)
        return exited < 0 ? -exited : ESRCH;
    const long r =
        fd >= 0 ? ::syscall(nr_pidfd_send_signal, fd, sig, nullptr, 0U) : ::kill(pid, sig);
    return r == 0 ? 0 : errno;
}

// 1 while it runs, 0 once it has exited (zombie included), or -errno.
inline int still_running(int fd, pid_t pid) noexcept {
    if (fd < 0 && pid <= 0)
        return -EBADF;
    const int exited = fd >= 0 ? poll_readable(fd, 0) : pid_exited(pid);
    return exited < 0 ? exited : exited == 0 ? 1 : 0;
}

inline int64_t monotonic_ms() noexcept {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// timeout_ms from now, saturated: a timeout of "forever" (INT64_MAX) must
// not wrap round to the past.  A negative timeout is none.
inline int64_t deadline_after(int64_t timeout_ms) noexcept {
    const int64_t now = monotonic_ms();
    if (timeout_ms <= 0)
        return now;
    return timeout_ms > INT64_MAX - now ? INT64_MAX : now + timeout_ms;
}

// Waits until it has exited or the deadline has passed: 1 once it has (at
// once, if it had), 0 at the deadline, or -errno.  An interrupted wait goes
// on.  By pid, it asks every 10 ms.
inline int wait_until(int fd, pid_t pid, int64_t deadline_ms) noexcept {
    for (;;) {
        const int running = still_running(fd, pid);
        if (running <= 0)
            return running < 0 ? running : 1;
        const int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0)
            return 0;
        if (fd >= 0) {
            const int r = poll_readable(fd, left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (r < 0 && r != -EINTR)
                return r;
        } else {
            const timespec pause{0, static_cast<long>(left < 10 ? left : 10) * 1000000L};
            (void)nanosleep(&pause, nullptr);
        }
    }
}

} // namespace morv::detail

#endif // MORV_DETAIL_PIDFD_HPP
