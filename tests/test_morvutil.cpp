// SPDX-License-Identifier: MIT
// The example tool, run as a user runs it: each sub-command's output and
// exit status against fixture trees and real processes.  In a fixture the
// tool runs in a child that chroot()s into a tree where the host's /usr and
// the build tree are bound in (so the tool, its library and an emulator
// still load), /proc holds the fixture's entries, and /proc/self leads to
// the real one (the tool names what it opened through /proc/self/fd), unless
// the fixture has no /proc at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
const std::string tool_path = setting("MORV_TOOL", build_dir + "/examples/morvutil");

struct tool_run {
    int status = -1;
    std::string out;
    std::string err;  // its standard error
    std::string skip; // why the tree could not be entered
};

bool bind_into(const std::string &from, const std::string &to) {
    (void)::mkdir(to.c_str(), 0755);
    return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// Lays the host's top-level links (merged /usr: /lib -> usr/lib) and
// directories into the tree, then the build tree at its own path.
std::string enter(const std::string &root) {
    std::string why;
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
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

// Runs the tool with args, inside root when it is not empty.  without_proc:
// root has no /proc, where the loader cannot expand the tool's $ORIGIN run
// path, so the library's directory is named to it.
tool_run run_tool(const std::vector<std::string> &args, const std::string &root = "",
                  bool without_proc = false) {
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
        if (why.empty()) {
            std::vector<std::string> words = morv_test::emulator();
            words.push_back(tool_path);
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
    // Two processes of foo (one of a deleted file), one of bar.
    t.symlink("proc/11/exe", "/usr/bin/foo");
    t.symlink("proc/12/exe", "/usr/bin/bar");
    t.mkdir("sys/class"); // a sysfs without block devices
    if (kind == device::emmc_loop)
        t.symlink("sys/class/block/mmcblk0", "mmcblk0");
    if (kind == device::bare || kind == device::emmc_loop)
        return;
    t.write("proc/mtd", "dev:    size   erasesize  name\n"
                        "mtd0: 00040000 00020000 \"u-boot\"\n"
                        "mtd3: 00800000 00020000 \"firmware\"\n");
    for (const char *dev : {"mtd0", "mtd3", "mtdblock2"})
        t.write(std::string("dev/") + dev, "device");
    t.mkdir("sys/devices/mmc0/block/mmcblk0");
    t.symlink("sys/class/block/mmcblk0", "../../devices/mmc0/block/mmcblk0");
}

const std::string listing = "valid subcommands:\n" +
                            morv_test::listing_line({"help", "pidof", "escape", "read"}) +
                            morv_test::listing_line({"mtd", "emmc", "stop"});
const std::string usage = std::string("Usage:\n help: help\n pidof: pidof NAME\n escape: escape "
                                      "VALUE\n read: read PATH\n mtd: mtd NAME\n emmc: emmc\n") +
                          " stop: stop NAME [SIGNAL] [SECONDS]\n";

struct tool_case {
    std::vector<std::string> args;
    device kind;
    std::string out;
    int status;
    std::optional<std::string> err = {}; // when set, what standard error must start with
};

// The tool's own usage errors, on standard error: its reason, then the row's
// usage line.
std::string too_many(const std::string &line) {
    const bool takes_words = line.find(' ') != std::string::npos;
    return line.substr(0, line.find(' ')) + ": too many words" +
           (takes_words ? " (quote a value that holds spaces)" : "") + "\nUsage: " + line + "\n";
}
std::string never_matches(const std::string &line) {
    return line.substr(0, line.find(' ')) +
           ": NAME is the executable's file name, as bash for /usr/bin/bash: never empty, no "
           "'/'\nUsage: " +
           line + "\n";
}

TEST(Morvutil, AnswersEachCommandLine) {
    std::vector<tool_case> cases = {
        {{"help"}, device::flash, usage, 0},
        // More words than a row takes are a usage error: an unquoted value's
        // second word would be dropped unseen.
        {{"help", "extra", "words"}, device::flash, "", 2, too_many("help")},
        {{"pidof", "foo", "bar"}, device::flash, "", 2, too_many("pidof NAME")},
        {{"escape", "a", "b"}, device::flash, "", 2, too_many("escape VALUE")},
        {{"read", "/proc/value", "/proc/value"}, device::flash, "", 2, too_many("read PATH")},
        {{"mtd", "firmware", "rootfs"}, device::flash, "", 2, too_many("mtd NAME")},
        {{"emmc", "now"}, device::flash, "", 2, too_many("emmc")},
        {{}, device::flash, listing, 1},
        {{"nope"}, device::flash, listing, 1},
        {{"Help"}, device::flash, listing, 1},
        {{"pidof"}, device::flash, "Usage: pidof NAME\n", 1},
        {{"escape"}, device::flash, "Usage: escape VALUE\n", 1},
        {{"read"}, device::flash, "Usage: read PATH\n", 1},
        {{"mtd"}, device::flash, "Usage: mtd NAME\n", 1},
        {{"pidof", "foo"}, device::flash, "11\n", 0},
        {{"pidof", "baz"}, device::flash, "", 1, ""}, // no output at all, as pidof(8)
        // "Not running" and "could not look" are told apart.
        {{"pidof", "foo"}, device::no_proc, "cannot open /proc", 2, "pidof: /proc: "},
        {{"pidof", "foo"}, device::no_proc_dir, "cannot open /proc", 2, "pidof: /proc: "},
        // A name no executable's file name can be: misuse, not "not running".
        {{"pidof", "/usr/bin/foo"}, device::flash, "", 2, never_matches("pidof NAME")},
        {{"pidof", "bin/foo"}, device::flash, "", 2, never_matches("pidof NAME")},
        {{"pidof", ""}, device::flash, "", 2, never_matches("pidof NAME")},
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
        {{"read", "/proc"}, device::flash, "", 1}, // a directory: the read fails
        {{"mtd", "firmware"}, device::flash, "/dev/mtd3\n", 0},
        {{"mtd", "\"u-boot\""}, device::flash, "/dev/mtd0\n", 0},
        {{"mtd", "/dev/mtdblock2"}, device::flash, "/dev/mtdblock2\n", 0},
        {{"mtd", "rootfs"}, device::flash, "/rootfs\n", 0}, // in no line: a path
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
    {
        const std::string stop_usage = "stop NAME [SIGNAL] [SECONDS]";
        cases.push_back(
            {{"stop", "/usr/bin/foo"}, device::flash, "", 2, never_matches(stop_usage)});
        cases.push_back({{"stop", ""}, device::flash, "", 2, never_matches(stop_usage)});
        cases.push_back(
            {{"stop", "foo", "TERM", "5", "now"}, device::flash, "", 2, too_many(stop_usage)});
    }
    for (const auto &c : cases) {
        std::string line = "morvutil";
        for (const auto &a : c.args)
            line += " '" + a + "'";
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
        EXPECT_EQ(r.status, c.status);
        if (c.err.has_value()) {
            EXPECT_TRUE(r.err.starts_with(*c.err)) << r.err;
            if (c.err->empty()) {
                EXPECT_EQ(r.err, "");
            }
        }
    }
}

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
        {{"15", "5"}, false, 0, true},
        {{"TERM", "0"}, true, 3, false}, // still there at the timeout
        {{"TERM", "1"}, true, 3, false},
        {{"TERM", "10000000000"}, false, 0, true}, // waited for, not wrapped round to no time
        {{"KILL", "5"}, true, 0, true},
        {{"NOSUCH"}, false, 2, false},
        {{"TERM", "soon"}, false, 2, false},
    };
    for (const auto &c : cases) {
        std::string line = "stop NAME";
        for (const auto &w : c.words)
            line += " " + w;
        SCOPED_TRACE(line + (c.ignores_term ? " (TERM ignored)" : ""));
        programs p;
        const std::string path = p.install(p.name("stop"));
        // An ignored signal stays ignored across exec: TERM as the row says,
        // INT as it is not (a runner's background shards ignore it).
        const auto previous_term = std::signal(SIGTERM, c.ignores_term ? SIG_IGN : SIG_DFL);
        const auto previous_int = std::signal(SIGINT, SIG_DFL);
        const std::vector<pid_t> started = {p.start(path), p.start(path)};
        (void)std::signal(SIGTERM, previous_term);
        (void)std::signal(SIGINT, previous_int);
        std::vector<std::string> args = {"stop", p.name("stop")};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const tool_run r = run_tool(args);
        ASSERT_EQ(r.skip, "");
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 3) {
            for (const pid_t pid : started)
                EXPECT_NE(r.err.find(" " + std::to_string(pid)), std::string::npos)
                    << "the pids left at the timeout are named: " << r.err;
        }
        for (const pid_t pid : started) {
            // They are this program's children: gone is ended, and reaped here.
            int st = 0;
            EXPECT_EQ(waitpid(pid, &st, WNOHANG) == pid, c.gone) << "pid " << pid;
        }
    }
    EXPECT_EQ(run_tool({"stop", "morv-no-such-program"}).status, 1);
}

// The tool run under the name it is told to stop is one of them, and the
// one it never signals.
TEST(Morvutil, StopNeverSignalsItself) {
    programs p; // for a name of this test's own
    const std::string self = tool_path.substr(0, tool_path.rfind('/') + 1) + p.name("tool");
    if (link(tool_path.c_str(), self.c_str()) != 0)
        GTEST_SKIP() << "no second name for the tool beside it (" << std::strerror(errno)
                     << "): its $ORIGIN must stay the same";
    std::vector<std::string> words = morv_test::emulator();
    words.insert(words.end(), {self, "stop", p.name("tool"), "KILL"});
    const int status = morv_test::run_program(words).status;
    (void)unlink(self.c_str());
    EXPECT_EQ(status, 1) << "none but itself: not found; 137 is itself killed";
}

TEST(Morvutil, PidofFindsRealProcesses) {
    programs p;
    const std::string path = p.install(p.name());
    std::vector<pid_t> started = {p.start(path), p.start(path)};
    std::sort(started.begin(), started.end());

    const tool_run r = run_tool({"pidof", p.name()});
    ASSERT_EQ(r.skip, "");
    EXPECT_EQ(r.status, 0);
    std::istringstream in(r.out);
    std::vector<pid_t> found;
    for (pid_t id; in >> id;)
        found.push_back(id);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, started) << r.out;

    EXPECT_EQ(run_tool({"pidof", p.name("none")}).status, 1);
}

} // namespace
