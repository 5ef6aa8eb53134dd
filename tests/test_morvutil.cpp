// SPDX-License-Identifier: MIT
// The example tool, run as a user runs it: each sub-command's output and
// exit status against fixture trees and real processes.  In a fixture the
// tool runs in a child that chroot()s into a tree where the host's /usr and
// the build tree are bound in (so the tool, its library and an emulator
// still load), /proc holds the fixture's entries, and /proc/self leads to
// the real one (the tool names what it opened through /proc/self/fd), unless
// the fixture has no /proc at all.  Real processes are looked for in a pid
// namespace of their own, with a /proc of its own: there every process is
// this test's to inspect, so "none" (1) and "could not inspect some" (4) are
// told apart alike on every machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "programs.h"

using morv_test::programs;
using morv_test::temp_tree;

namespace {

// The tool and the tree it loads from: MORV_TOOL and MORV_TOOL_BUILD_DIR
// (another build's tool, or the installed one), or else the tool of the
// build tree this program is in.
std::string setting(const char *name, const std::string &fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}
std::string own_build_dir() {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return "";
    const std::string tests_dir = std::string(self).substr(0, std::string(self).rfind('/'));
    return tests_dir.substr(0, tests_dir.rfind('/'));
}
const std::string build_dir = setting("MORV_TOOL_BUILD_DIR", own_build_dir());
std::string own_path() {
    char self[4096] = {};
    return readlink("/proc/self/exe", self, sizeof self - 1) > 0 ? self : "";
}
const std::string tool_path = setting("MORV_TOOL", build_dir + "/examples/morvutil");

struct tool_run {
    int status = -1;
    std::string out;
    std::string err;  // its standard error
    std::string skip; // why the tree could not be entered
};

// Who runs the tool or a program: root; a service user (uid 65534, as
// nobody); or one that may inspect every process (CAP_SYS_PTRACE, as the
// README's recipe without CAP_KILL) but signal only its own.
enum class caller { root, service, service_ptrace };
constexpr uid_t service_uid = 65534;

// Becomes who, in a child before its exec: "", or why it cannot.
std::string become(caller who) {
    if (who == caller::root)
        return "";
    if (geteuid() != 0)
        return "needs root, to become the service user";
    if (who == caller::service_ptrace && prctl(PR_SET_KEEPCAPS, 1) != 0)
        return std::string("PR_SET_KEEPCAPS: ") + std::strerror(errno);
    if (setgroups(0, nullptr) != 0 || setresgid(service_uid, service_uid, service_uid) != 0 ||
        setresuid(service_uid, service_uid, service_uid) != 0)
        return std::string("dropping to uid 65534: ") + std::strerror(errno);
    if (who == caller::service_ptrace) {
        // Kept across the exec as an ambient capability, which must be
        // permitted and inheritable first.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        data[0].effective = data[0].permitted = data[0].inheritable = 1U << CAP_SYS_PTRACE;
        if (syscall(SYS_capset, &header, data) != 0 ||
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_PTRACE, 0, 0) != 0)
            return std::string("keeping CAP_SYS_PTRACE alone: ") + std::strerror(errno);
    }
    return "";
}

bool bind_into(const std::string &from, const std::string &to) {
    (void)::mkdir(to.c_str(), 0755);
    return mount(from.c_str(), to.c_str(), "none", MS_BIND | MS_REC, nullptr) == 0;
}

// Lays the host's top-level links (merged /usr: /lib -> usr/lib) and
// directories into the tree, then the build tree at its own path.
std::string enter(const std::string &root) {
    std::string why;
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (!morv_test::enter_user_namespace(why)) {
        return why;
    }
    for (const char *top : {"/usr", "/bin", "/lib", "/lib32", "/lib64", "/libx32", "/sbin"}) {
        struct stat st {};
        if (lstat(top, &st) != 0)
            continue;
        char target[256] = {};
        if (S_ISLNK(st.st_mode) && readlink(top, target, sizeof target - 1) > 0) {
            (void)!symlink(target, (root + top).c_str());
        } else if (!bind_into(top, root + top)) {
            return std::string("binding ") + top + ": " + std::strerror(errno);
        }
    }
    const std::string &build = build_dir;
    std::string at = root;
    for (std::size_t from = 1, slash; (slash = build.find('/', from)) != std::string::npos;
         from = slash + 1) {
        at = root + build.substr(0, slash);
        (void)::mkdir(at.c_str(), 0755);
    }
    if (!bind_into(build, root + build) || !bind_into("/proc", root + "/realproc"))
        return std::string("binding the build tree and /proc: ") + std::strerror(errno);
    if (chroot(root.c_str()) != 0 || chdir("/") != 0)
        return std::string("chroot: ") + std::strerror(errno);
    return "";
}

