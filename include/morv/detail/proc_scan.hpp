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
    char buf_[4096];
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

// Whether path, as pid sees it, is the file that st describes: 1, 0 (no
// such file, or another), or -1 when that cannot be told.
inline int names_file(pid_t pid, std::string_view path, const struct stat &st) noexcept {
    char where[PATH_MAX + 64];
    struct stat other {};
    if (!seen_by(pid, path, where))
        return 0;
    if (::stat(where, &other) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    return other.st_dev == st.st_dev && other.st_ino == st.st_ino ? 1 : 0;
}

constexpr std::string_view deleted_mark = " (deleted)";

// The path of the executable that target (read from link) names: without
// the " (deleted)" the kernel adds once the file's path no longer names
// it (removed, or replaced by a rename), and with it when it is the file's
// real name, where the path still names the running file.  Empty when
// that cannot be told.
inline std::string_view executable_path(pid_t pid, std::string_view target,
                                        const char *link) noexcept {
    const size_t kept = target.size() - deleted_mark.size();
    if (target.size() <= deleted_mark.size() ||
        std::string_view(target.data() + kept, deleted_mark.size()) != deleted_mark)
        return target;
    struct stat running {};
    if (::stat(link, &running) != 0)
        return std::string_view();
    const int same = names_file(pid, target, running);
    if (same != 0)
        return same > 0 ? target : std::string_view();
    return std::string_view(target.data(), kept);
}

// The first words of pid's command line in words[0..2] (empty where there
// are fewer); false when it cannot be read.
inline bool first_words(pid_t pid, std::string_view (&words)[3], char *buf, size_t size) noexcept {
    char path[32];
    (void)snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n;
    do
        n = ::read(fd, buf, size);
    while (n < 0 && errno == EINTR);
    (void)::close(fd);
    if (n < 0)
        return false;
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
    return true;
}

// Whether path, as pid sees it, is a regular file that begins with "#!".
inline bool is_script(pid_t pid, std::string_view path) noexcept {
    char where[PATH_MAX + 64];
    struct stat st {};
    // Only a regular file is opened: opening a FIFO or a device can block or act.
    if (!seen_by(pid, path, where) || ::stat(where, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int fd = ::open(where, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    char magic[2] = {};
    const ssize_t got = ::read(fd, magic, sizeof magic);
    (void)::close(fd);
    return got == 2 && magic[0] == '#' && magic[1] == '!';
}

// Whether pid, running the executable of file name exe, is an applet
// called name of a multi-call binary, or runs a script of that file name.
inline bool runs_as(pid_t pid, std::string_view exe, std::string_view name) noexcept {
    char buf[4096];
    std::string_view argv[3];
    if (!first_words(pid, argv, buf, sizeof buf))
        return false;
    if (exe == "busybox" || exe == "toybox") {
        const std::string_view applet = file_name_of(argv[0]) == exe ? argv[1] : argv[0];
        if (file_name_of(applet) == name)
            return true;
    }
    // The script is the interpreter's first word, or its second after the
    // one option word a "#!" line may pass.
    for (const std::string_view script : {argv[1], argv[2]})
        if (file_name_of(script) == name && is_script(pid, script))
            return true;
    return false;
}

// Whether pid's effective uid is user: 1, 0, or -errno.
inline int owned_by(pid_t pid, uid_t user) noexcept {
    char path[32];
    char status[4096];
    (void)snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    ssize_t n;
    do
        n = ::read(fd, status, sizeof status - 1);
    while (n < 0 && errno == EINTR);
    const int err = errno;
    (void)::close(fd);
    if (n < 0)
        return -err;
    status[n] = '\0';
    const char *uid = strstr(status, "\nUid:");
    unsigned long real = 0, effective = 0;
    if (uid == nullptr || sscanf(uid + 5, "%lu %lu", &real, &effective) != 2)
        return -EIO;
    return effective == static_cast<unsigned long>(user) ? 1 : 0;
}

// What pid is to rule.  Processes of other users than rule.user are other
// programs; among the rest, one whose exe link cannot be read (another
// user's, to a caller without CAP_SYS_PTRACE) may run the program.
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
        return seen::uninspectable;
    const std::string_view path =
        executable_path(pid, std::string_view(target, static_cast<size_t>(n)), link);
    if (path.empty())
        return seen::uninspectable;
    const std::string_view exe = file_name_of(path);
    if (path.find('/') == std::string_view::npos)
        return seen::other;
    if (exe == rule.name)
        return seen::match;
    return rule.applets_and_scripts && runs_as(pid, exe, rule.name) ? seen::match : seen::other;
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
    bool init_listed = false;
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
        init_listed = init_listed || pid == 1;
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
    // Every pid namespace has a pid 1: where it is not listed, /proc hides
    // the processes the caller may not inspect (hidepid=invisible), and how
    // many cannot be told.  Those are never the caller's own.
    if (!init_listed && !sees_all && (!rule.by_user || rule.user != ::geteuid()))
        ++uninspected;
    return 0;
}

} // namespace morv::detail

#endif // MORV_DETAIL_PROC_SCAN_HPP
