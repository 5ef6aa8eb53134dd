// SPDX-License-Identifier: MIT
// The conditions the device's services run in, made with the kernel's own
// means: each row forks a child that takes a private mount namespace, mounts
// a fresh /proc instance with the row's options (or leaves none), may drop
// to an unused user and group as a service does, and makes every call of
// the library there.  Natively and on the device image, as root; under
// user-mode emulation the host's /proc would answer for the emulator.
#include <gtest/gtest.h>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "morv/utility.hpp"
#include "morv_lib_utility.h"
#include "programs.h"
#include "report.h"

using morv_test::errno_name;
using morv_test::fields;
using morv_test::temp_tree;

namespace {

enum class proc_state {
    fresh,     // a new procfs instance, with the row's options
    unmounted, // the empty directory under it, as in early boot
    absent,    // a chroot without any /proc
};

struct condition {
    const char *name;
    bool service_user; // drops to an unused uid and gid
    proc_state proc;
    const char *proc_options;
    bool own_pid_namespace;
    bool sys_unmounted;
    bool read_only_root;
    // A jail as OpenWrt's procd makes one: a tmpfs root holding only the
    // program and its libraries, /proc (if any) with a read-only /proc/sys,
    // a read-only /sys, and a /dev of the six harmless nodes.
    bool jail;
    // The outcome, as "key=value;" fields:
    //   lookup  result/errno, ids  which sleepers were found (own: started
    //   by the caller under the condition; outer: by the test, as root,
    //   outside it), out  what the lookup printed;
    //   ostype, environ  fileRead of /proc/sys/kernel/ostype and of the
    //   root-only environ of the outer sleeper;
    //   mtd  mtd_open of a listed partition's name, with a readable file of
    //   that name in the working directory (partition, file, or -1/errno);
    //   nomtd  of a name in no listing and no directory; emmc  is_emmc_blk.
    // $emmc is the machine's own answer, outside any condition.
    const char *expected;
};

// What a root caller sees on a plain /proc.
#define AS_ROOT_FILES "ostype=0/-/Linux\\n;environ=0/-;"
#define AS_ROOT_STORAGE "mtd=partition;nomtd=-1/ENOENT;emmc=$emmc;"
#define NO_LISTING_STORAGE "mtd=file;nomtd=-1/ENOENT;"
// What the jail's program finds around it.
#define JAIL_SHAPE "dev=full,null,random,tty,urandom,zero;sys=EROFS;"

// name, service user, /proc, its options, own pid namespace, /sys not
// mounted, read-only root, jail, outcome.
const condition conditions[] = {
    {"RootPlainProc", false, proc_state::fresh, "", false, false, false, false,
     "lookup=0/-;ids=outer,own;out=;layer=outer,own/$root;" AS_ROOT_FILES AS_ROOT_STORAGE},
    // Other users' exe links are not the caller's to read: skipped by the C
    // call, never a failure; counted by the C++ layer, hidden ones too.  A root-only device is no
    // reason to open the name as a path.
    {"ServiceUserPlainProc", true, proc_state::fresh, "", false, false, false, false,
     "lookup=0/-;ids=own;out=;layer=own/uninspected;ostype=0/-/Linux\\n;environ=-1/EACCES/clear;"
     "mtd=-1/EACCES;nomtd=-1/ENOENT;emmc=$emmc;"},
    {"ServiceUserHidepidInvisible", true, proc_state::fresh, "hidepid=invisible", false, false,
     false, false,
     "lookup=0/-;ids=own;out=;layer=own/uninspected;ostype=0/-/Linux\\n;environ=-1/ENOENT/clear;"
     "mtd=-1/EACCES;nomtd=-1/ENOENT;emmc=$emmc;"},
    {"ServiceUserHidepidNoaccess", true, proc_state::fresh, "hidepid=noaccess", false, false, false,
     false,
     "lookup=0/-;ids=own;out=;layer=own/uninspected;ostype=0/-/Linux\\n;environ=-1/EPERM/clear;"
     "mtd=-1/EACCES;nomtd=-1/ENOENT;emmc=$emmc;"},
    // Only the process directories: no /proc/sys, no /proc/mtd.
    {"SubsetPid", false, proc_state::fresh, "subset=pid", false, false, false, false,
     "lookup=0/-;ids=outer,own;out=;layer=outer,own/$root;ostype=-1/ENOENT/clear;environ=0/"
     "-;" NO_LISTING_STORAGE "emmc=$emmc;"},
    {"ProcNotMounted", false, proc_state::unmounted, "", false, false, false, false,
     "lookup=-1/ENOENT;ids=;out=cannot open /proc;layer=ENOENT;ostype=-1/ENOENT/clear;"
     "environ=-1/ENOENT/clear;" NO_LISTING_STORAGE "emmc=$emmc;"},
    {"NoProcDirectory", false, proc_state::absent, "", false, false, false, false,
     "lookup=-1/ENOENT;ids=;out=cannot open /proc;layer=ENOENT;ostype=-1/ENOENT/clear;"
     "environ=-1/ENOENT/clear;" NO_LISTING_STORAGE "emmc=0/ENOENT;"},
    {"SysNotMounted", false, proc_state::fresh, "", false, true, false, false,
     "lookup=0/-;ids=outer,own;out=;layer=outer,own/$root;" AS_ROOT_FILES
     "mtd=partition;nomtd=-1/ENOENT;emmc=0/ENOENT;"},
    // Ids are the namespace's own, and only its processes are listed.
    {"OwnPidNamespace", false, proc_state::fresh, "", true, false, false, false,
     "lookup=0/-;ids=own;out=;layer=own/complete;ostype=0/-/Linux\\n;environ=-1/ENOENT/"
     "clear;" AS_ROOT_STORAGE},
    // The library writes nothing.
    {"ReadOnlyRoot", false, proc_state::fresh, "", false, false, true, false,
     "lookup=0/-;ids=outer,own;out=;layer=outer,own/$root;" AS_ROOT_FILES AS_ROOT_STORAGE
     "root=EROFS;"},
    // $jailmtd: a partition the kernel lists has no device node in the
    // jail (-1/ENOENT, never a path); where none is listed, the name is a
    // path in the jail.
    {"OpenWrtJail", false, proc_state::fresh, "", true, false, false, true,
     "lookup=0/-;ids=own;out=;layer=own/complete;ostype=0/-/Linux\\n;environ=-1/ENOENT/"
     "clear;mtd=$jailmtd;"
     "nomtd=-1/ENOENT;emmc=$emmc;" JAIL_SHAPE "procsys=EROFS;"},
    {"OpenWrtJailWithoutProc", false, proc_state::absent, "", true, false, false, true,
     "lookup=-1/ENOENT;ids=;out=cannot open /proc;layer=ENOENT;ostype=-1/ENOENT/clear;"
     "environ=-1/ENOENT/clear;" NO_LISTING_STORAGE "emmc=$emmc;" JAIL_SHAPE},
};

// Names the row in test output instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const condition &row, std::ostream *os) {
    *os << row.name;
}

