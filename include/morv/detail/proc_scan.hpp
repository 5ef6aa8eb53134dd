// SPDX-License-Identifier: MIT
//
// Which processes run a program of a given file name: the one rule that the
// lookups, the handles' re-check and both tools' pidof and stop share, and
// the scan of /proc that applies it.  Plain functions that allocate nothing
// and use nothing of the C++ run time, as pidfd.hpp; errors are errno
// values, returned.  Nothing here is for callers outside the library's own
// tree.
#ifndef MORV_DETAIL_PROC_SCAN_HPP
#define MORV_DETAIL_PROC_SCAN_HPP

#include <morv/detail/cxx17.hpp>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <string_view>

namespace morv::detail {

// Whether name can be an executable's file name at all: not empty, not "."
// or "..", at most NAME_MAX bytes, no '/' (a path is never a file name) and
// no NUL.
constexpr bool is_file_name(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX)
        return false;
    for (const char c : name)
        // cppcheck-suppress useStlAlgorithm ; <algorithm> is not constexpr before C++20
        if (c == '/' || c == '\0')
            return false;
    return true;
}

// What a lookup asks for.
struct match_rule {
    std::string_view name;
    // Also busybox or toybox applets called name, and scripts of that file
    // name run by their interpreter, as pidof -x.
    bool applets_and_scripts = false;
    // Only processes whose effective uid is user.
    bool by_user = false;
    uid_t user = 0;
};

// What one process is to a rule.
enum class seen : unsigned char {
    other,        // another program, gone, or no program at all (a kernel thread)
    match,        // runs the program
    uninspectable // not the caller's to look at (or the look failed): it may be one
};

// A directory's entries read with getdents64 into a buffer of its own:
// readdir() would allocate its stream.
class dir_entries {
  public:
    explicit dir_entries(const char *path) noexcept
        : fd_(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}
    ~dir_entries() {
        if (fd_ >= 0)
            (void)::close(fd_);
    }
    dir_entries(const dir_entries &) = delete;
    dir_entries &operator=(const dir_entries &) = delete;
    dir_entries(dir_entries &&) = delete;
    dir_entries &operator=(dir_entries &&) = delete;

    // The errno of the open or of a read; 0 while all is well.
    int error() const noexcept { return error_; }

    // The next entry's name; null at the end, or on an error.
    const char *next() noexcept {
        if (fd_ < 0)
            return nullptr;
        if (pos_ >= len_) {
            const long n = ::syscall(SYS_getdents64, fd_, buf_, sizeof buf_);
            if (n <= 0) {
                error_ = n < 0 ? errno : 0;
                return nullptr;
            }
            len_ = n;
            pos_ = 0;
        }
        // struct linux_dirent64: inode, offset (8 bytes each), record
        // length (2), type (1), name.
        unsigned short reclen = 0;
        (void)memcpy(&reclen, buf_ + pos_ + 16, sizeof reclen);
        const char *name = buf_ + pos_ + 19;
        pos_ += reclen;
        return name;
    }

  private:
    int fd_;
    int error_;
    long len_ = 0;
    long pos_ = 0;
    char buf_[1024] = {}; // a scan nests two: little stack for a small thread's
};

// The id a /proc entry name is, or 0 (self, sys, ...).
inline pid_t pid_of(const char *entry) noexcept {
    long pid = 0;
    for (const char *c = entry; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || pid > INT_MAX / 10)
            return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid > INT_MAX ? 0 : static_cast<pid_t>(pid);
}

// The executable of pid: its exe link read into target (size bytes), and
// the link that was read in link (at least 64 bytes).  A process whose main
// thread has ended while others run has no exe link of its own: one of its
// live threads' is read.  The target's length, or -errno: ENOENT when it
// has none (gone, a zombie, a kernel thread); ENAMETOOLONG when it does not
// fit.
inline long read_exe(pid_t pid, char *target, size_t size, char *link) noexcept {
    (void)snprintf(link, 64, "/proc/%d/exe", static_cast<int>(pid));
    ssize_t n = ::readlink(link, target, size);
    if (n < 0 && errno == ENOENT) {
        char tasks[32];
        (void)snprintf(tasks, sizeof tasks, "/proc/%d/task", static_cast<int>(pid));
        dir_entries threads(tasks);
        while (const char *entry = threads.next()) {
            const pid_t tid = pid_of(entry);
            if (tid <= 0 || tid == pid)
                continue;
            (void)snprintf(link, 64, "/proc/%d/task/%d/exe", static_cast<int>(pid),
                           static_cast<int>(tid));
            n = ::readlink(link, target, size);
            if (n >= 0 || errno != ENOENT)
                break;
        }
        if (n < 0)
            errno = ENOENT;
    }
    if (n < 0)
        return -errno;
    return static_cast<size_t>(n) >= size ? -ENAMETOOLONG : n;
}

