// SPDX-License-Identifier: MIT
//
// Processes by the file name of their executable: their ids (find_pids),
// and handles that name one process whatever becomes of its pid
// (find_processes, process).
#ifndef MORV_PROCESS_HPP
#define MORV_PROCESS_HPP

#include <morv/detail/cxx17.hpp>
#include <morv/detail/pidfd.hpp>
#include <morv/detail/proc_scan.hpp>
#include <morv/result.hpp>
#include <morv/storage.hpp>
#include <morv_lib_utility.h>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace morv {

// What a lookup asks for beyond the name.
struct find_options {
    // Also a process of a multi-call binary (busybox, toybox) run as the
    // applet name (argv[0]'s file name, or argv[1]'s after the binary's own
    // name), and the interpreter of a script whose file name is name (argv[1],
    // or argv[2] after the one option word a "#!" line may pass; the file
    // begins with "#!"), as pidof -x.  On a busybox image every applet's
    // executable is /bin/busybox.  exec -a of an ordinary program never
    // matches.
    bool applets_and_scripts = false;
    // Only the processes whose effective uid is this: then only they count,
    // the uninspected ones too, and "none" is certain for that user.
    std::optional<uid_t> user;
};

// What a lookup found: the matches, in /proc order, and how many processes
// it could not inspect (another user's, whose exe link a caller without
// CAP_SYS_PTRACE may not read), and one for all those that /proc hides
// from the caller (mounted hidepid=invisible, as systemd's
// ProtectProc=invisible does), whose number cannot be told: any of those
// may run the program too.  An
// empty list means "none runs" only when complete(), and a lookup that
// failed says nothing: value_or(found<int>()) would make an error a certain
// "none".  A range over the matches; iterate a lookup's value, not its
// ->matches, where it is a temporary: for (int pid : find_pids(n).value()).
template <class T> struct found {
    std::vector<T> matches;
    int uninspected = 0;

    bool complete() const noexcept { return uninspected == 0; }
    bool empty() const noexcept { return matches.empty(); }
    std::size_t size() const noexcept { return matches.size(); }
    auto begin() noexcept { return matches.begin(); }
    auto end() noexcept { return matches.end(); }
    auto begin() const noexcept { return matches.begin(); }
    auto end() const noexcept { return matches.end(); }
    T &operator[](std::size_t i) noexcept { return matches[i]; }
    const T &operator[](std::size_t i) const noexcept { return matches[i]; }
};

namespace detail {

inline match_rule rule_for(std::string_view name, const find_options &options) noexcept {
    match_rule rule;
    rule.name = name;
    rule.applets_and_scripts = options.applets_and_scripts;
    rule.by_user = options.user.has_value();
    rule.user = options.user.value_or(0);
    return rule;
}

} // namespace detail

// Every process whose executable's file name is name: the exe link's, where
// the " (deleted)" the kernel adds to a file that is gone is no part of the
// name, and a file really called "name (deleted)" is that name.  (The C
// call takes any " (deleted)" for the kernel's: it also finds a file really
// called "name (deleted)".)  A process whose main thread has
// ended while its other threads run is found through theirs.  Errors:
// EINVAL for a null name, and for one that can never match (empty, "." or
// "..", longer than NAME_MAX, a path such as "/bin/sleep", a NUL inside a
// std::string); ENOENT when /proc is missing or lists no process (nothing
// is mounted there); EXDEV when this /proc is not the caller's pid
// namespace's, where every id would be another namespace's; that of
// reading /proc.  Prints nothing.  Allocates the vector; its buffers are on
// the stack, up to about 16 KiB optimised (a thread's stack must allow for
// it: glibc's least is 16 KiB).
inline result<found<int>> find_pids(const char *name, const find_options &options = {}) {
    if (name == nullptr || !detail::is_file_name(name))
        return detail::failure(EINVAL);
    found<int> pids;
    const int err = detail::scan(detail::rule_for(name, options), pids.uninspected, [&](pid_t pid) {
        pids.matches.push_back(pid);
        return 0;
    });
    if (err != 0)
        return detail::failure(err);
    return pids;
}
inline result<found<int>> find_pids(const std::string &name, const find_options &options = {}) {
    return find_pids(detail::c_string(name), options);
}

// Handles, not numbers: a pid names whichever process holds it now, and a
// daemon that exits leaves its pid to the next process.  A process handle
// holds a pidfd (Linux 5.3), which names one process for as long as it is
// open, and is made only after the pidfd is proven to be the process the
// scan matched (detail::pin: the pid is opened, the process examined again
// by the scan's rule, and the pidfd found not yet readable).  Where the kernel has no pidfds
// (ENOSYS, before 5.3), or the descriptor limit is reached (EMFILE,
// ENFILE), a handle holds the bare pid, checked by its link again, and says
// so: pinned() is false and unpinned_by() tells why.  Its calls work, by
// pid, with the hole a pid has, and without a descriptor: a process whose
// exe links are gone (its own and its threads') has exited to them.  (With
// no descriptor free at all the scan itself fails, EMFILE.)
//
// A process that has exited but is not yet reaped (a zombie) has exited, to
// every call and either kind of handle: running() is false, wait_for_exit()
// true, signal() ESRCH, and nothing is sent.
//
// Move-only.  A moved-from handle names no process: pid() is 0, pinned()
// false, unpinned_by() EBADF, and signal(), running() and wait_for_exit()
// fail with EBADF.
//
// Use find_processes() to signal or wait for a process; find_pids() to
// count or list processes, which costs no descriptor.
class process;
namespace detail {
result<found<process>> handles_for(const std::vector<int> &pids, const match_rule &rule);

inline std::error_code error_of(int err) noexcept {
    return err == 0 ? std::error_code() : std::error_code(err, std::generic_category());
}

// A timeout in milliseconds, rounded up and saturated, whatever the
// duration's type: seconds::max() or hours::max() converted to milliseconds
// as they stand would overflow.
template <class Rep, class Period>
constexpr std::int64_t saturated_ms(std::chrono::duration<Rep, Period> timeout) noexcept {
    const long double ms =
        std::chrono::duration_cast<std::chrono::duration<long double, std::milli>>(timeout).count();
    if (!(ms > 0)) // NaN too
        return 0;
    if (ms >= static_cast<long double>(INT64_MAX))
        return INT64_MAX;
    const auto whole = static_cast<std::int64_t>(ms);
    return static_cast<long double>(whole) < ms ? whole + 1 : whole;
}

} // namespace detail