std::string outcome(int r, int err) {
    return std::to_string(r) + "/" + (r < 0 ? errno_name(err) : "-");
}

// is_emmc_blk's answer and, for 0, its errno.
std::string emmc_outcome() {
    errno = 0;
    const int r = is_emmc_blk();
    return std::to_string(r) + "/" + (r == 1 ? "-" : errno_name(errno));
}

// Everything the row's child needs, made by the test before the fork.
struct setting {
    const condition *row = nullptr;
    std::string sleeper;                 // an executable copy only the two sleepers run
    pid_t outer = 0;                     // the test's own sleeper, as root
    std::string partition;               // the name mtd_open is given
    bool fixture_listing = false;        // no partition in the kernel: a fixture's listing
    std::string work;                    // holds cwd/, bare/, empty/, mtd/ and jail/
    std::vector<std::string> jail_files; // the sleeper's program and libraries
    uid_t uid = 0;                       // the service user's ids
    gid_t gid = 0;
};

// ---------------------------------------------------------------------------
// The child's side.  It reports "key=value;" fields through a pipe; a
// setup step that fails ends it with 3, one the kernel cannot do with 77.

[[noreturn]] void give_up(int fd, int code, const std::string &what) {
    const std::string text = what + ": " + std::strerror(errno);
    (void)!write(fd, text.data(), text.size());
    _exit(code);
}

