// SPDX-License-Identifier: MIT
//
// Processes by the file name of their executable: their ids (find_pids),
// and handles that name one process whatever becomes of its pid
// (find_processes, process).
#ifndef MORV_PROCESS_HPP
#define MORV_PROCESS_HPP

#include <morv/detail/cxx17.hpp>
#include <morv/detail/pidfd.hpp>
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
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace morv {

namespace detail {

constexpr int first_pid_capacity = 8; // most names run once or twice

// The capacity of the scan after one that filled max ids: 4 times as many,
// while they and the ending 0 fit an int and a vector of max_slots; 0 when
// no larger scan can be made.
constexpr int next_pid_capacity(int max, std::size_t max_slots) noexcept {
    if (max > INT_MAX / 4 - 1)
        return 0;
    const int next = max * 4;
    return static_cast<std::size_t>(next) + 1 > max_slots ? 0 : next;
}

} // namespace detail

// The ids of every process whose executable file is called name, in /proc
// order, of those the caller may inspect: a service user sees no root
// daemon (its exe link is not readable), so an empty list means "none that
// I can see", not "none".  When a scan fills its array, it scans again
// with a larger one, so the list is one whole scan.  Errors: the C call's
// (ENOENT when /proc is missing or empty, after its message); EINVAL for a
// null name, and for one that can never match (empty, a path such as
// "/bin/sleep", a NUL inside a std::string), which the C call would answer
// with "none running".  Allocates the vector (and the C call's
// directory stream).
inline result<std::vector<int>> find_pids(const char *name) {
    if (name == nullptr || !detail::is_file_name(name))
        return detail::failure(EINVAL);
    std::vector<int> pids;
    for (int max = detail::first_pid_capacity; max != 0;
         max = detail::next_pid_capacity(max, pids.max_size())) {
        pids.resize(static_cast<std::size_t>(max) + 1); // and the ending 0
        int count = 0;
        if (morv_lib_find_pid_by_name(name, pids.data(), max, &count) != 0)
            return detail::failure(errno);
        if (count < max) {
            pids.resize(static_cast<std::size_t>(count));
            return pids;
        }
    }
    return detail::failure(EOVERFLOW); // more processes than ids
}
inline result<std::vector<int>> find_pids(const std::string &name) {
    return find_pids(detail::c_string(name));
}

// Handles, not numbers: a pid names whichever process holds it now, and a
// daemon that exits leaves its pid to the next process.  A process handle
// holds a pidfd (Linux 5.3), which names one process for as long as it is
// open, and is made only after the pidfd is proven to be the process the
// scan matched (detail::pin: the pid is opened, its exe link read again,
// and the pidfd found not yet readable).  Where the kernel has no pidfds
// (ENOSYS, before 5.3), or the descriptor limit is reached (EMFILE,
// ENFILE), a handle holds the bare pid, checked by its link again, and says
// so: pinned() is false and unpinned_by() tells why.  Its calls work, by
// pid, with the hole a pid has, and without a descriptor: a process whose
// exe link is gone has exited to them, which a process whose main thread
// ended while others run also looks like.  (With no descriptor free at all
// the scan itself fails, EMFILE.)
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
result<std::vector<process>> handles_for(const std::vector<int> &pids, std::string_view name);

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
    friend result<std::vector<process>> detail::handles_for(const std::vector<int> &,
                                                            std::string_view);
    process(pid_t pid, unique_fd fd, std::error_code unpinned_by) noexcept
        : pid_(pid), fd_(std::move(fd)), unpinned_by_(unpinned_by) {}

    pid_t pid_;
    unique_fd fd_;
    std::error_code unpinned_by_;
};

namespace detail {

// Whether the ids of this /proc are the caller's own: in a pid namespace
// without a /proc of its own they are another namespace's, and a handle made
// from one would name a stranger.
inline bool proc_is_ours() noexcept {
    char self[32] = {};
    const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
    char *end = nullptr;
    const long pid = n > 0 ? std::strtol(self, &end, 10) : -1;
    return n > 0 && *end == '\0' && pid == static_cast<long>(::getpid());
}

} // namespace detail

// Handles for the pids a scan matched to name, each proven by detail::pin;
// the dropped ones are left out.  Apart from find_processes() so that a
// test can reuse a pid between the two.
inline result<std::vector<process>> detail::handles_for(const std::vector<int> &pids,
                                                        std::string_view name) {
    std::vector<process> found;
    found.reserve(pids.size());
    for (const int pid : pids) {
        const pinned_pid p = pin(pid, name);
        if (p.error != 0)
            return failure(p.error);
        if (p.found)
            found.push_back(process(pid, unique_fd(p.fd), error_of(p.unpinned_by)));
    }
    return found;
}

// Handles of every process whose executable file is called name, of those
// the caller may inspect, each proven to be the process the scan matched
// (see above).  Errors: those of find_pids(); EXDEV when this /proc is not
// the caller's pid namespace's (its /proc/self is not getpid()), where every
// id would be another namespace's; the failing pidfd_open() or poll() but
// for the fall-backs above.  Allocates the vector, and a descriptor a
// handle.
inline result<std::vector<process>> find_processes(const char *name) {
    const auto pids = find_pids(name);
    if (!pids.has_value())
        return unexpected(pids.error());
    if (!detail::proc_is_ours())
        return detail::failure(EXDEV);
    return detail::handles_for(*pids, name);
}
inline result<std::vector<process>> find_processes(const std::string &name) {
    return find_processes(detail::c_string(name));
}

} // namespace morv

#endif // MORV_PROCESS_HPP