// Runs the tool (or program, another name for it) with args as who, inside
// root when it is not empty.  without_proc: root has no /proc, where the
// loader cannot expand the tool's $ORIGIN run path, so the library's
// directory is named to it.
tool_run run_tool(const std::vector<std::string> &args, const std::string &root = "",
                  bool without_proc = false, caller who = caller::root,
                  const std::string &program = "") {
    int out[2];
    int diag[2]; // the tool's standard error
    int err[2];  // carries why the child could not run the tool; closed by exec
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(diag, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        std::abort();
    if (!root.empty()) {
        // LeakSanitizer (in sanitizer builds) walks /proc/PID/task, which the
        // fixture's /proc does not have; leaks show in the plain runs.
        const char *asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        (void)setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    const pid_t child = fork();
    if (child == 0) {
        std::string why = root.empty() ? "" : enter(root);
        if (why.empty() && without_proc) {
            const char *paths = std::getenv("LD_LIBRARY_PATH");
            const std::string with_build =
                build_dir + (paths != nullptr ? std::string(":") + paths : "");
            (void)setenv("LD_LIBRARY_PATH", with_build.c_str(), 1);
        }
        if (why.empty())
            why = become(who);
        if (why.empty()) {
            std::vector<std::string> words = morv_test::emulator();
            words.push_back(program.empty() ? tool_path : program);
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (auto &w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            (void)dup2(out[1], STDOUT_FILENO);
            (void)dup2(diag[1], STDERR_FILENO);
            execv(argv[0], argv.data());
            why = std::string("exec ") + argv[0] + ": " + std::strerror(errno);
        }
        (void)!write(err[1], why.data(), why.size());
        _exit(127);
    }
    close(out[1]);
    close(diag[1]);
    close(err[1]);
    tool_run r;
    // Little is written to either: the tool cannot fill one pipe while
    // this side waits on the other.
    r.out = morv_test::read_all(out[0]);
    r.err = morv_test::read_all(diag[0]);
    r.skip = morv_test::read_all(err[0]);
    close(out[0]);
    close(diag[0]);
    close(err[0]);
    int status = 0;
    (void)waitpid(child, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// A device with flash and an eMMC, one with neither, one whose /proc is not
// mounted (no process in it, only what loading the tool needs), one with no
// /proc at all (a bare chroot: its flash nodes, no listing), and one whose
// look for the eMMC fails (a link loop, ELOOP).
enum class device { flash, bare, no_proc, no_proc_dir, emmc_loop };

// A tool built with sanitizers (as this program is, in those builds) cannot
// run without /proc: their run times read it before main().
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

void lay_out(const temp_tree &t, device kind) {
    t.write("rootfs", "a plain file");
    if (kind == device::no_proc_dir) {
        t.write("dev/mtd3", "device");
        return;
    }
    // The loader finds the tool's $ORIGIN through /proc/self/exe.
    t.symlink("proc/self", "/realproc/self");
    t.symlink("proc/sys", "/realproc/sys"); // an emulator reads its settings there
    if (kind == device::no_proc)
        return;
    t.write("proc/value", "42\n");
    t.write("dev/null", "");
    // A process of foo, root's, and one of bar, uid 1000's.
    // Outside /usr, which the host's hides: the files the links name.
    t.write("opt/bin/foo", "");
    t.write("opt/bin/bar", "");
    t.symlink("proc/11/exe", "/opt/bin/foo");
    t.write("proc/11/status", "Name:\tfoo\nUid:\t0\t0\t0\t0\n");
    t.symlink("proc/12/exe", "/opt/bin/bar");
    t.write("proc/12/status", "Name:\tbar\nUid:\t1000\t1000\t1000\t1000\n");
    t.mkdir("sys/class"); // a sysfs without block devices
    if (kind == device::emmc_loop)
        t.symlink("sys/class/block/mmcblk0", "mmcblk0");
    if (kind == device::bare || kind == device::emmc_loop)
        return;
    // rootfs_data before rootfs, and a size that holds an "a" before "a".
    t.write("proc/mtd", "dev:    size   erasesize  name\n"
                        "mtd0: 00040000 00020000 \"u-boot\"\n"
                        "mtd1: 00a00000 00020000 \"linux\"\n"
                        "mtd3: 00800000 00020000 \"firmware\"\n"
                        "mtd4: 00100000 00020000 \"rootfs_data\"\n"
                        "mtd5: 00200000 00020000 \"rootfs\"\n"
                        "mtd6: 00020000 00020000 \"a\"\n");
    t.write("image", "a plain file");
    for (const char *dev : {"mtd0", "mtd1", "mtd3", "mtd4", "mtd5", "mtd6", "mtdblock2"})
        t.write(std::string("dev/") + dev, "device");
    t.mkdir("sys/devices/mmc0/block/mmcblk0");
    t.symlink("sys/class/block/mmcblk0", "../../devices/mmc0/block/mmcblk0");
}

const std::string listing = "valid subcommands:\n" +
                            morv_test::listing_line({"help", "pidof", "escape", "read"}) +
                            morv_test::listing_line({"mtd", "emmc", "stop"});
const std::string pidof_usage = "pidof [-x] [-u USER] NAME";
const std::string stop_usage = "stop [-x] [-u USER] NAME [SIGNAL [SECONDS]]";
const std::string usage =
    "Usage:\n help: help\n pidof: " + pidof_usage +
    "\n escape: escape VALUE\n read: read PATH\n mtd: mtd NAME\n emmc: emmc\n stop: " + stop_usage +
    "\nExit status:\n"
    "0  yes: found, done, present\n"
    "1  no: no process of NAME (pidof, stop), no eMMC, no such file or partition\n"
    "2  misuse, or it could not look or act (why, on standard error)\n"
    "3  stop: some still ran at the timeout (their ids, on standard error)\n"
    "4  pidof, stop: none of NAME (stop: none left) among the processes it could inspect, but "
    "some it could not (run as root, or with -u USER)\n";

struct tool_case {
    std::vector<std::string> args;
    device kind;
    std::string out;
    int status;
    std::optional<std::string> err = {}; // when set, what standard error must start with
};

// The tool's own usage errors, on standard error: its reason, then the row's
// usage line.
std::string usage_error(const std::string &line, const std::string &why) {
    return line.substr(0, line.find(' ')) + ": " + why + "\nUsage: " + line + "\n";
}
std::string too_many(const std::string &line) {
    const bool takes_words = line.find(' ') != std::string::npos;
    return usage_error(line, std::string("too many words") +
                                 (takes_words ? " (quote a value that holds spaces)" : ""));
}
std::string too_few(const std::string &line) {
    return usage_error(line, "too few words");
}
std::string never_matches(const std::string &line) {
    return usage_error(line, "NAME is the executable's file name, as bash for /usr/bin/bash: no "
                             "'/', not empty, . or .., at most 255 bytes");
}

TEST(Morvutil, AnswersEachCommandLine) {
    const std::string longest(255, 'n');
    std::vector<tool_case> cases = {
        {{"help"}, device::flash, usage, 0},
        {{"-h"}, device::flash, usage, 0},
        {{"--help"}, device::flash, usage, 0},
        {{"--version"}, device::flash, "morvutil " MORVUTIL_EXPECTED_VERSION "\n", 0, ""},
        // More words than a row takes are a usage error: an unquoted value's
        // second word would be dropped unseen.
        {{"help", "extra", "words"}, device::flash, "", 2, too_many("help")},
        {{"pidof", "foo", "bar"}, device::flash, "", 2, too_many(pidof_usage)},
        {{"pidof", "-x", "-u", "0", "foo", "bar"}, device::flash, "", 2, too_many(pidof_usage)},
        {{"escape", "a", "b"}, device::flash, "", 2, too_many("escape VALUE")},
        {{"read", "/proc/value", "/proc/value"}, device::flash, "", 2, too_many("read PATH")},
        {{"mtd", "firmware", "rootfs"}, device::flash, "", 2, too_many("mtd NAME")},
        {{"emmc", "now"}, device::flash, "", 2, too_many("emmc")},
        // No sub-command, an unknown one, too few words: misuse, with the
        // listing or the usage where $(...) does not take it for an answer.
        {{}, device::flash, "", 2, listing},
        {{"nope"}, device::flash, "", 2, listing},
        {{"Help"}, device::flash, "", 2, listing},
        {{"pidof"}, device::flash, "", 2, too_few(pidof_usage)},
        {{"pidof", "-x"}, device::flash, "", 2, too_few(pidof_usage)},
        {{"pidof", "-u", "0"}, device::flash, "", 2, too_few(pidof_usage)},
        {{"pidof", "-u"},
         device::flash,
         "",
         2,
         usage_error(pidof_usage, "-u needs a USER, a name or a number")},
        {{"pidof", "-q", "foo"}, device::flash, "", 2, "pidof: -q: no such option\n"},
        {{"pidof", "-u", "nosuchuser", "foo"},
         device::flash,
         "",
         2,
         "pidof: nosuchuser: no such user\n"},
        {{"pidof", "-u", "4294967295", "foo"}, device::flash, "", 2, "pidof: 4294967295: "},
        {{"escape"}, device::flash, "", 2, too_few("escape VALUE")},
        {{"read"}, device::flash, "", 2, too_few("read PATH")},
        {{"mtd"}, device::flash, "", 2, too_few("mtd NAME")},
        {{"stop"}, device::flash, "", 2, too_few(stop_usage)},
        {{"pidof", "foo"}, device::flash, "11\n", 0, ""},
        {{"pidof", "baz"}, device::flash, "", 1, ""}, // no output at all, as pidof(8)
        {{"pidof", "-x", "foo"}, device::flash, "11\n", 0, ""},
        // Options are counted as options: "--" and one given twice.
        {{"pidof", "-x", "-x", "--", "foo"}, device::flash, "11\n", 0, ""},
        {{"pidof", "--", "foo"}, device::flash, "11\n", 0, ""},
        {{"pidof", longest}, device::flash, "", 1, ""},
        // -u: that user's processes alone, by effective uid.
        {{"pidof", "-u", "0", "foo"}, device::flash, "11\n", 0, ""},
        {{"pidof", "-u", "1000", "foo"}, device::flash, "", 1, ""},
        {{"pidof", "-u", "1000", "bar"}, device::flash, "12\n", 0, ""},
        // "Not running" and "could not look" are told apart; the library's
        // own "cannot open /proc" is no longer printed.
        {{"pidof", "foo"}, device::no_proc, "", 2, "pidof: /proc: "},
        {{"pidof", "foo"}, device::no_proc_dir, "", 2, "pidof: /proc: "},
        {{"stop", "baz"}, device::flash, "", 1, "stop: no process of baz found\n"},
        {{"stop", "baz", "segv", "1"}, device::flash, "", 1, "stop: no process of baz found\n"},
        // A name no executable's file name can be: misuse, not "not running".
        {{"pidof", "/usr/bin/foo"}, device::flash, "", 2, never_matches(pidof_usage)},
        {{"pidof", "bin/foo"}, device::flash, "", 2, never_matches(pidof_usage)},
        {{"pidof", ""}, device::flash, "", 2, never_matches(pidof_usage)},
        {{"pidof", "."}, device::flash, "", 2, never_matches(pidof_usage)},
        {{"pidof", ".."}, device::flash, "", 2, never_matches(pidof_usage)},
        {{"pidof", longest + "n"}, device::flash, "", 2, never_matches(pidof_usage)},
        {{"stop", "/usr/bin/foo"}, device::flash, "", 2, never_matches(stop_usage)},
        {{"stop", ""}, device::flash, "", 2, never_matches(stop_usage)},
        {{"stop", ".."}, device::flash, "", 2, never_matches(stop_usage)},
        {{"stop", longest + "n"}, device::flash, "", 2, never_matches(stop_usage)},
        {{"stop", "foo", "TERM", "5", "now"}, device::flash, "", 2, too_many(stop_usage)},
        {{"stop", "-x", "foo", "TERM", "5", "now"}, device::flash, "", 2, too_many(stop_usage)},
        {{"stop", "foo", "NOSUCH"}, device::flash, "", 2, "stop: NOSUCH: no such signal\n"},
        {{"stop", "foo", "TERM", "soon"},
         device::flash,
         "",
         2,
         "stop: soon: no number of seconds\n"},
        {{"escape", "a b;c"}, device::flash, "a\\ b\\;c\n", 0},
        {{"escape", "it's"}, device::flash, "it\\'s\n", 0},
        {{"escape", ""}, device::flash, "''\n", 0},
        {{"escape", "caf\xc3\xa9;x"}, device::flash, "caf'\xc3\xa9'\\;x\n", 0},
        // The escaper would cut these to another word: refused, not cut.
        {{"escape", "DIR/report\nold"}, device::flash, "", 2, "escape: "},
        {{"escape", "\ttab"}, device::flash, "", 2, "escape: "},
        {{"escape", "del\x7f"}, device::flash, "", 2, "escape: "},
        {{"read", "/proc/value"}, device::flash, "42\n", 0},
        {{"read", "/missing"}, device::flash, "", 1},
        {{"read", "/proc"}, device::flash, "", 2}, // a directory: the read fails, no "no"
        {{"mtd", "firmware"}, device::flash, "/dev/mtd3\n", 0},
        {{"mtd", "\"u-boot\""}, device::flash, "/dev/mtd0\n", 0},
        {{"mtd", "/dev/mtdblock2"}, device::flash, "/dev/mtdblock2\n", 0},
        // A partition of exactly the name wins over one listed earlier whose
        // line holds it (rootfs_data, a size with an "a")...
        {{"mtd", "rootfs"}, device::flash, "/dev/mtd5\n", 0},
        {{"mtd", "a"}, device::flash, "/dev/mtd6\n", 0},
        {{"mtd", "rootfs_data"}, device::flash, "/dev/mtd4\n", 0},
        // ... and only then the C call's rule: the first line holding it.
        {{"mtd", "roo"}, device::flash, "/dev/mtd4\n", 0},
        {{"mtd", "image"}, device::flash, "/image\n", 0}, // in no line: a path
        {{"mtd", "kernel"}, device::flash, "", 1},
        {{"mtd", "rootfs"}, device::bare, "/rootfs\n", 0},
        // Without /proc (no /proc/self/fd), what was opened is still named.
        {{"mtd", "rootfs"}, device::no_proc_dir, "/rootfs\n", 0, ""},
        {{"mtd", "/dev/../rootfs"}, device::no_proc_dir, "/rootfs\n", 0, ""},
        {{"mtd", "/dev/mtd3"}, device::no_proc_dir, "/dev/mtd3\n", 0, ""},
        {{"mtd", "firmware"}, device::no_proc_dir, "", 1, "firmware: "},
        {{"emmc"}, device::flash, "yes\n", 0},
        {{"emmc"}, device::bare, "no\n", 1},
        // No sysfs: "no" would pick the wrong storage on an eMMC board.
        {{"emmc"}, device::no_proc, "", 2, "emmc: "},
        {{"emmc"}, device::no_proc_dir, "", 2, "emmc: "},
        // "No eMMC" and "could not look" are told apart, as for pidof.
        {{"emmc"}, device::emmc_loop, "", 2, "emmc: /sys/class/block/mmcblk0: "},
    };
    for (const auto &c : cases) {
        std::string line = "morvutil";
        for (const auto &a : c.args)
            line += " '" + a.substr(0, 40) + "'";
        const char *kinds[] = {"", " (no flash, no eMMC)", " (/proc not mounted)", " (no /proc)",
                               " (the eMMC's entry a link loop)"};
        SCOPED_TRACE(line + kinds[static_cast<int>(c.kind)]);
        if (sanitized && c.kind == device::no_proc_dir) {
            std::printf(
                "[ INFO     ] %s (no /proc): left out, a sanitizer's run time needs /proc\n",
                line.c_str());
            continue;
        }
        temp_tree t;
        lay_out(t, c.kind);
        const tool_run r = run_tool(c.args, t.root(), c.kind == device::no_proc_dir);
        if (!r.skip.empty())
            GTEST_SKIP() << "cannot run the tool in a fixture tree here: " << r.skip;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err.has_value()) {
            EXPECT_TRUE(r.err.starts_with(*c.err)) << r.err;
            if (c.err->empty()) {
                EXPECT_EQ(r.err, "");
            }
        }
    }
}

// --- real processes, in a pid namespace of their own -------------------------

// Processes a row starts, as pid 1 of the namespace.
class starter {
  public:
    std::vector<pid_t> started;
    std::string why;  // set when one did not start: the row fails
    std::string skip; // set when this machine cannot run the row

    // Starts path with argv as who, and returns once ready(pid) (by default:
    // its executable is path), or after a generous time.
    void start(const std::string &path, const std::vector<std::string> &argv,
               caller who = caller::root, const std::function<bool(pid_t)> &ready = {}) {
        const pid_t pid = spawn(path, argv, who);
        if (pid < 0)
            return;
        const bool runs =
            ready ? morv_test::eventually([&] { return ready(pid); }) : morv_test::runs(pid, path);
        if (!runs && why.empty())
            why = path + " did not come to run";
    }

    // Starts n copies of path as root at once, and returns once each runs
    // path: every copy holds a close-on-exec pipe, which the last exec
    // closes.  One by one, a board spends seconds on a thousand.
    void start_many(const std::string &path, const std::vector<std::string> &argv, int n) {
        int execs[2];
        if (pipe2(execs, O_CLOEXEC) != 0) {
            why = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        for (int i = 0; i < n && spawn(path, argv, caller::root) > 0; ++i) {
        }
        close(execs[1]);
        pollfd all_done{execs[0], POLLIN, 0};
        char byte = 0;
        while (poll(&all_done, 1, 120000) > 0 && read(execs[0], &byte, 1) > 0) {
        }
        close(execs[0]);
        for (const pid_t pid : started)
            if (why.empty() && !morv_test::runs(pid, path))
                why = path + " did not come to run";
    }

  private:
    // A child that runs path with argv as who, listed in started; -1 (and
    // why) when the fork failed.
    pid_t spawn(const std::string &path, const std::vector<std::string> &argv, caller who) {
        std::vector<std::string> words = argv;
        std::vector<char *> args;
        for (auto &w : words)
            args.push_back(w.data());
        args.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (become(who).empty())
                execv(path.c_str(), args.data());
            _exit(127);
        }
        if (pid < 0) {
            why = std::string("fork: ") + std::strerror(errno);
            return -1;
        }
        started.push_back(pid);
        return pid;
    }
};

// What a link of /proc names; "" when it cannot be read.
std::string link_target(const std::string &link) {
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}
std::string exe_of(pid_t pid) {
    return link_target("/proc/" + std::to_string(pid) + "/exe");
}
// The file name of what pid runs (canonical() would not do: user-mode
// QEMU finds "/bin" in its sysroot, a directory of its own).
std::string exe_name_of(pid_t pid) {
    return std::filesystem::path(exe_of(pid)).filename().string();
}
// Whether word is one of pid's command line's.
bool in_command_line(pid_t pid, const std::string &word) {
    const int fd =
        open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string words = morv_test::read_all(fd);
    close(fd);
    return (std::string(1, '\0') + words).find(std::string(1, '\0') + word + '\0') !=
           std::string::npos;
}

// One run of the tool in the namespace.
struct tool_call {
    std::vector<std::string> args;
    caller who = caller::root;
    std::string program = {}; // the tool under another name
};

struct session {
    std::string skip;           // why the row cannot run here
    std::string failure;        // why it failed before the tool ran
    std::vector<pid_t> started; // the namespace's ids
    std::vector<tool_run> runs; // each call's
    std::vector<bool> alive;    // each started process, after the calls
};

// Length-prefixed fields: what pid 1 of the namespace hands back.
void put(std::string &to, const std::string &field) {
    to += std::to_string(field.size()) + ":" + field;
}
std::vector<std::string> fields_of(const std::string &from) {
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < from.size();) {
        const std::size_t colon = from.find(':', at);
        if (colon == std::string::npos)
            break;
        const std::size_t size = std::stoul(from.substr(at, colon - at));
        fields.push_back(from.substr(colon + 1, size));
        at = colon + 1 + size;
    }
    return fields;
}

// Runs setup as pid 1 of a new pid namespace, then the calls, and tells
// which of the processes setup started still run.  own_proc: with a /proc of
// the namespace's own, mounted with proc_options; without, the caller's
// /proc is another namespace's there.  Every process in it ends with pid 1.
session in_pid_namespace(const std::function<void(starter &)> &setup,
                         const std::vector<tool_call> &calls, bool own_proc = true,
                         const std::string &proc_options = "") {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        std::abort();
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0 && !own_proc) {
        // LeakSanitizer (in sanitizer builds) walks /proc/PID/task, which
        // another namespace's /proc does not list; leaks show in the plain runs.
        const char *asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        (void)setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    if (child == 0) {
        close(channel[0]);
        const auto report = [&](const std::string &text, int code) {
            (void)!write(channel[1], text.data(), text.size());
            _exit(code);
        };
        std::string why;
        if (geteuid() != 0 && !morv_test::enter_user_namespace(why))
            report(why, 77);
        if (geteuid() == 0 && unshare(CLONE_NEWNS) != 0)
            report(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno), 77);
        if (unshare(CLONE_NEWPID) != 0)
            report(std::string("unshare(CLONE_NEWPID): ") + std::strerror(errno), 77);
        const pid_t init = fork();
        if (init == 0) {
            if (own_proc && (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                                   proc_options.empty() ? nullptr : proc_options.c_str()) != 0))
                report(std::string("a /proc of its own: ") + std::strerror(errno), 77);
            // Standard input a pipe that stays open: a script reads it, and waits.
            int input[2];
            if (pipe2(input, O_CLOEXEC) != 0 || dup2(input[0], STDIN_FILENO) < 0)
                report(std::string("pipe: ") + std::strerror(errno), 77);
            starter s;
            setup(s);
            if (!s.skip.empty())
                report(s.skip, 77);
            if (!s.why.empty())
                report(s.why, 78);
            std::string text;
            put(text, std::to_string(calls.size()));
            for (const auto &call : calls) {
                const tool_run r = run_tool(call.args, "", false, call.who, call.program);
                if (!r.skip.empty())
                    report(r.skip, 77);
                put(text, std::to_string(r.status));
                put(text, r.out);
                put(text, r.err);
            }
            put(text, std::to_string(s.started.size()));
            for (const pid_t pid : s.started) {
                put(text, std::to_string(pid));
                put(text, waitpid(pid, nullptr, WNOHANG) == 0 ? "alive" : "gone");
            }
            report(text, 0);
        }
        int status = 0;
        (void)waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(channel[1]);
    const std::string text = morv_test::read_all(channel[0]);
    close(channel[0]);
    int status = 0;
    (void)waitpid(child, &status, 0);
    session s;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        s.skip = text;
        return s;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        s.failure = "the namespace's pid 1 failed, status " + std::to_string(status) + ": " + text;
        return s;
    }
    const std::vector<std::string> f = fields_of(text);
    std::size_t at = 0;
    const auto next = [&] { return at < f.size() ? f[at++] : std::string(); };
    for (int n = std::stoi(next()); n > 0; --n) {
        tool_run r;
        r.status = std::stoi(next());
        r.out = next();
        r.err = next();
        r.skip = "";
        s.runs.push_back(r);
    }
    for (int n = std::stoi(next()); n > 0; --n) {
        s.started.push_back(std::stoi(next()));
        s.alive.push_back(next() == "alive");
    }
    return s;
}

#define MORV_REQUIRE_SESSION(s)                                                                    \
    if (!(s).skip.empty())                                                                         \
        GTEST_SKIP() << "cannot run the row in a pid namespace of its own here: " << (s).skip;     \
    ASSERT_EQ((s).failure, "")

// The ids a run printed, sorted.
std::vector<pid_t> ids_in(const std::string &out) {
    std::istringstream in(out);
    std::vector<pid_t> ids;
    for (pid_t id; in >> id;)
        ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Copies of programs in a directory any user may enter, removed after.
class files {
  public:
    files() { (void)chmod(tree_.root().c_str(), 0755); }
    std::string dir() const { return tree_.root(); }
    std::string copy(const std::string &from, const std::string &name) const {
        const std::string to = tree_.path(name);
        std::error_code err;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                   err);
        EXPECT_FALSE(err) << "copying " << from << " to " << to << ": " << err.message();
        return to;
    }
    std::string script(const std::string &name, const std::string &text) const {
        const std::string to = tree_.path(name);
        morv_test::write_file(to, text);
        (void)chmod(to.c_str(), 0755);
        return to;
    }

  private:
    temp_tree tree_;
};

std::string replaced(std::string text, const std::string &name) {
    for (std::size_t at; (at = text.find("NAME")) != std::string::npos;)
        text.replace(at, 4, name);
    return text;
}

// A row of the tool run on processes a setup started: its words ("NAME" the
// row's name), who runs it, and what it answers.  printed and alive are of
// the started processes, in the order they were started; said: what
// standard error holds ("ID0": the first one's id), or nothing at all.
struct process_case {
    const char *line;
    caller who;
    int status;
    std::vector<int> printed;
    std::vector<bool> alive;
    std::string said = {}; // empty: nothing at all
};

void check(const process_case &c, const std::string &name,
           const std::function<void(starter &)> &setup, const std::string &proc_options = "") {
    const char *whom[] = {"", " (as the service user)", " (as the service user, CAP_SYS_PTRACE)"};
    SCOPED_TRACE(c.line + std::string(whom[static_cast<int>(c.who)]));
    std::vector<std::string> args;
    std::istringstream words(c.line);
    for (std::string w; words >> w;) {
        // The service user by the name this system's /etc/passwd gives it.
        if (w == "nobody") {
            const passwd *pw = getpwuid(65534);
            if (pw == nullptr) {
                std::printf("[ INFO     ] %s: left out, /etc/passwd names no uid 65534\n", c.line);
                return;
            }
            w = pw->pw_name;
        }
        args.push_back(replaced(w, name));
    }
    const session s = in_pid_namespace(setup, {{args, c.who}}, true, proc_options);
    MORV_REQUIRE_SESSION(s);
    ASSERT_EQ(s.runs.size(), 1U);
    const tool_run &r = s.runs[0];
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<pid_t> expected;
    for (const int i : c.printed)
        expected.push_back(s.started.at(static_cast<std::size_t>(i)));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids_in(r.out), expected) << r.out;
    EXPECT_EQ(s.alive, c.alive);
    std::string wanted = replaced(c.said, name);
    for (std::size_t i = 0; i < s.started.size(); ++i) {
        const std::string key = "ID" + std::to_string(i);
        for (std::size_t at; (at = wanted.find(key)) != std::string::npos;)
            wanted.replace(at, key.size(), std::to_string(s.started[i]));
    }
    if (wanted.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(wanted), std::string::npos) << "wanted: " << wanted << "\n" << r.err;
    }
}