// Every mount on path, taken away (lazily: the caller's cwd may be below).
bool unmount_all(const char *path) {
    while (umount2(path, MNT_DETACH) == 0) {
    }
    return errno == EINVAL; // no mount left there
}

bool is_empty_dir(const char *path) {
    DIR *d = opendir(path);
    if (d == nullptr)
        return false;
    int entries = 0;
    while (readdir(d) != nullptr)
        ++entries;
    closedir(d);
    return entries == 2;
}

// Empty, or why the ids could not be dropped.
std::string drop_to_service_user(const setting &s) {
    if (setgroups(0, nullptr) != 0 || setresgid(s.gid, s.gid, s.gid) != 0 ||
        setresuid(s.uid, s.uid, s.uid) != 0)
        return std::string("dropping to the service user: ") + std::strerror(errno);
    // A service manager execs the service as its user, which leaves it
    // dumpable; a changed uid alone would not.
    (void)prctl(PR_SET_DUMPABLE, 1);
    return "";
}

// Started by the caller, in its condition; returns once it runs the copy.
// Not through programs: that waits on /proc, which the row may have taken.
pid_t start_own_sleeper(const std::string &path) {
    int ran[2];
    if (pipe2(ran, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // As programs starts it: a busybox copy picks its applet by argv[0].
        execl(path.c_str(), "sleep", "60", static_cast<char *>(nullptr));
        (void)!write(ran[1], "!", 1);
        _exit(127);
    }
    close(ran[1]);
    char byte;
    // The end of the pipe without a byte: the exec happened.
    const bool failed = read(ran[0], &byte, 1) == 1;
    close(ran[0]);
    if (failed) {
        (void)waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

std::string opened(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return "unknown";
    constexpr unsigned mtd_char_major = 90;
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == mtd_char_major)
        return "partition";
    char text[32] = {};
    (void)!pread(fd, text, sizeof text - 1, 0);
    return std::string(text) == "partition device" ? "partition" : "file";
}

std::string mtd_fields(const std::string &partition) {
    const int fds_before = morv_test::open_descriptor_count();
    std::string text;
    for (const auto &[key, name] :
         {std::pair<const char *, std::string>{"mtd", partition}, {"nomtd", "morv-no-such-part"}}) {
        errno = 0;
        const int fd = mtd_open(name.c_str(), O_RDONLY);
        const int err = errno;
        text += std::string(key) + "=" + (fd >= 0 ? opened(fd) : outcome(fd, err)) + ";";
        if (fd >= 0)
            close(fd);
    }
    // Where they run in a child of their own, the row's count misses them.
    if (const int left = morv_test::open_descriptor_count() - fds_before; left != 0)
        text += "mtd_fds=" + std::to_string(left) + ";";
    return text;
}

// A kernel without flash lists no partition; then the partition's cells
// run in a fixture tree whose /proc/mtd lists one and whose device is
// root's alone, as on the device, with the row's privileges.
std::string mtd_in_fixture(int fd, const setting &s) {
    const auto r = morv_test::run_in_chroot(s.work + "/mtd", [&s] {
        const std::string why = s.row->service_user ? drop_to_service_user(s) : "";
        return why.empty() ? mtd_fields(s.partition) : "setup=" + why + ";";
    });
    if (!r.ran)
        give_up(fd, 3, r.skip_reason);
    return r.output;
}

std::string lookup_fields(const setting &s, pid_t own) {
    constexpr int max = 8;
    int pids[max + 1];
    std::fill(std::begin(pids), std::end(pids), -7);
    int count = -1;
    int r = 0;
    int err = 0;
    const std::string out = morv_test::capture_stdout([&] {
        errno = 0;
        r = morv_lib_find_pid_by_name(std::filesystem::path(s.sleeper).filename().c_str(), pids,
                                      max, &count);
        err = errno;
    });
    std::vector<std::string> ids;
    for (int i = 0; i < std::clamp(count, 0, max); ++i)
        ids.push_back(pids[i] == own       ? "own"
                      : pids[i] == s.outer ? "outer"
                                           : std::to_string(pids[i]));
    std::sort(ids.begin(), ids.end());
    std::string text = "lookup=" + outcome(r, err) + ";ids=";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i != 0 ? "," : "") + ids[i];
    if (count < 0 || count > max || pids[count] != 0)
        text += ";list=unterminated";
    return text + ";out=" + morv_test::shown(out.data(), out.size()) + ";";
}

// The C++ layer's lookup of the sleeper: the ids, and whether it could
// look at every process ("complete") or says that it could not.
std::string layer_field(const setting &s, pid_t own) {
    const auto found = morv::find_pids(std::filesystem::path(s.sleeper).filename().string());
    if (!found)
        return "layer=" + errno_name(found.error().value()) + ";";
    std::vector<std::string> ids;
    for (const int pid : *found)
        ids.push_back(pid == own ? "own" : pid == s.outer ? "outer" : std::to_string(pid));
    std::sort(ids.begin(), ids.end());
    std::string text = "layer=";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i != 0 ? "," : "") + ids[i];
    return text + (found->complete() ? "/complete;" : "/uninspected;");
}