// The file name of a path: what follows its last '/'.
constexpr std::string_view file_name_of(std::string_view path) noexcept {
    // substr() could throw, which would need the C++ run time.
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos
               ? path
               : std::string_view(path.data() + slash + 1, path.size() - slash - 1);
}

// path as pid sees it: inside its root, or its working directory for a
// relative one, into where (PATH_MAX + 64 bytes); false when it is empty or
// does not fit.
inline bool seen_by(pid_t pid, std::string_view path, char *where) noexcept {
    if (path.empty())
        return false;
    const int n =
        snprintf(where, PATH_MAX + 64, "/proc/%d/%s%.*s", static_cast<int>(pid),
                 path[0] == '/' ? "root" : "cwd/", static_cast<int>(path.size()), path.data());
    return n > 0 && n < PATH_MAX + 64;
}

// Whether path is the file that st describes: 1, 0 (no such file, or
// another), or -1 when that cannot be told.
inline int is_file(const char *path, const struct stat &st) noexcept {
    struct stat other {};
    if (::stat(path, &other) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ? 0 : -1;
    return other.st_dev == st.st_dev && other.st_ino == st.st_ino ? 1 : 0;
}

constexpr std::string_view deleted_mark = " (deleted)";

constexpr bool ends_with_mark(std::string_view path) noexcept {
    return path.size() > deleted_mark.size() &&
           std::string_view(path.data() + path.size() - deleted_mark.size(), deleted_mark.size()) ==
               deleted_mark;
}

// The path of the executable that target (read from pid's exe link) names:
// without the " (deleted)" the kernel adds once the file's path no longer
// names it (removed, or replaced by a rename), and with it when it is the
// file's real name, where the path still names the running file, as the
// caller sees it (a chrooted process's link is read in the caller's view)
// or as pid does.  Empty when that cannot be told.
inline std::string_view executable_path(pid_t pid, std::string_view target,
                                        const struct stat &running) noexcept {
    if (!ends_with_mark(target))
        return target;
    const size_t kept = target.size() - deleted_mark.size();
    char path[PATH_MAX + 64];
    (void)snprintf(path, sizeof path, "%.*s", static_cast<int>(target.size()), target.data());
    const int mine = is_file(path, running);
    const int its = mine == 1 || !seen_by(pid, target, path) ? 0 : is_file(path, running);
    if (mine == 1 || its == 1)
        return target;
    if (mine < 0 || its < 0)
        return std::string_view();
    return std::string_view(target.data(), kept);
}

// Reads what path holds from its start into buf: the count, or -errno.
inline ssize_t read_start(const char *path, char *buf, size_t size, int flags = 0) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | flags);
    if (fd < 0)
        return -errno;
    ssize_t n;
    do
        n = ::read(fd, buf, size);
    while (n < 0 && errno == EINTR);
    const int err = errno;
    (void)::close(fd);
    return n < 0 ? -err : n;
}

// The first words of pid's command line in words[0..2] (empty where there
// are fewer): 0, or -errno.
inline int first_words(pid_t pid, std::string_view (&words)[3], char *buf, size_t size) noexcept {
    char path[32];
    (void)snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    const ssize_t n = read_start(path, buf, size);
    if (n < 0)
        return static_cast<int>(n);
    size_t at = 0;
    for (auto &word : words) {
        const size_t end = at < static_cast<size_t>(n)
                               ? std::string_view(buf + at, static_cast<size_t>(n) - at).find('\0')
                               : std::string_view::npos;
        if (end == std::string_view::npos) {
            word = std::string_view(); // a word cut at the end of the read is no word
            at = static_cast<size_t>(n);
            continue;
        }
        word = std::string_view(buf + at, end);
        at += end + 1;
    }
    return 0;
}

// A script's "#!" line: the interpreter's path and the one option word.
struct shebang {
    char line[256] = {};
    std::string_view interpreter;
    std::string_view option;
};

