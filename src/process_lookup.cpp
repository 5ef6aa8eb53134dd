// SPDX-License-Identifier: MIT
// Finding running processes by the file name of their executable.
#include "morv_lib_utility.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "export.h"

namespace {

// What the kernel appends to the exe link once the file was removed or
// replaced after the process started.
constexpr std::string_view deleted_mark = " (deleted)";

// "/proc/" + a pid of at most 10 digits + "/exe" fits with room to spare.
constexpr int link_path_size = 129;

// string_view's own starts_with/substr carry a throwing range check that would
// pull in the C++ run time; these never leave the view.
bool has_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool exe_matches(std::string_view target, std::string_view name) {
    const auto slash = target.rfind('/');
    if (slash == std::string_view::npos)
        return false;
    target.remove_prefix(slash + 1);
    if (!has_prefix(target, name))
        return false;
    target.remove_prefix(name.size());
    return target.empty() || target == deleted_mark;
}

// "/proc/" + entry + "/exe", or false when it would not fit; built by hand
// because snprintf's format parsing was the largest cost of a scan after
// the system calls.
bool format_link_path(std::string_view entry, char (&path)[link_path_size]) {
    constexpr std::string_view head = "/proc/";
    constexpr std::string_view tail = "/exe";
    if (head.size() + entry.size() + tail.size() >= sizeof path)
        return false;
    char *at = std::copy(head.begin(), head.end(), path);
    at = std::copy(entry.begin(), entry.end(), at);
    at = std::copy(tail.begin(), tail.end(), at);
    *at = '\0';
    return true;
}

enum class link_read { ok, skip, failed };

// Errors that mean "no executable to compare" rather than "could not look":
// kernel threads and processes that ended have no link, other users' ones
// may not be inspected, an entry may be no link at all, and a target past
// PATH_MAX is as unusable as a cut one.
bool is_no_link(int err) {
    switch (err) {
    case ENOENT:
    case ESRCH:
    case EACCES:
    case EPERM:
    case EINVAL:
    case ENOTDIR:
    case ENAMETOOLONG:
        return true;
    default:
        return false;
    }
}

// A cut target could end in another base name, so a target that fills the
// whole buffer is never compared.
link_read read_exe_target(const char *entry, char (&target)[PATH_MAX], std::string_view &out) {
    char link_path[link_path_size];
    if (!format_link_path(entry, link_path))
        return link_read::skip;
    const ssize_t len = readlink(link_path, target, sizeof target);
    if (len < 0)
        return is_no_link(errno) ? link_read::skip : link_read::failed;
    if (len >= static_cast<ssize_t>(sizeof target))
        return link_read::skip;
    out = std::string_view(target, static_cast<std::size_t>(len));
    return link_read::ok;
}

// A live /proc always lists the caller itself, whatever its user, hidepid=
// or pid namespace: a directory without a single process is an unmounted
// one, and answering "no such process" from it would start a second daemon.
int report_no_proc(int err) {
    (void)std::fputs("cannot open /proc", stdout);
    errno = err; // a failing stdout must not hide why
    return -1;
}

} // namespace

MORV_EXPORT int morv_lib_find_pid_by_name(const char *name, int *pids, int max,
                                          int *count) noexcept {
    if (name == nullptr || pids == nullptr || count == nullptr || max < 0)
        return -1;
    pids[0] = 0;
    *count = 0;
    const std::string_view wanted(name);

    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return report_no_proc(errno);

    char target[PATH_MAX];
    int found = 0;
    int failure = 0;          // a scan that could not look at every process is no answer
    bool any_process = false; // even with max 0: only a listing with one is a /proc
    for (;;) {
        errno = 0; // readdir() tells the end from an error only through errno
        const dirent *entry = readdir(proc);
        if (entry == nullptr) {
            failure = errno;
            break;
        }
        // atoi() gives 0 for self, thread-self, the dot entries and the rest.
        const int pid = std::atoi(entry->d_name); // NOLINT(cert-err34-c)
        if (pid == 0)
            continue;
        any_process = true;
        if (found >= max)
            break;
        std::string_view exe;
        const link_read link = read_exe_target(entry->d_name, target, exe);
        if (link == link_read::failed) {
            failure = errno;
            break;
        }
        if (link == link_read::ok && exe_matches(exe, wanted))
            pids[found++] = pid;
    }

    *count = found;
    pids[found] = 0;
    (void)closedir(proc); // the scan is over; a directory's close changes nothing of it
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    return any_process ? 0 : report_no_proc(ENOENT);
}