// The value read, when with_value, and whether a failure left the buffer clear.
std::string file_field(const char *key, const std::string &path, bool with_value) {
    char buf[64];
    std::fill(std::begin(buf), std::end(buf), 'X');
    errno = 0;
    const int r = fileRead(path.c_str(), buf, sizeof buf);
    const int err = errno;
    std::string text = std::string(key) + "=" + outcome(r, err);
    if (r < 0)
        text += std::all_of(std::begin(buf), std::end(buf), [](char c) { return c == 0; })
                    ? "/clear"
                    : "/dirty";
    else if (with_value)
        text += "/" + morv_test::shown(buf, std::strlen(buf));
    return text + ";";
}

bool put_file(const std::string &path, const std::string &text) {
    const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0)
        return false;
    const bool whole = write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(f) == 0 && whole;
}

// Mounts a jail below s.work/jail and enters it: what procd's ujail gives a
// service, made with chroot (the device's initramfs root cannot be pivoted).
void enter_jail(int fd, const setting &s) {
    const std::string root = s.work + "/jail";
    if (mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        give_up(fd, 3, "a tmpfs root for the jail");
    const auto make = [&](const std::string &path, bool dir) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(root + path).parent_path(), ec);
        const bool made = dir ? mkdir((root + path).c_str(), 0755) == 0 : put_file(root + path, "");
        if (!made)
            give_up(fd, 3, "making " + path + " in the jail");
    };
    const auto bind = [&](const std::string &path, bool read_only) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            give_up(fd, 3, "finding " + path);
        make(path, S_ISDIR(st.st_mode));
        const std::string to = root + path;
        if (mount(path.c_str(), to.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0 ||
            (read_only &&
             mount("none", to.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
            give_up(fd, 3, "binding " + path + " into the jail");
    };
    for (const std::string &file : s.jail_files)
        bind(file, true);
    for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"})
        bind(std::string("/dev/") + node, false);
    make("/sys", true);
    if (mount("sysfs", (root + "/sys").c_str(), "sysfs",
              MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        give_up(fd, 3, "a read-only /sys in the jail");
    if (s.row->proc == proc_state::fresh) {
        make("/proc", true);
        const std::string sys = root + "/proc/sys";
        if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  nullptr) != 0 ||
            mount(sys.c_str(), sys.c_str(), "none", MS_BIND, nullptr) != 0 ||
            mount("none", sys.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            give_up(fd, 3, "a /proc with a read-only /proc/sys in the jail");
    }
    make("/cwd", true);
    if (!put_file(root + "/cwd/" + s.partition, "plain file") || chroot(root.c_str()) != 0 ||
        chdir("/cwd") != 0)
        give_up(fd, 3, "entering the jail");
}

// The jail's own fields: its /dev, and whether /sys and /proc/sys are
// read-only.
std::string jail_fields(const condition &row) {
    std::vector<std::string> nodes;
    if (DIR *d = opendir("/dev")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                nodes.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(nodes.begin(), nodes.end());
    std::string text = "dev=";
    for (std::size_t i = 0; i < nodes.size(); ++i)
        text += (i != 0 ? "," : "") + nodes[i];
    const auto writable = [](const char *path) {
        return access(path, W_OK) == 0 ? std::string("writable") : errno_name(errno);
    };
    text += ";sys=" + writable("/sys/kernel") + ";";
    if (row.proc == proc_state::fresh)
        text += "procsys=" + writable("/proc/sys/kernel/hostname") + ";";
    return text;
}

[[noreturn]] void run_condition(int fd, const setting &s) {
    const condition &row = *s.row;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        give_up(fd, 77, "a private mount namespace");
    if (row.own_pid_namespace) {
        if (unshare(CLONE_NEWPID) != 0)
            give_up(fd, 77, "unshare(CLONE_NEWPID)");
        // The namespace's first process, whose end ends every other one.
        const pid_t init = fork();
        if (init != 0) {
            int status = 0;
            (void)waitpid(init, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
        }
    }
    if (row.jail) {
        enter_jail(fd, s);
    } else if (row.proc == proc_state::fresh) {
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, row.proc_options) != 0)
            give_up(fd, errno == EINVAL ? 77 : 3,
                    std::string("mounting a procfs instance with '") + row.proc_options + "'");
    } else if (row.proc == proc_state::unmounted) {
        if (!unmount_all("/proc"))
            give_up(fd, 3, "unmounting /proc");
        // Where the root file system holds something under it, the empty
        // directory the device's image has.
        if (!is_empty_dir("/proc") &&
            mount((s.work + "/empty").c_str(), "/proc", nullptr, MS_BIND, nullptr) != 0)
            give_up(fd, 3, "an empty /proc");
    }
    if (row.sys_unmounted && !unmount_all("/sys"))
        give_up(fd, 3, "unmounting /sys");
    if (row.read_only_root &&
        mount("none", "/", "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        give_up(fd, 3, "remounting / read-only");

    const std::string dir = s.work + (row.proc == proc_state::absent ? "/bare" : "/cwd");
    if (!row.jail && (row.proc == proc_state::absent ? chroot(dir.c_str()) != 0 || chdir("/") != 0
                                                     : chdir(dir.c_str()) != 0))
        give_up(fd, 3, "entering " + dir);
    // Only a whole procfs instance (with /proc/sys, unlike subset=pid) would
    // list the partitions a kernel with flash has; the jail's own listing
    // is the kernel's.
    const bool whole_proc = access("/proc/sys", F_OK) == 0;
    const std::string mtd =
        s.fixture_listing && whole_proc && !row.jail ? mtd_in_fixture(fd, s) : "";
    if (row.service_user) {
        if (const std::string why = drop_to_service_user(s); !why.empty())
            give_up(fd, 3, why);
    }
    const pid_t own = row.proc == proc_state::absent ? 0 : start_own_sleeper(s.sleeper);

    const int fds_before = morv_test::open_descriptor_count();
    std::string text = own < 0 ? "sleeper=could not start;" : "";
    if (row.jail)
        text += jail_fields(row);
    text += lookup_fields(s, own);
    text += layer_field(s, own);
    text += file_field("ostype", "/proc/sys/kernel/ostype", true);
    text += file_field("environ", "/proc/" + std::to_string(s.outer) + "/environ", false);
    text += mtd.empty() ? mtd_fields(s.partition) : mtd;
    text += "emmc=" + emmc_outcome() + ";";
    text += "fds=" + std::to_string(morv_test::open_descriptor_count() - fds_before) + ";";

    if (row.read_only_root) {
        const int probe = open("/morv-write-probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        text += std::string("root=") + (probe < 0 ? errno_name(errno) : "writable") + ";";
        if (probe >= 0) {
            close(probe);
            (void)unlink("/morv-write-probe");
        }
    }
    if (own > 0) {
        kill(own, SIGKILL);
        (void)waitpid(own, nullptr, 0);
    }
    (void)!write(fd, text.data(), text.size());
    _exit(0);
}

// ---------------------------------------------------------------------------
// The test's side.

// An id no user or group of this system has, as a service's own.
uid_t unused_id() {
    uid_t id = 61000;
    while (getpwuid(id) != nullptr || getgrgid(id) != nullptr)
        ++id;
    return id;
}

// The first partition the kernel lists, quoted as /proc/mtd shows it.
std::string kernel_partition() {
    std::ifstream in("/proc/mtd");
    for (std::string line; std::getline(in, line);) {
        const auto quote = line.find('"');
        if (line.starts_with("mtd") && quote != std::string::npos)
            return line.substr(quote);
    }
    return "";
}

// The loader a program names, "" for a static one: maps show where the
// loader lies, the jail needs it where the program looks.  Read for either
// class and byte order: under user-mode emulation the program is the build
// machine's, not this one's.
std::string interpreter(const std::string &program) {
    std::ifstream in(program, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 64 || file.compare(0, 4,
                                         "\x7f"
                                         "ELF") != 0)
        return "";
    const bool wide = file[4] == 2;   // ELFCLASS64
    const bool little = file[5] == 1; // ELFDATA2LSB
    const auto number = [&](std::size_t at, std::size_t bytes) -> std::uint64_t {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes && at + i < file.size(); ++i) {
            const auto byte = static_cast<unsigned char>(file[at + (little ? bytes - 1 - i : i)]);
            v = v << 8 | byte;
        }
        return v;
    };
    const std::uint64_t size = file.size();
    const std::uint64_t phoff = wide ? number(32, 8) : number(28, 4);
    const std::uint64_t entry = number(wide ? 54 : 42, 2);
    const std::uint64_t count = number(wide ? 56 : 44, 2);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = phoff + i * entry;
        if (at + entry > size || number(static_cast<std::size_t>(at), 4) != PT_INTERP)
            continue;
        const auto field = static_cast<std::size_t>(at) + (wide ? 8 : 4);
        const std::uint64_t offset = number(field, wide ? 8 : 4);
        if (offset >= size)
            return "";
        return file.substr(static_cast<std::size_t>(offset)).c_str(); // up to its terminator
    }
    return "";
}

// Returns once the process sleeps: its loader has mapped every library.
void wait_until_asleep(pid_t pid) {
    const bool asleep = morv_test::eventually([pid] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto name_end = stat.rfind(')');
        return name_end != std::string::npos && name_end + 2 < stat.size() &&
               stat[name_end + 2] == 'S';
    });
    EXPECT_TRUE(asleep) << "process " << pid << " never slept";
}

// The files a process maps: its program, its loader and its libraries, as
// a jail must hold them.
std::vector<std::string> mapped_files(pid_t pid, const std::string &program) {
    wait_until_asleep(pid);
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> files;
    if (const std::string loader = interpreter(program); !loader.empty())
        files.push_back(loader);
    for (std::string line; std::getline(in, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos || line.ends_with(" (deleted)"))
            continue;
        std::string path = line.substr(slash);
        if (std::find(files.begin(), files.end(), path) == files.end())
            files.push_back(std::move(path));
    }
    return files;
}

// CI (MORV_REQUIRE_ALL=1) runs as root on a kernel that can make every
// row: a skip there would hide that the rows never ran.
bool every_row_required() {
    const char *all = std::getenv("MORV_REQUIRE_ALL");
    return all != nullptr && std::string(all) == "1";
}

class ServiceCondition : public ::testing::TestWithParam<condition> {};

TEST_P(ServiceCondition, EachCallGivesTheRowsOutcome) {
    if (!morv_test::emulator().empty())
        GTEST_SKIP() << "under user-mode emulation the host's /proc answers, and an emulated "
                        "program's exe link names the emulator: these rows run natively and "
                        "on the device image";
    if (geteuid() != 0) {
        const char *why = "needs root: mounting procfs instances and changing ids";
        if (every_row_required())
            FAIL() << why;
        GTEST_SKIP() << why;
    }
    const condition &row = GetParam();

    morv_test::programs sleepers;
    setting s;
    s.row = &row;
    s.sleeper = sleepers.install(sleepers.name());
    // The service user must be able to start it.
    std::filesystem::permissions(std::filesystem::path(s.sleeper).parent_path(),
                                 std::filesystem::perms(0755));
    s.outer = sleepers.start(s.sleeper);
    if (row.jail)
        s.jail_files = mapped_files(s.outer, s.sleeper);

    temp_tree work;
    ASSERT_EQ(chmod(work.root().c_str(), 0755), 0);
    s.work = work.root();
    s.partition = kernel_partition();
    s.fixture_listing = s.partition.empty();
    if (s.fixture_listing)
        s.partition = "firmware";
    // What a fall-back to the name as a path would open.
    work.write("cwd/" + s.partition, "plain file");
    work.write("bare/" + s.partition, "plain file");
    // The partition's device is root's alone, as devtmpfs makes it.
    work.write("mtd/proc/mtd", "dev:    size   erasesize  name\n"
                               "mtd0: 00040000 00020000 \"u-boot\"\n"
                               "mtd3: 00800000 00020000 \"firmware\"\n");
    work.write("mtd/dev/mtd3", "partition device");
    ASSERT_EQ(chmod(work.path("mtd/dev/mtd3").c_str(), 0600), 0);
    work.write("mtd/firmware", "plain file");
    work.mkdir("empty");
    work.mkdir("jail");
    s.uid = unused_id();
    s.gid = s.uid;

    std::string expected = row.expected;
    const std::string emmc = emmc_outcome();
    for (std::size_t at; (at = expected.find("$emmc")) != std::string::npos;)
        expected.replace(at, 5, emmc);
    // Whether root may look at every process here (a sandbox's pid 1 may
    // be no process of its to inspect).
    const auto everything = morv::find_pids("morv-no-such-program");
    const std::string root_sees = everything && everything->complete() ? "complete" : "uninspected";
    for (std::size_t at; (at = expected.find("$root")) != std::string::npos;)
        expected.replace(at, 5, root_sees);
    for (std::size_t at; (at = expected.find("$jailmtd")) != std::string::npos;)
        expected.replace(at, 8, s.fixture_listing ? "file" : "-1/ENOENT");
    expected += "fds=0;";

    int channel[2];
    ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        run_condition(channel[1], s);
    }
    close(channel[1]);
    const std::string report = morv_test::read_all(channel[0]);
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended with signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) {
        if (every_row_required())
            FAIL() << "this kernel cannot make the condition: " << report;
        GTEST_SKIP() << "this kernel cannot make the condition: " << report;
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;
    std::printf("%s: %s\n", row.name, report.c_str()); // each kernel's answers, for the log
    EXPECT_EQ(fields(report), fields(expected)) << "report: " << report << "\nwanted: " << expected;
}

INSTANTIATE_TEST_SUITE_P(Rows, ServiceCondition, ::testing::ValuesIn(conditions),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
