// SPDX-License-Identifier: MIT
#include "fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace morv_test {
namespace {

// Builds throwaway directory trees and runs a function in a child process whose root is such a
// tree. Setup steps abort through must, while a refused namespace or chroot is reported as a skip.
// The child sends text back over a pipe, and its exit status tells whether that text is a result
// or the reason it could not enter.
constexpr int exit_cannot_enter = 77;

void must(bool ok, const char *what, const std::string &arg) {
    if (!ok) {
        std::fprintf(stderr, "fixture: %s %s: %s\n", what, arg.c_str(), std::strerror(errno));
        std::abort();
    }
}

// Makes a directory for each slash after the first: "/t/dev/mtd0" yields /t and /t/dev, but not
// mtd0 itself.
void make_parents(const std::string &full) {
    for (std::size_t at = 1; (at = full.find('/', at)) != std::string::npos; ++at) {
        const std::string dir = full.substr(0, at);
        must(::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, "mkdir", dir);
    }
}

// Without O_CREAT in extra_flags the file must already exist. The text goes out in a single write,
// which the kernel requires for id maps, and a short write counts as failure.
bool write_text(const char *path, const std::string &text, int extra_flags = 0) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC | extra_flags, 0644);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

int remove_entry(const char *path, const struct stat *, int, FTW *) {
    return remove(path);
}

} // namespace

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

void write_file(const std::string &path, const std::string &text) {
    must(write_text(path.c_str(), text, O_CREAT | O_TRUNC), "write", path);
}

bool enter_user_namespace(std::string &why) {
    // Read before unshare: until a map is written, the new namespace shows the overflow ids
    // instead.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        why = std::string("unshare(CLONE_NEWUSER|CLONE_NEWNS): ") + std::strerror(errno);
        return false;
    }
    (void)write_text("/proc/self/setgroups", "deny");
    // An unprivileged process may write gid_map only after setgroups is "deny", hence the order.
    // For uid 1000 the line is "0 1000 1": one id, root inside, 1000 outside.
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        why = std::string("writing the id maps: ") + std::strerror(errno);
        return false;
    }
    return true;
}

temp_tree::temp_tree() {
    const char *base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/morv_tree_XXXXXX";
    must(mkdtemp(templ.data()) != nullptr, "mkdtemp", templ);
    root_ = templ;
}

// Only the last component is made here, and a root that already exists aborts.
temp_tree::temp_tree(std::string root) : root_(std::move(root)), owned_(false) {
    must(::mkdir(root_.c_str(), 0755) == 0, "mkdir", root_);
}

temp_tree::~temp_tree() {
    // FTW_DEPTH empties a directory before removing it; FTW_PHYS removes a symlink itself and
    // never walks into its target.
    if (owned_)
        nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void temp_tree::write(const std::string &rel, const std::string &content) const {
    const std::string full = path(rel);
    make_parents(full);
    write_file(full, content);
}

void temp_tree::mkdir(const std::string &rel) const {
    // The trailing slash makes make_parents create the last component too.
    const std::string full = path(rel) + "/";
    make_parents(full);
}

void temp_tree::symlink(const std::string &rel, const std::string &target) const {
    const std::string full = path(rel);
    make_parents(full);
    must(::symlink(target.c_str(), full.c_str()) == 0, "symlink", full);
}

chroot_result run_in_chroot(const std::string &root, const std::function<std::string()> &body) {
    int channel[2];
    must(pipe2(channel, O_CLOEXEC) == 0, "pipe", root);
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t child = fork();
    must(child >= 0, "fork", root);
    if (child == 0) {
        close(channel[0]);
        std::string why;
        bool entered = geteuid() == 0 || enter_user_namespace(why);
        if (entered && (chroot(root.c_str()) != 0 || chdir("/") != 0)) {
            why = "chroot: " + std::string(std::strerror(errno));
            entered = false;
        }
        const std::string text = entered ? body() : why;
        (void)!write(channel[1], text.data(), text.size());
        std::fflush(stdout);
        _exit(entered ? 0 : exit_cannot_enter);
    }
    // While the parent holds a write end, read_all would never see the end of the pipe.
    close(channel[1]);
    chroot_result result;
    // Read before waiting: a child with more text than the pipe holds would block in write and
    // never exit.
    result.output = read_all(channel[0]);
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.ran = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == exit_cannot_enter) {
        result.skip_reason = "cannot chroot into a fixture tree here (" + result.output + ")";
        result.output.clear();
    } else {
        // A crash counts as run, so it is not skipped. The number is the raw wait status: exit
        // code 1 shows as 256.
        result.ran = true;
        result.output = "child failed, status " + std::to_string(status) + ": " + result.output;
    }
    return result;
}

} // namespace morv_test