const std::string uninspected = "could not be inspected, and any may run NAME";

// stop signals each process of a name and waits for it: real processes,
// one that ignores the signal, and words that are no signal or time.
TEST(Morvutil, StopEndsEveryProcessOfTheNameAndWaits) {
    struct stop_case {
        std::vector<std::string> words; // after "stop NAME"
        bool ignores_term;              // the processes run with SIGTERM ignored
        int status;
        bool gone;
    };
    const stop_case cases[] = {
        {{}, false, 0, true},
        {{"KILL"}, false, 0, true},
        {{"SIGINT", "5"}, false, 0, true},
        {{"sigint", "5"}, false, 0, true},
        {{"term"}, false, 0, true},
        {{"15", "5"}, false, 0, true},
        {{"TERM", "0"}, true, 3, false}, // still there at the timeout
        {{"TERM", "1"}, true, 3, false},
        {{"TERM", "10000000000"}, false, 0, true}, // waited for, not wrapped round to no time
        {{"KILL", "5"}, true, 0, true},
        {{"NOSUCH"}, false, 2, false},
        {{"TERM", "soon"}, false, 2, false},
    };
    files f;
    const std::string name = programs().name("stop");
    const std::string path = f.copy("/bin/sleep", name);
    for (const auto &c : cases) {
        std::string line = "stop NAME";
        for (const auto &w : c.words)
            line += " " + w;
        SCOPED_TRACE(line + (c.ignores_term ? " (TERM ignored)" : ""));
        std::vector<std::string> args = {"stop", name};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const session s = in_pid_namespace(
            [&](starter &st) {
                // An ignored signal stays ignored across exec: TERM as the
                // row says, INT as it is not (a runner's background shards
                // ignore it).
                (void)std::signal(SIGTERM, c.ignores_term ? SIG_IGN : SIG_DFL);
                (void)std::signal(SIGINT, SIG_DFL);
                st.start(path, {"sleep", "60"});
                st.start(path, {"sleep", "60"});
            },
            {{args}});
        MORV_REQUIRE_SESSION(s);
        EXPECT_EQ(s.runs.at(0).status, c.status) << s.runs[0].err;
        if (c.status == 3) {
            for (const pid_t pid : s.started)
                EXPECT_NE(s.runs[0].err.find(" " + std::to_string(pid)), std::string::npos)
                    << "the pids left at the timeout are named: " << s.runs[0].err;
        }
        EXPECT_EQ(s.alive, std::vector<bool>(2, !c.gone));
    }
}

