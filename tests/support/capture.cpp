// SPDX-License-Identifier: MIT
#include "capture.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace morv_test {

std::string capture_stdout(const std::function<void()> &fn) {
    std::fflush(stdout);
    // memfd: works inside a chroot that has no /tmp, and never fills up like a pipe.
    const int sink = memfd_create("stdout", MFD_CLOEXEC);
    const int saved = dup(STDOUT_FILENO);
    if (sink < 0 || saved < 0 || dup2(sink, STDOUT_FILENO) < 0)
        std::abort();
    fn();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string out;
    char chunk[4096];
    lseek(sink, 0, SEEK_SET);
    for (ssize_t n; (n = read(sink, chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    close(sink);
    return out;
}

std::string listing_line(const std::vector<std::string> &names) {
    std::string line(100, ' ');
    for (std::size_t i = 0; i < names.size(); ++i)
        line.replace(25 * i, names[i].size(), names[i]);
    return line + "\n";
}

int open_descriptor_count() {
    // A leak takes the lowest free number, so it shows below this bound long
    // before the limit (which may be a million); the fuzzers count each run.
    constexpr int checked = 1024;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const int top = lim.rlim_cur < checked ? static_cast<int>(lim.rlim_cur) : checked;
    // One poll() asks about them all (a closed one comes back POLLNVAL): a
    // call a descriptor would be a thousand stops under strace.
    pollfd fds[checked];
    for (int fd = 0; fd < top; ++fd)
        fds[fd] = {fd, 0, 0};
    if (poll(fds, static_cast<nfds_t>(top), 0) < 0)
        return -1;
    int open = 0;
    for (int fd = 0; fd < top; ++fd)
        open += (fds[fd].revents & POLLNVAL) == 0 ? 1 : 0;
    return open;
}

} // namespace morv_test