// Reads the "#!" line of the regular file at path: 1, 0 (no such file, or
// one that is no script), or -errno.  Only a regular file is opened:
// opening a FIFO or a device could block or act.
inline int read_shebang(const char *path, shebang &s) noexcept {
    struct stat st {};
    if (::stat(path, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ? 0 : -errno;
    if (!S_ISREG(st.st_mode))
        return 0;
    const ssize_t n = read_start(path, s.line, sizeof s.line - 1, O_NONBLOCK);
    if (n < 0)
        return n == -ENOENT ? 0 : static_cast<int>(n);
    s.line[n] = '\0';
    if (n < 2 || s.line[0] != '#' || s.line[1] != '!')
        return 0;
    // As the kernel reads it: the interpreter, then the rest of the line,
    // trimmed, as one word.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t i = 2;
    while (blank(s.line[i]))
        ++i;
    const size_t start = i;
    while (s.line[i] != '\0' && s.line[i] != '\n' && !blank(s.line[i]))
        ++i;
    s.interpreter = std::string_view(s.line + start, i - start);
    while (blank(s.line[i]))
        ++i;
    size_t end = i;
    while (s.line[end] != '\0' && s.line[end] != '\n')
        ++end;
    while (end > i && blank(s.line[end - 1]))
        --end;
    s.option = std::string_view(s.line + i, end - i);
    return s.interpreter.empty() ? 0 : 1;
}

// The script pid runs as path (its argv word), or holds open under that
// file name, when it has moved since (a cd, a removal): the "#!" line in s.
// 1, 0, or -errno.
inline int script_of(pid_t pid, std::string_view path, std::string_view name, shebang &s) noexcept {
    char where[PATH_MAX + 64];
    if (seen_by(pid, path, where))
        if (const int r = read_shebang(where, s); r != 0)
            return r;
    // A shell keeps its script open.
    char fds[32];
    (void)snprintf(fds, sizeof fds, "/proc/%d/fd", static_cast<int>(pid));
    dir_entries open_files(fds);
    while (const char *entry = open_files.next()) {
        if (pid_of(entry) <= 0 && std::string_view(entry) != "0")
            continue;
        char link[64];
        (void)snprintf(link, sizeof link, "/proc/%d/fd/%s", static_cast<int>(pid), entry);
        char target[PATH_MAX];
        const ssize_t n = ::readlink(link, target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
            continue;
        std::string_view file(target, static_cast<size_t>(n));
        if (ends_with_mark(file))
            file = std::string_view(target, file.size() - deleted_mark.size());
        if (file.find('/') != std::string_view::npos && file_name_of(file) == name)
            if (const int r = read_shebang(link, s); r != 0)
                return r;
    }
    return 0;
}

// Whether command, as pid's PATH would find it, is the running file: the
// interpreter a "#!/usr/bin/env command" line runs.
inline int on_path_is(pid_t pid, std::string_view command, const struct stat &running) noexcept {
    if (command.empty() || command.find('/') != std::string_view::npos)
        return 0;
    int told = 0;
    for (const char *dir :
         {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        char path[PATH_MAX + 64];
        const int n = snprintf(path, sizeof path, "/proc/%d/root%s/%.*s", static_cast<int>(pid),
                               dir, static_cast<int>(command.size()), command.data());
        if (n <= 0 || static_cast<size_t>(n) >= sizeof path)
            continue;
        const int r = is_file(path, running);
        if (r > 0)
            return 1;
        told = r < 0 ? r : told;
    }
    return told;
}

// Whether an executable of file name exe is what command names, as
// python3.11 is python3 and python3 is python3: the name, then a version.
constexpr bool runs_command(std::string_view exe, std::string_view command) noexcept {
    return !command.empty() && exe.size() >= command.size() &&
           std::string_view(exe.data(), command.size()) == command &&
           (exe.size() == command.size() || exe[command.size()] == '.' ||
            (exe[command.size()] >= '0' && exe[command.size()] <= '9'));
}

// Whether pid, running the executable exe (its file name) whose file is
// running, is an applet called name of a multi-call binary, or the
// interpreter its "#!" line names of a script of that file name: 1, 0, or
// -1 when that cannot be told.
inline int runs_as(pid_t pid, std::string_view exe, const struct stat &running,
                   std::string_view name) noexcept {
    char buf[2048];
    std::string_view argv[3];
    if (const int err = first_words(pid, argv, buf, sizeof buf); err != 0)
        return err == -ENOENT || err == -ESRCH ? 0 : -1;
    if (exe == "busybox" || exe == "toybox") {
        const std::string_view applet = file_name_of(argv[0]) == exe ? argv[1] : argv[0];
        if (file_name_of(applet) == name)
            return 1;
    }
    int told = 0;
    // The script is the interpreter's first word, or its second after the
    // one option word a "#!" line passes.
    for (int i = 1; i <= 2; ++i) {
        if (file_name_of(argv[i]) != name)
            continue;
        shebang s;
        const int r = script_of(pid, argv[i], name, s);
        if (r <= 0) {
            told = r < 0 ? -1 : told;
            continue;
        }
        char interpreter[PATH_MAX + 64];
        int is = 0;
        if (file_name_of(s.interpreter) == "env")
            // "#!/usr/bin/env python3": env has run python3 with the script,
            // found on its PATH, where python3 may name python3.11.
            is = i != 1 ? 0 : runs_command(exe, s.option) ? 1 : on_path_is(pid, s.option, running);
        else if (i == 1 || argv[1] == s.option)
            is = seen_by(pid, s.interpreter, interpreter) ? is_file(interpreter, running) : 0;
        if (is > 0)
            return 1;
        told = is < 0 ? -1 : told;
    }
    return told;
}

// Whether pid's effective uid is user: 1, 0, or -errno.
inline int owned_by(pid_t pid, uid_t user) noexcept {
    char path[32];
    char status[1024]; // Uid: is in the first lines
    (void)snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    const ssize_t n = read_start(path, status, sizeof status - 1);
    if (n < 0)
        return static_cast<int>(n);
    status[n] = '\0';
    // "Uid:\treal\teffective\t...".
    const char *uid = strstr(status, "\nUid:");
    if (uid == nullptr)
        return -EIO;
    char *end = nullptr;
    (void)strtoul(uid + 5, &end, 10);
    const char *after_real = end;
    const unsigned long effective = strtoul(after_real, &end, 10);
    if (end == after_real)
        return -EIO;
    return effective == static_cast<unsigned long>(user) ? 1 : 0;
}

// Whether pid is a kernel thread, which runs no program: its exe link is
// refused to a caller without CAP_SYS_PTRACE as another user's would be.
inline bool is_kernel_thread(pid_t pid) noexcept {
    char path[32];
    char stat[512];
    (void)snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const ssize_t n = read_start(path, stat, sizeof stat - 1);
    if (n <= 0)
        return false;
    stat[n] = '\0';
    // The name may hold anything, but ends at the last ')'.
    const char *field = strrchr(stat, ')');
    if (field == nullptr)
        return false;
    // ") state ppid pgrp session tty_nr tpgid flags": seven spaces on.
    for (int skip = 0; skip < 7 && field != nullptr; ++skip)
        field = strchr(field + 1, ' ');
    if (field == nullptr)
        return false;
    char *end = nullptr;
    const unsigned long flags = strtoul(field, &end, 10);
    constexpr unsigned long pf_kthread = 0x00200000;
    return end != field && (flags & pf_kthread) != 0;
}

// What pid is to rule.  Processes of other users than rule.user are other
// programs; among the rest, one that cannot be looked at (another user's
// exe link, to a caller without CAP_SYS_PTRACE) may run the program.
inline seen examine(pid_t pid, const match_rule &rule) noexcept {
    if (rule.by_user) {
        const int mine = owned_by(pid, rule.user);
        if (mine == 0 || mine == -ENOENT || mine == -ESRCH)
            return seen::other;
        if (mine < 0)
            return seen::uninspectable;
    }
    char link[64];
    char target[PATH_MAX];
    const long n = read_exe(pid, target, sizeof target, link);
    if (n == -ENOENT || n == -ESRCH)
        return seen::other;
    if (n < 0)
        return (n == -EACCES || n == -EPERM) && is_kernel_thread(pid) ? seen::other
                                                                      : seen::uninspectable;
    const std::string_view read(target, static_cast<size_t>(n));
    if (read.find('/') == std::string_view::npos)
        return seen::other;
    struct stat running {};
    const bool known =
        (!ends_with_mark(read) && !rule.applets_and_scripts) || ::stat(link, &running) == 0;
    if (!known)
        return errno == ENOENT || errno == ESRCH ? seen::other : seen::uninspectable;
    const std::string_view path = executable_path(pid, read, running);
    if (path.empty())
        return seen::uninspectable;
    const std::string_view exe = file_name_of(path);
    if (exe == rule.name)
        return seen::match;
    if (!rule.applets_and_scripts)
        return seen::other;
    const int as = runs_as(pid, exe, running, rule.name);
    return as > 0 ? seen::match : as < 0 ? seen::uninspectable : seen::other;
}

// 0 when the ids of this /proc are the caller's own pid namespace's; EXDEV
// when they are another's (a pid namespace without a /proc of its own, a
// container given the host's), where a handle made from one would name a
// stranger; or the errno of a failed look.  The proof is that NSpid, the
// caller's id in each namespace from /proc's down to its own, has one
// field; /proc/self being getpid() is not, as the two can coincide.
// sees_all: whether the caller holds CAP_SYS_PTRACE (CapEff), from which no
// hidepid= hides a process.
inline int proc_is_ours(bool &sees_all) noexcept {
    char status[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? EXDEV : errno; // /proc lists no process of this caller
    size_t got = 0;
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd, status + got, sizeof status - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        err = n < 0 ? errno : 0;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    (void)::close(fd);
    if (err != 0)
        return err;
    status[got] = '\0';
    constexpr unsigned cap_sys_ptrace = 19;
    const char *caps = strstr(status, "\nCapEff:");
    sees_all = caps != nullptr && ((strtoull(caps + 8, nullptr, 16) >> cap_sys_ptrace) & 1U) != 0;
    const char *nspid = strstr(status, "\nNSpid:");
    if (nspid != nullptr) {
        int fields = 0;
        long first = -1;
        for (const char *c = nspid + 7; *c != '\0' && *c != '\n';) {
            if (*c == ' ' || *c == '\t') {
                ++c;
                continue;
            }
            char *end = nullptr;
            const long id = strtol(c, &end, 10);
            if (end == c)
                return EIO;
            if (fields++ == 0)
                first = id;
            c = end;
        }
        return fields == 1 && first == static_cast<long>(::getpid()) ? 0 : EXDEV;
    }
    // Before Linux 4.1 there is no NSpid: /proc/self is the best there is.
    char self[32] = {};
    const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
    return n > 0 && pid_of(self) == ::getpid() ? 0 : EXDEV;
}

// Whether the caller's /proc is mounted with hidepid=invisible (2) or
// ptraceable (4), which leave out of the listing the processes it may not
// inspect: from /proc/self/mountinfo, read a line at a time.
inline bool proc_hides_processes() noexcept {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true; // cannot tell: it may
    char buf[1024];
    size_t held = 0;
    bool hides = false;
    for (;;) {
        ssize_t n;
        do
            n = ::read(fd, buf + held, sizeof buf - 1 - held);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            hides = true;
            break;
        }
        held += static_cast<size_t>(n);
        buf[held] = '\0';
        char *line = buf;
        for (char *end; (end = strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            // "id parent dev root MOUNT-POINT options... - proc SOURCE OPTIONS":
            // the last mount at /proc is the one the caller sees.
            char point[16] = {};
            const char *fs = strstr(line, " - proc ");
            if (sscanf(line, "%*s %*s %*s %*s %15s", point) == 1 &&
                std::string_view(point) == "/proc" && fs != nullptr)
                hides = strstr(fs, "hidepid=invisible") != nullptr ||
                        strstr(fs, "hidepid=ptraceable") != nullptr ||
                        strstr(fs, "hidepid=2") != nullptr || strstr(fs, "hidepid=4") != nullptr;
        }
        const size_t rest = held - static_cast<size_t>(line - buf);
        if (n == 0)
            break;
        // A line longer than the buffer names no /proc mount worth reading.
        held = rest == sizeof buf - 1 ? 0 : rest;
        (void)memmove(buf, line, held);
    }
    (void)::close(fd);
    return hides;
}

// Calls on_match(pid) for every process of /proc that runs the program of
// rule, in /proc order, and counts in uninspected those that may but could
// not be looked at, and one for all that /proc hides.  on_match returns 0 to go on, or an errno
// that ends the scan.  0, or the errno: that of opening or reading /proc (ENOENT where it lists no
// process at all: nothing is mounted there), EXDEV from proc_is_ours(), or on_match's.
template <class OnMatch>
int scan(const match_rule &rule, int &uninspected, OnMatch &&on_match) noexcept {
    dir_entries proc("/proc");
    if (proc.error() != 0)
        return proc.error();
    bool listed = false;
    bool sees_all = false;
    while (const char *entry = proc.next()) {
        const pid_t pid = pid_of(entry);
        if (pid <= 0)
            continue;
        // Once it lists a process: an empty directory is no /proc at all.
        if (!listed)
            if (const int err = proc_is_ours(sees_all); err != 0)
                return err;
        listed = true;
        const seen what = examine(pid, rule);
        if (what == seen::uninspectable) {
            ++uninspected;
        } else if (what == seen::match) {
            if (const int err = on_match(pid); err != 0)
                return err;
        }
    }
    if (proc.error() != 0)
        return proc.error();
    if (!listed)
        return ENOENT;
    // A /proc mounted hidepid=invisible lists no process the caller may not
    // inspect, and how many there are cannot be told.
    if (!sees_all && proc_hides_processes())
        ++uninspected;
    return 0;
}

} // namespace morv::detail

#endif // MORV_DETAIL_PROC_SCAN_HPP