// "None" is said, on standard error, only when every process was inspected.
TEST(Morvutil, NoneIsSaidOfNoneOnly) {
    const std::string name = programs().name("none");
    const auto nothing = [](starter &) {};
    const std::string none = "stop: no process of NAME found\n";
    const process_case cases[] = {
        {"pidof NAME", caller::root, 1, {}, {}},
        {"pidof -x NAME", caller::root, 1, {}, {}},
        {"stop NAME", caller::root, 1, {}, {}, none},
        {"stop -x NAME", caller::root, 1, {}, {}, none},
    };
    for (const auto &c : cases)
        check(c, name, nothing);
}

// The tool run under the name it is told to stop is one of them, and the
// one it never signals.
TEST(Morvutil, StopNeverSignalsItself) {
    programs p; // for a name of this test's own
    const std::string self = tool_path.substr(0, tool_path.rfind('/') + 1) + p.name("tool");
    if (link(tool_path.c_str(), self.c_str()) != 0)
        GTEST_SKIP() << "no second name for the tool beside it (" << std::strerror(errno)
                     << "): its $ORIGIN must stay the same";
    const session s = in_pid_namespace([](starter &) {},
                                       {{{"stop", p.name("tool"), "KILL"}, caller::root, self}});
    (void)unlink(self.c_str());
    MORV_REQUIRE_SESSION(s);
    EXPECT_EQ(s.runs.at(0).status, 1) << "none but itself: not found; 137 is itself killed";
}