class process {
  public:
    process(process &&other) noexcept
        : pid_(std::exchange(other.pid_, 0)), fd_(std::move(other.fd_)),
          unpinned_by_(std::exchange(other.unpinned_by_, detail::error_of(EBADF))) {}
    process &operator=(process &&other) noexcept {
        if (this != &other) {
            pid_ = std::exchange(other.pid_, 0);
            fd_ = std::move(other.fd_);
            unpinned_by_ = std::exchange(other.unpinned_by_, detail::error_of(EBADF));
        }
        return *this;
    }
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    ~process() = default;

    // The pid it had when it was found; 0 once moved from.
    pid_t pid() const noexcept { return pid_; }
    // Whether it holds a pidfd: only then do its calls name this process
    // whatever happens to its pid.
    bool pinned() const noexcept { return static_cast<bool>(fd_); }
    // Why it does not (ENOSYS, EMFILE, ENFILE; EBADF once moved from); 0
    // when it does.
    std::error_code unpinned_by() const noexcept { return unpinned_by_; }
    // The pidfd, or -1; it stays the handle's.
    int pidfd() const noexcept { return fd_.get(); }

    // Sends sig (0: only asks whether it is there).  ESRCH once it has
    // exited, even when its pid went to another process.
    [[nodiscard]] std::error_code signal(int sig) const noexcept {
        return detail::error_of(detail::send_signal(fd_.get(), pid_, sig));
    }

    // Whether it still runs.
    [[nodiscard]] result<bool> running() const noexcept {
        const int r = detail::still_running(fd_.get(), pid_);
        if (r < 0)
            return detail::failure(-r);
        return r == 1;
    }

    // Waits up to timeout for it to exit: true once it has (at once, if it
    // had), false at the timeout.  Any duration, rounded up to milliseconds;
    // one too long to count (milliseconds::max(), hours::max()) waits for as
    // long as it takes.  An interrupted wait goes on with the time left.
    // Unpinned, it asks by pid every 10 ms.
    template <class Rep, class Period>
    [[nodiscard]] result<bool>
    wait_for_exit(std::chrono::duration<Rep, Period> timeout) const noexcept {
        const int r = detail::wait_until(fd_.get(), pid_,
                                         detail::deadline_after(detail::saturated_ms(timeout)));
        if (r < 0)
            return detail::failure(-r);
        return r == 1;
    }

  private:
    friend result<found<process>> detail::handles_for(const std::vector<int> &,
                                                      const detail::match_rule &);
    process(pid_t pid, unique_fd fd, std::error_code unpinned_by) noexcept
        : pid_(pid), fd_(std::move(fd)), unpinned_by_(unpinned_by) {}

    pid_t pid_;
    unique_fd fd_;
    std::error_code unpinned_by_;
};

// Handles for the pids a scan matched to rule, each proven by detail::pin;
// the dropped ones are left out, and counted as uninspected where they
// could not be looked at again.  Apart from find_processes() so that a test
// can reuse a pid between the two.
inline result<found<process>> detail::handles_for(const std::vector<int> &pids,
                                                  const detail::match_rule &rule) {
    found<process> handles;
    handles.matches.reserve(pids.size());
    for (const int pid : pids) {
        const pinned_pid p = pin(pid, rule);
        if (p.error != 0)
            return failure(p.error);
        if (p.found)
            handles.matches.push_back(process(pid, unique_fd(p.fd), error_of(p.unpinned_by)));
        handles.uninspected += p.uninspectable ? 1 : 0;
    }
    return handles;
}

// Handles of every process find_pids() finds, each proven to be the
// process the scan matched (see above), and the count of those it could
// not inspect.  Errors: those of find_pids(); the failing pidfd_open() or
// poll() but for the fall-backs above.  Allocates two vectors, and a
// descriptor a handle.
inline result<found<process>> find_processes(const char *name, const find_options &options = {}) {
    const auto pids = find_pids(name, options);
    if (!pids.has_value())
        return unexpected(pids.error());
    auto handles = detail::handles_for(pids->matches, detail::rule_for(name, options));
    if (handles.has_value())
        handles->uninspected += pids->uninspected;
    return handles;
}
inline result<found<process>> find_processes(const std::string &name,
                                             const find_options &options = {}) {
    return find_processes(detail::c_string(name), options);
}

} // namespace morv

#endif // MORV_PROCESS_HPP