TEST(Morvutil, PidofFindsRealProcesses) {
    programs p;
    const std::string path = p.install(p.name());
    std::vector<pid_t> started = {p.start(path), p.start(path)};
    std::sort(started.begin(), started.end());

    const tool_run r = run_tool({"pidof", p.name()});
    ASSERT_EQ(r.skip, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ids_in(r.out), started) << r.out;
}

// A /proc of another pid namespace (unshare -p -f without a /proc of its
// own, a container given the host's): its ids are not the caller's.  The
// victim runs outside, at id V; inside, a bystander is given V.  A stop by
// that /proc's ids would signal the bystander, and say all is well.
TEST(Morvutil, AProcOfAnotherPidNamespaceIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to choose the bystander's id (ns_last_pid)";
    programs p;
    const std::string path = p.install(p.name("victim"));
    const pid_t victim = p.start(path);
    const std::vector<std::string> words[] = {{"stop", p.name("victim"), "KILL"},
                                              {"pidof", p.name("victim")}};
    for (const auto &args : words) {
        SCOPED_TRACE(args[0]);
        const session s = in_pid_namespace(
            [&](starter &st) {
                const std::string last = std::to_string(victim - 1);
                const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
                const bool set = fd >= 0 && write(fd, last.data(), last.size()) ==
                                                static_cast<ssize_t>(last.size());
                if (fd >= 0)
                    close(fd);
                const pid_t bystander = set ? fork() : -1;
                if (bystander == 0) {
                    for (;;)
                        pause();
                }
                if (bystander > 0)
                    st.started.push_back(bystander);
                if (bystander != victim)
                    st.skip = "the bystander could not be given the victim's id: " +
                              std::string(std::strerror(errno));
            },
            {{args}}, false);
        MORV_REQUIRE_SESSION(s);
        const tool_run &r = s.runs.at(0);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(args[0] + ": /proc: it is another pid namespace's"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(s.alive, std::vector<bool>{true}) << "the bystander was signalled";
        EXPECT_EQ(waitpid(victim, nullptr, WNOHANG), 0) << "the victim is not the tool's to end";
    }
}

// One process, one answer: pidof and stop find a process by the same rule,
// the whole file name, with the kernel's " (deleted)" told from a real one.
TEST(Morvutil, PidofAndStopAgreeOnEveryProcess) {
    enum class file { removed_kept, literally_deleted, replaced, with_word };
    struct agree_case {
        const char *what;
        file kind;
        std::string asked; // NAME: the program's name
        bool found;
    };
    const agree_case cases[] = {
        {"removed, another link keeps it", file::removed_kept, "NAME", true},
        {"a file named \"NAME (deleted)\"", file::literally_deleted, "NAME", false},
        {"a file named \"NAME (deleted)\", by that name", file::literally_deleted, "NAME (deleted)",
         true},
        {"replaced by a rename", file::replaced, "NAME", true},
        {"a file named \"NAME x\"", file::with_word, "NAME", false},
        {"a file named \"NAME x\", by that name", file::with_word, "NAME x", true},
    };
    const std::string name = programs().name("agree");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        files f;
        const std::string file_name = c.kind == file::literally_deleted ? name + " (deleted)"
                                      : c.kind == file::with_word       ? name + " x"
                                                                        : name;
        const std::string path = f.copy("/bin/sleep", file_name);
        if (c.kind == file::removed_kept) {
            ASSERT_EQ(link(path.c_str(), (path + ".kept").c_str()), 0) << std::strerror(errno);
        }
        const std::string other = f.copy("/bin/sleep", name + ".new");
        const auto setup = [&](starter &st) {
            st.start(path, {"sleep", "60"});
            if (c.kind == file::removed_kept && unlink(path.c_str()) != 0)
                st.why = std::string("unlink: ") + std::strerror(errno);
            if (c.kind == file::replaced && rename(other.c_str(), path.c_str()) != 0)
                st.why = std::string("rename: ") + std::strerror(errno);
        };
        const std::string asked = replaced(c.asked, name);
        const session s = in_pid_namespace(setup, {{{"pidof", asked}}, {{"stop", asked, "KILL"}}});
        MORV_REQUIRE_SESSION(s);
        const tool_run &pidof = s.runs.at(0);
        const tool_run &stop = s.runs.at(1);
        EXPECT_EQ(pidof.status, c.found ? 0 : 1) << pidof.err;
        EXPECT_EQ(pidof.out, c.found ? std::to_string(s.started.at(0)) + "\n" : "");
        EXPECT_EQ(stop.status, c.found ? 0 : 1) << stop.err;
        EXPECT_EQ(s.alive, std::vector<bool>{!c.found});
    }
}

// No silent cut: more processes of one name than the C call's 1,024 ids.
TEST(Morvutil, EveryProcessOfAManyIsListedAndStopped) {
    // The static and musl tools are the C tool's source linked otherwise:
    // 1,100 processes are its row's, which a board starts slowly.
    if (tool_path.find("_static") != std::string::npos ||
        tool_path.find("/musl/") != std::string::npos) {
        GTEST_SKIP() << "left to the C tool, whose source this tool is";
    }
    constexpr int many = 1100;
    files f;
    const std::string name = programs().name("many");
    const std::string path = f.copy("/bin/sleep", name);
    const session s = in_pid_namespace(
        [&](starter &st) {
            st.start_many(path, {"sleep", "60"}, many);
        },
        {{{"pidof", name}}, {{"stop", name, "KILL"}}});
    MORV_REQUIRE_SESSION(s);
    std::vector<pid_t> started = s.started;
    std::sort(started.begin(), started.end());
    EXPECT_EQ(s.runs.at(0).status, 0) << s.runs[0].err;
    EXPECT_EQ(ids_in(s.runs[0].out), started);
    EXPECT_EQ(s.runs.at(1).status, 0) << s.runs[1].err;
    EXPECT_EQ(std::count(s.alive.begin(), s.alive.end(), true), 0);
}

// A service user may not inspect root's processes: "none" from it is no
// answer (4), unless -u makes its own processes the only ones that count.
// With CAP_SYS_PTRACE (and no CAP_KILL) it sees root's copy but may not
// signal it: stop signals its own, names root's, and says 2.
TEST(Morvutil, WhatACallerCouldNotInspectIsNoNone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, whose process a service user may not inspect";
    files f;
    const std::string name = programs().name("svc");
    const std::string path = f.copy("/bin/sleep", name);
    const auto roots = [&](starter &st) { st.start(path, {"sleep", "60"}); };
    const auto roots_and_own = [&](starter &st) {
        st.start(path, {"sleep", "60"});
        st.start(path, {"sleep", "60"}, caller::service);
    };
    const std::string two = "2 processes " + uninspected;
    const process_case root_copy[] = {
        {"pidof NAME", caller::service, 4, {}, {true}, "pidof: " + two},
        {"stop NAME", caller::service, 4, {}, {true}, "found\nstop: " + two},
        {"pidof -u 65534 NAME", caller::service, 1, {}, {true}},
        {"pidof -u nobody NAME", caller::service, 1, {}, {true}},
        {"stop -u nobody NAME", caller::service, 1, {}, {true}, "stop: no process of NAME found\n"},
        {"pidof -u 65534 NAME", caller::root, 1, {}, {true}},
        {"pidof -u 0 NAME", caller::root, 0, {0}, {true}},
        {"pidof -u root NAME", caller::root, 0, {0}, {true}},
    };
    for (const auto &c : root_copy)
        check(c, name, roots);
    const process_case both_copies[] = {
        {"pidof NAME", caller::service, 0, {1}, {true, true}, "pidof: " + two},
        {"stop NAME", caller::service, 4, {}, {true, false}, "stop: " + two},
        {"stop -u nobody NAME", caller::service, 0, {}, {true, false}},
        {"stop -u 65534 NAME", caller::root, 0, {}, {true, false}},
        {"pidof NAME", caller::service_ptrace, 0, {0, 1}, {true, true}},
        {"stop NAME",
         caller::service_ptrace,
         2,
         {},
         {true, false},
         "stop: ID0: not signalled: Operation not permitted\n"},
    };
    for (const auto &c : both_copies)
        check(c, name, roots_and_own);
    // A /proc that hides other users' processes (hidepid=invisible, as
    // systemd's ProtectProc=invisible): how many it hides cannot be told,
    // and they count as one.  It hides the caller's own processes too where
    // they are not dumpable (a daemon that dropped root for this user), so
    // -u does not make "none" certain there.
    SCOPED_TRACE("/proc mounted hidepid=invisible");
    const process_case hidden[] = {
        {"pidof NAME", caller::service, 4, {}, {true}, "pidof: 1 process " + uninspected},
        {"stop NAME", caller::service, 4, {}, {true}, "found\nstop: 1 process " + uninspected},
        {"pidof -u 65534 NAME", caller::service, 4, {}, {true}, "pidof: 1 process " + uninspected},
        {"pidof NAME", caller::service_ptrace, 0, {0}, {true}},
    };
    for (const auto &c : hidden)
        check(c, name, roots, "hidepid=invisible");
}

// Outside a namespace of its own, -u makes the answer as certain: root, who
// may inspect every process of the service user, stops them all (without
// -u, a process that not even root may inspect would make it 4).
TEST(Morvutil, StopByUserEndsThatUsersProcesses) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run processes as the service user";
    files f;
    const std::string name = programs().name("byuser");
    const std::string path = f.copy("/bin/sleep", name);
    std::vector<pid_t> started;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (become(caller::service).empty())
                execl(path.c_str(), "sleep", "60", nullptr);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        started.push_back(pid);
        EXPECT_TRUE(morv_test::runs(pid, path));
    }
    const tool_run r = run_tool({"stop", "-u", "65534", name});
    ASSERT_EQ(r.skip, "");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const pid_t pid : started) {
        // This program's children: gone is ended, and reaped here.
        const bool gone = waitpid(pid, nullptr, WNOHANG) == pid;
        EXPECT_TRUE(gone) << "pid " << pid << " left running";
        if (!gone) {
            (void)kill(pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
        }
    }
}

// A daemon whose main thread has ended while its other threads run: this
// program, in its helper mode (see main()).
TEST(Morvutil, ADaemonWhoseMainThreadEndedIsFound) {
    const std::string self = own_path();
    // The emulator is the tool's; this program needs it only where it is
    // itself emulated.
    const std::vector<std::string> emulator =
        MORV_TEST_EMULATED ? morv_test::emulator() : std::vector<std::string>();
    const std::string name = programs().name("daemon");
    files f;
    std::string path; // what the daemon's exe link names
    std::vector<std::string> argv = {name};
    std::string linked;
    if (emulator.empty()) {
        // Beside itself, where its $ORIGIN stays the same.
        linked = self.substr(0, self.rfind('/') + 1) + name;
        if (link(self.c_str(), linked.c_str()) != 0)
            GTEST_SKIP() << "no second name for this program beside it: " << std::strerror(errno);
        path = linked;
    } else {
        // Emulated, the process's executable is the emulator: a copy of it
        // by that name runs this program.
        path = f.copy(emulator[0], name);
        argv.insert(argv.end(), emulator.begin() + 1, emulator.end());
        argv.push_back(self);
    }
    argv.push_back("--main-thread-exits");
    const auto main_thread_ended = [&](pid_t pid) {
        if (!exe_of(pid).empty())
            return false;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code err;
        for (const auto &task : std::filesystem::directory_iterator(tasks, err))
            if (task.path().filename() != std::to_string(pid) &&
                link_target(task.path().string() + "/exe") == path)
                return true;
        return false;
    };
    const session s = in_pid_namespace(
        [&](starter &st) { st.start(path, argv, caller::root, main_thread_ended); },
        {{{"pidof", name}}, {{"stop", name}}});
    if (!linked.empty())
        (void)unlink(linked.c_str());
    MORV_REQUIRE_SESSION(s);
    EXPECT_EQ(s.runs.at(0).status, 0) << s.runs[0].err;
    EXPECT_EQ(s.runs[0].out, std::to_string(s.started.at(0)) + "\n");
    EXPECT_EQ(s.runs.at(1).status, 0) << s.runs[1].err;
    EXPECT_EQ(s.alive, std::vector<bool>{false});
}

// The path of program in PATH, or "".
std::string in_path(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return dir + "/" + program;
    return "";
}

// -x, as pidof(8)'s: busybox's applets (every applet's executable is
// busybox) and scripts (their interpreter's) of the name.  Without it,
// where only those run, a line says that -x would find them.
TEST(Morvutil, DashXFindsAppletsAndScripts) {
    const std::string x_hint = "but busybox applets or scripts of that name do: -x includes them";
    const std::vector<process_case> hidden_without_x = {
        {"pidof NAME", caller::root, 1, {}, {true}, "pidof: no program NAME runs, " + x_hint},
        {"pidof -x NAME", caller::root, 0, {0}, {true}},
        {"stop NAME", caller::root, 1, {}, {true}, "found\nstop: no program NAME runs, " + x_hint},
        {"stop -x NAME", caller::root, 0, {}, {false}},
    };
    files f;
    {
        SCOPED_TRACE("an sh script");
        const std::string name = programs().name("sh");
        const std::string script = f.script(name, "#!/bin/sh\nread line\n");
        // Run, the kernel hands the interpreter the script's path.
        for (const auto &c : hidden_without_x)
            check(c, name, [&](starter &st) {
                st.start(script, {script}, caller::root,
                         [&](pid_t pid) { return in_command_line(pid, script); });
            });
    }
    if (const std::string python = in_path("python3"); python.empty()) {
        std::printf("[ INFO     ] a python3 script: left out, no python3 in PATH\n");
    } else {
        SCOPED_TRACE("a python3 script");
        const std::string name = programs().name("py");
        const std::string script =
            f.script(name, "#!/usr/bin/env python3\nimport sys\nsys.stdin.read()\n");
        for (const auto &c : hidden_without_x)
            check(c, name, [&](starter &st) {
                // Past env (and any wrapper on the way, as pyenv's).
                st.start(script, {script}, caller::root, [&](pid_t pid) {
                    // Its command line too: exec() sets it a moment
                    // after the exe link.
                    return exe_name_of(pid).starts_with("python") && in_command_line(pid, script);
                });
            });
    }
    {
        // exec -a NAME of an ordinary program is never NAME.
        SCOPED_TRACE("exec -a NAME sleep");
        const std::string name = programs().name("a");
        std::error_code err;
        const bool applet = std::filesystem::canonical("/bin/sleep", err).filename() == "busybox";
        const std::string sleep = f.copy("/bin/sleep", name + "-sleep");
        const process_case cases[] = {
            {"pidof NAME", caller::root, 1, {}, {true}},
            {"pidof -x NAME", caller::root, 1, {}, {true}},
            {"stop -x NAME", caller::root, 1, {}, {true}, "stop: no process of NAME found\n"},
        };
        // Where sleep is busybox's, exec -a NAME runs busybox's applet NAME.
        if (applet)
            std::printf("[ INFO     ] exec -a NAME sleep: left out, sleep is a busybox applet\n");
        for (const auto &c : cases)
            if (!applet)
                check(c, name, [&](starter &st) { st.start(sleep, {name, "60"}); });
    }
    const std::string busybox = "/usr/bin/busybox";
    if (access(busybox.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no " << busybox << " here for its applets: " << std::strerror(errno);
    SCOPED_TRACE("busybox's sleep, by its name and as busybox sleep");
    const std::string hint = "no program sleep runs, " + x_hint;
    const process_case applets[] = {
        {"pidof sleep", caller::root, 1, {}, {true, true}, "pidof: " + hint},
        {"pidof -x sleep", caller::root, 0, {0, 1}, {true, true}},
        {"stop sleep", caller::root, 1, {}, {true, true}, "stop: " + hint},
        {"stop -x sleep", caller::root, 0, {}, {false, false}},
    };
    // Its command line too: exec() sets it a moment after the exe link.
    const auto is_busybox = [](pid_t pid) {
        return exe_name_of(pid) == "busybox" && in_command_line(pid, "60");
    };
    for (const auto &c : applets)
        check(c, "sleep", [&](starter &st) {
            st.start(busybox, {"sleep", "60"}, caller::root, is_busybox);
            st.start(busybox, {"busybox", "sleep", "60"}, caller::root, is_busybox);
        });
}

} // namespace

// Helper mode: what a daemon is once its main thread has ended while
// another runs on.
int main_thread_exits() {
    pthread_t thread;
    const auto run_on = [](void *) -> void * {
        for (;;)
            pause();
    };
    if (pthread_create(&thread, nullptr, run_on, nullptr) != 0)
        return 1;
    pthread_exit(nullptr);
}

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--main-thread-exits") == 0)
        return main_thread_exits();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
