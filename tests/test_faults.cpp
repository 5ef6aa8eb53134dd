// SPDX-License-Identifier: MIT
// Every system call the library makes fails in turn, and each outcome is a
// row of a table.  The same program is the probe: with --probe it lays out a
// fixture tree, enters it, and makes one library call between two marker
// system calls; strace makes the chosen call of the probe fail
// (-e inject=SYSCALL:error=ERRNO:when=N), and N is found from a clean trace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "morv/utility.hpp"
#include "morv_lib_utility.h"
#include "programs.h"
#include "report.h"

using morv_test::errno_name;
using morv_test::fields;
using morv_test::open_descriptor_count;
using morv_test::shown;
using morv_test::temp_tree;

namespace {

// ---------------------------------------------------------------------------
// The probe side: what each scenario lays out and calls, and how the outcome
// is reported as "key=value;" fields.

void marker(const char *text) {
    (void)!write(-1, text, std::strlen(text));
}

// A buffer of len bytes between two guards, all pre-filled, so that both a
// missing clear and a write past the end show.
struct guarded {
    static constexpr std::size_t guard = 8;
    std::vector<char> bytes;
    explicit guarded(int len) : bytes(static_cast<std::size_t>(len) + 2 * guard, 'G') {
        std::fill_n(data(), len, 'X');
    }
    char *data() { return bytes.data() + guard; }
    int len() const { return static_cast<int>(bytes.size() - 2 * guard); }
    // The content up to its last non-zero byte (zeros inside show as \x00),
    // "|unterminated" when the last byte is not 0, "|smashed" for the guards.
    std::string report() {
        const char *b = data();
        std::size_t end = static_cast<std::size_t>(len());
        while (end > 0 && b[end - 1] == '\0')
            --end;
        std::string s = shown(b, end);
        if (len() > 0 && b[len() - 1] != '\0')
            s += "|unterminated";
        const auto intact = [](auto from, auto to) {
            return std::all_of(from, to, [](char c) { return c == 'G'; });
        };
        if (!intact(bytes.begin(), bytes.begin() + guard) ||
            !intact(bytes.end() - guard, bytes.end()))
            s += "|smashed";
        return s;
    }
};

// What a call left, as fields in a fixed order.
struct report {
    std::string text;
    void add(const char *key, const std::string &value) {
        text += std::string(key) + "=" + value + ";";
    }
};

int fds_before = 0;

std::string fds_delta(int extra = 0) {
    return std::to_string(open_descriptor_count() - fds_before - extra);
}

std::string call_file_read() {
    guarded buf(16);
    marker("BEGIN");
    errno = 0; // after the marker, whose write fails on purpose
    const int r = fileRead("/proc/value", buf.data(), buf.len());
    const int err = errno;
    marker("END");
    report rep;
    rep.add("r", std::to_string(r));
    rep.add("e", r < 0 ? errno_name(err) : "-");
    rep.add("buf", buf.report());
    rep.add("fds", fds_delta());
    return rep.text;
}

std::string call_find_pid() {
    constexpr int max = 4;
    std::vector<int> pids(max + 1, -7);
    int count = -1;
    marker("BEGIN");
    errno = 0; // after the marker, whose write fails on purpose
    const int r = morv_lib_find_pid_by_name("foo", pids.data(), max, &count);
    const int err = errno;
    marker("END");
    report rep;
    rep.add("r", std::to_string(r));
    rep.add("e", r < 0 ? errno_name(err) : "-");
    std::string ids;
    for (int i = 0; i < std::clamp(count, 0, max); ++i)
        ids += (i != 0 ? "," : "") + std::to_string(pids[static_cast<std::size_t>(i)]);
    rep.add("count", std::to_string(count));
    rep.add("ids", ids);
    const bool ended = count >= 0 && count <= max && pids[static_cast<std::size_t>(count)] == 0;
    const bool rest_untouched =
        count < 0 || std::all_of(pids.begin() + std::min(count + 1, max + 1), pids.end(),
                                 [](int p) { return p == -7; });
    rep.add("list", ended && rest_untouched ? "ok" : "bad");
    rep.add("fds", fds_delta());
    return rep.text;
}

std::string call_mtd_open(const char *name, int flags = O_RDONLY) {
    marker("BEGIN");
    errno = 0; // after the marker, whose write fails on purpose
    const int fd = mtd_open(name, flags);
    const int err = errno;
    marker("END");
    report rep;
    rep.add("r", fd >= 0 ? "fd" : std::to_string(fd));
    rep.add("e", fd < 0 ? errno_name(err) : "-");
    std::string opened = "-";
    if (fd >= 0) {
        char content[64] = {};
        (void)!pread(fd, content, sizeof content - 1, 0);
        opened = content;
    }
    rep.add("opened", opened);
    rep.add("fds", fds_delta(fd >= 0 ? 1 : 0));
    if (fd >= 0)
        close(fd);
    return rep.text;
}

std::string call_emmc() {
    marker("BEGIN");
    errno = 0; // after the marker, whose write fails on purpose
    const int r = is_emmc_blk();
    const int err = errno;
    marker("END");
    report rep;
    rep.add("r", std::to_string(r));
    rep.add("e", errno_name(err));
    rep.add("fds", fds_delta());
    return rep.text;
}

// The C++ layer's errors: the errno of the failing call, in the generic
// category ("|system" would show another).
std::string error_text(std::error_code error) {
    return errno_name(error.value()) +
           (error.category() == std::generic_category() ? "" : "|system");
}

std::string call_cpp_find_pids() {
    marker("BEGIN");
    const auto found = morv::find_pids("foo");
    marker("END");
    report rep;
    rep.add("r", found.has_value() ? "ids" : "error");
    rep.add("e", found.has_value() ? "-" : error_text(found.error()));
    rep.add("count", found.has_value() ? std::to_string(found->size()) : "-");
    rep.add("uninspected", found.has_value() ? std::to_string(found->uninspected) : "-");
    rep.add("fds", fds_delta());
    return rep.text;
}

// Handles of the probe itself, which its fixture /proc lists as foo: the
// scan, then a pidfd, the exe link again and a poll a match; the handles'
// pidfds are closed before the end marker.
std::string call_cpp_handles() {
    marker("BEGIN");
    std::string count = "-", uninspected = "-", pinned = "-";
    std::error_code error;
    {
        const auto found = morv::find_processes("foo");
        if (found.has_value()) {
            count = std::to_string(found->size());
            uninspected = std::to_string(found->uninspected);
            if (!found->empty())
                pinned =
                    (*found)[0].pinned() ? "yes" : errno_name((*found)[0].unpinned_by().value());
        } else {
            error = found.error();
        }
    }
    marker("END");
    report rep;
    rep.add("r", error ? "error" : "handles");
    rep.add("e", error ? error_text(error) : "-");
    rep.add("count", count);
    rep.add("uninspected", uninspected);
    rep.add("pinned", pinned);
    rep.add("fds", fds_delta());
    return rep.text;
}

std::string call_cpp_emmc() {
    marker("BEGIN");
    const auto present = morv::has_emmc();
    marker("END");
    report rep;
    if (!present.has_value())
        rep.add("r", "error " + error_text(present.error()));
    else
        rep.add("r", *present == morv::emmc::present ? "present" : "absent");
    rep.add("fds", fds_delta());
    return rep.text;
}

std::string call_escape(const char *src, int len) {
    guarded buf(len);
    marker("BEGIN");
    morv_escape_parameter(src, src != nullptr ? buf.data() : nullptr, buf.len());
    marker("END");
    report rep;
    rep.add("buf", buf.report());
    return rep.text;
}

int handler_result(int, char **, void *) {
    return 7;
}

const subcmd_entry commands[] = {
    {.name = "help", .handler = morv_lib_help, .reserved = nullptr, .min_args = 0, .usage = "help"},
    {.name = "start",
     .handler = handler_result,
     .reserved = nullptr,
     .min_args = 1,
     .usage = "start SERVICE"},
    {.name = "stop",
     .handler = handler_result,
     .reserved = nullptr,
     .min_args = 1,
     .usage = "stop SERVICE"},
    {.name = "status", .handler = nullptr, .reserved = nullptr, .min_args = 0, .usage = "status"},
    {.name = "restart", .handler = nullptr, .reserved = nullptr, .min_args = 0, .usage = "restart"},
    {.name = nullptr, .handler = nullptr, .reserved = nullptr, .min_args = 0, .usage = nullptr},
};

std::string call_subcmd(std::vector<const char *> words) {
    std::vector<char *> argv;
    for (const char *w : words)
        argv.push_back(const_cast<char *>(w));
    argv.push_back(nullptr);
    marker("BEGIN");
    const int r = subcmd(commands, static_cast<int>(words.size()), argv.data(),
                         const_cast<subcmd_entry *>(commands));
    marker("END");
    report rep;
    rep.add("r", std::to_string(r));
    return rep.text;
}

void lay_out_listing(const temp_tree &t, int extra_lines) {
    std::string listing = "dev:    size   erasesize  name\n"
                          "mtd0: 00040000 00020000 \"u-boot\"\n";
    // Enough lines to make the listing span several reads.
    for (int i = 0; i < extra_lines; ++i)
        listing += "mtd" + std::to_string(10 + i) + ": 00020000 00020000 \"spare" +
                   std::to_string(i) + "\"\n";
    listing += "mtd3: 00800000 00020000 \"firmware\"\n";
    t.write("proc/mtd", listing);
    t.write("dev/mtd0", "device mtd0");
    t.write("dev/mtd3", "device mtd3");
    // What a path fall-back opens from the working directory.
    t.write("firmware", "plain firmware");
    t.write("rootfs", "plain rootfs");
}

// The proof the layer's scan asks for that /proc is the caller's pid
// namespace's: NSpid names the caller alone.  The fixture is laid out by the
// probe, the very process that scans, after strace started it.
void lay_out_status(const temp_tree &t, const std::string &dir) {
    const std::string pid = std::to_string(getpid());
    // CAP_SYS_PTRACE: no pid 1 needs to be listed to show that nothing is hidden.
    t.write(dir + "/status",
            "Name:\tprobe\nPid:\t" + pid + "\nCapEff:\t0000000000080000\nNSpid:\t" + pid + "\n");
}

struct scenario {
    const char *name;
    void (*lay_out)(const temp_tree &);
    std::string (*call)();
    const char *clean; // the outcome without any fault
};

const scenario scenarios[] = {
    {"fileread", [](const temp_tree &t) { t.write("proc/value", "42\n"); }, call_file_read,
     "r=0;e=-;buf=42\\n;fds=0;"},
    {"fileread_empty", [](const temp_tree &t) { t.write("proc/value", ""); }, call_file_read,
     "r=0;e=-;buf=;fds=0;"},
    // Every numeric entry runs foo, so the ids found before the n-th link
    // read are n - 1, in whatever order the directory lists them.
    {"findpid",
     [](const temp_tree &t) {
         t.symlink("proc/11/exe", "/usr/bin/foo");
         t.symlink("proc/13/exe", "/usr/bin/foo (deleted)");
         t.symlink("proc/self", "11");
         t.mkdir("proc/sys");
     },
     call_find_pid, "r=0;e=-;count=2;ids=*;list=ok;fds=0;"},
    {"findpid_noproc", [](const temp_tree &t) { t.mkdir("sys"); }, call_find_pid,
     "r=-1;e=ENOENT;count=0;ids=;list=ok;fds=0;"},
    {"mtd_match", [](const temp_tree &t) { lay_out_listing(t, 0); },
     [] { return call_mtd_open("firmware"); }, "r=fd;e=-;opened=device mtd3;fds=0;"},
    // A listing of several reads in which rootfs is no partition.
    {"mtd_nomatch", [](const temp_tree &t) { lay_out_listing(t, 200); },
     [] { return call_mtd_open("rootfs"); }, "r=fd;e=-;opened=plain rootfs;fds=0;"},
    {"mtd_nolisting", [](const temp_tree &t) { t.write("rootfs", "plain rootfs"); },
     [] { return call_mtd_open("rootfs"); }, "r=fd;e=-;opened=plain rootfs;fds=0;"},
    // Creating flags are refused before anything is opened.
    {"mtd_create", [](const temp_tree &t) { lay_out_listing(t, 0); },
     [] { return call_mtd_open("firmware", O_CREAT | O_WRONLY); }, "r=-1;e=EINVAL;opened=-;fds=0;"},
    {"emmc",
     [](const temp_tree &t) {
         t.mkdir("sys/devices/mmc0/block/mmcblk0");
         t.symlink("sys/class/block/mmcblk0", "../../devices/mmc0/block/mmcblk0");
     },
     call_emmc, "r=1;e=0;fds=0;"},
    {"emmc_absent", [](const temp_tree &t) { t.mkdir("sys/class/block"); }, call_emmc,
     "r=0;e=ENOENT;fds=0;"},
    // The layer's scan: 11 runs foo; 13 ran x/foo, since removed (the
    // kernel's mark: neither the caller's view nor its own holds the running
    // file there); 20 runs a file really called "y/foo (deleted)" (its own
    // view holds it).  The links are symlinks, so the running file is the
    // link's target; a relative one tells the views apart.
    {"cpp_findpid",
     [](const temp_tree &t) {
         t.symlink("proc/11/exe", "/usr/bin/foo");
         t.write("proc/13/x/foo (deleted)", "");
         t.symlink("proc/13/exe", "x/foo (deleted)");
         t.symlink("proc/13/cwd", "/jail");
         t.mkdir("jail");
         t.write("proc/20/y/foo (deleted)", "");
         t.symlink("proc/20/exe", "y/foo (deleted)");
         t.symlink("proc/20/cwd", "/proc/20");
         lay_out_status(t, "proc/self");
         t.mkdir("proc/sys");
     },
     call_cpp_find_pids, "r=ids;e=-;count=2;uninspected=0;fds=0;"},
    {"cpp_handles",
     [](const temp_tree &t) {
         const std::string self = std::to_string(getpid());
         t.symlink("proc/" + self + "/exe", "/usr/bin/foo");
         lay_out_status(t, "proc/" + self);
         t.symlink("proc/self", self);
         t.mkdir("proc/sys");
     },
     call_cpp_handles, "r=handles;e=-;count=1;uninspected=0;pinned=yes;fds=0;"},
    {"cpp_emmc", [](const temp_tree &t) { t.mkdir("sys/class/block/mmcblk0"); }, call_cpp_emmc,
     "r=present;fds=0;"},
    {"escape_short", [](const temp_tree &) {}, [] { return call_escape("ab", 3); }, "buf=ab;"},
    {"escape_null", [](const temp_tree &) {}, [] { return call_escape(nullptr, 4); },
     "buf=XXXX|unterminated;"},
    {"subcmd_listing", [](const temp_tree &) {},
     [] {
         return call_subcmd({"tool", "nope"});
     },
     "r=-1;"},
    {"subcmd_usage", [](const temp_tree &) {},
     [] {
         return call_subcmd({"tool", "start"});
     },
     "r=-1;"},
    {"subcmd_nothing", [](const temp_tree &) {}, [] { return call_subcmd({}); }, "r=-1;"},
    {"subcmd_handler", [](const temp_tree &) {},
     [] {
         return call_subcmd({"tool", "stop", "x"});
     },
     "r=7;"},
    {"help", [](const temp_tree &) {},
     [] {
         return call_subcmd({"tool", "help"});
     },
     "r=0;"},
};

const scenario *find_scenario(const std::string &name) {
    for (const auto &s : scenarios)
        if (name == s.name)
            return &s;
    return nullptr;
}

// probe SCENARIO ROOT STDOUT: lays out ROOT, enters it, makes the call with
// standard output unbuffered (so the library's own writes happen inside the
// call) and sent to STDOUT: "capture" (its text is reported), "full"
// (/dev/full), "closed", or "nopipe" (a pipe whose reader is gone).
int probe(const std::string &name, const std::string &root, const std::string &out_mode) {
    const scenario *s = find_scenario(name);
    if (s == nullptr)
        return 2;
    s->lay_out(temp_tree(root));
    const int report_fd = dup(STDOUT_FILENO);
    int sink = -1;
    if (out_mode == "capture") {
        sink = memfd_create("stdout", MFD_CLOEXEC);
        (void)dup2(sink, STDOUT_FILENO);
    } else if (out_mode == "full") {
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0)
            return 2;
        (void)dup2(full, STDOUT_FILENO);
        close(full);
    } else if (out_mode == "closed") {
        close(STDOUT_FILENO);
    } else if (out_mode == "nopipe") {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return 2;
        (void)dup2(p[1], STDOUT_FILENO);
        close(p[0]);
        close(p[1]);
        (void)std::signal(SIGPIPE, SIG_IGN);
    } else {
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    std::string why;
    if (geteuid() != 0 && !morv_test::enter_user_namespace(why)) {
        (void)!write(report_fd, why.data(), why.size());
        return 77;
    }
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
        why = std::string("chroot: ") + std::strerror(errno);
        (void)!write(report_fd, why.data(), why.size());
        return 77;
    }
    fds_before = open_descriptor_count();
    std::string text = s->call();
    if (sink >= 0) {
        (void)lseek(sink, 0, SEEK_SET);
        const std::string out = morv_test::read_all(sink);
        text += "out=" + shown(out.data(), out.size()) + ";";
    } else {
        text += "out=-;";
    }
    (void)!write(report_fd, text.data(), text.size());
    return 0;
}

// ---------------------------------------------------------------------------
// The test side: running the probe, with and without strace.

std::string self_path() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}

// strace follows only native programs, and CI must have it.
#define MORV_REQUIRE_STRACE()                                                                      \
    if (!morv_test::emulator().empty())                                                            \
        GTEST_SKIP() << "strace cannot follow a program under user-mode emulation: it would "      \
                        "trace the emulator";                                                      \
    if (morv_test::run_program({"strace", "-V"}).status != 0) {                                    \
        const char *all = std::getenv("MORV_REQUIRE_ALL");                                         \
        if (all != nullptr && std::string(all) == "1")                                             \
            FAIL() << "strace not installed";                                                      \
        GTEST_SKIP() << "strace not installed (apt-get install strace)";                           \
    }

struct traced_call {
    std::string name; // system call name
    int ordinal = 0;  // the how-manyth of its name within the library call
    int absolute = 0; // the how-manyth of its name in the whole probe
    std::string line; // as strace printed it
};

struct trace {
    int status = -1;
    std::string report;
    std::vector<std::string> lines; // the whole log
    std::vector<traced_call> calls; // between the markers
    bool skipped = false;
    std::string why;
};

// injects: "CALL:error=E:when=N" each.
trace run_traced(const std::string &scenario, const std::vector<std::string> &injects = {}) {
    temp_tree work;
    const std::string log = work.path("trace");
    std::vector<std::string> args = {"strace", "-qq", "-o", log};
    if (!injects.empty()) {
        // Stops only at the injected calls and the markers' writes: under
        // full-system emulation every other stop costs dearly.
        std::string traced = "trace=write";
        for (const auto &inject : injects)
            traced += "," + inject.substr(0, inject.find(':'));
        for (const auto &a :
             {std::string("-f"), std::string("--seccomp-bpf"), std::string("-e"), traced})
            args.push_back(a);
        for (const auto &inject : injects) {
            args.emplace_back("-e");
            args.push_back("inject=" + inject);
        }
    }
    const std::string root = work.path("root");
    for (const auto &a :
         {self_path(), std::string("--probe"), scenario, root, std::string("capture")})
        args.push_back(a);
    const morv_test::program_run r = morv_test::run_program(args);
    trace t;
    t.status = r.status;
    t.report = r.out;
    if (r.status == 77) {
        t.skipped = true;
        t.why = "the probe cannot chroot into its fixture tree here: " + r.out;
        return t;
    }
    std::ifstream in(log);
    std::map<std::string, int> seen;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // -f puts the process id in front.
        if (const auto text = line.find_first_not_of("0123456789 "); text != 0 && line[0] != ' ')
            line.erase(0, text);
        t.lines.push_back(line);
        const std::string name = line.substr(0, line.find('('));
        if (name.empty() ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            continue;
        const int absolute = ++seen[name]; // the markers count too
        if (line.starts_with("write(-1, \"BEGIN\"")) {
            inside = true;
            continue;
        }
        if (line.starts_with("write(-1, \"END\""))
            inside = false;
        if (inside) {
            int ordinal = 0;
            for (const auto &c : t.calls)
                ordinal += c.name == name ? 1 : 0;
            t.calls.push_back({name, ordinal + 1, absolute, line});
        }
    }
    return t;
}

// Compares a report with an expectation in which "$" stands for the injected
// error's name and a value "*" for anything.
void expect_report(const std::string &report, std::string expected, const std::string &err = "") {
    for (std::size_t at; !err.empty() && (at = expected.find('$')) != std::string::npos;)
        expected.replace(at, 1, err);
    auto got = fields(report);
    const auto want = fields(expected);
    for (const auto &[key, value] : want)
        if (value == "*" && got.count(key) != 0)
            got[key] = "*";
    EXPECT_EQ(got, want) << "report: " << report << "\nwanted: " << expected;
}

// ---------------------------------------------------------------------------
// The table.  A row names the scenario, the system call, which of its calls
// within the library call fails (0: every one, in turn), the errors, and
// the outcome; optionally only the calls whose traced text holds a string
// (a path, where /proc's listing order decides the ordinals).

constexpr int every = 0;

struct fault_row {
    const char *scenario;
    const char *call;
    int ordinal;
    std::vector<const char *> errors;
    const char *expected;
    // When set, the first such call after the fault fails too, with
    // second_error: the outcome must still tell the first failure.
    const char *then = nullptr;
    // When set, only the calls whose traced text holds it.
    const char *on = nullptr;
};

bool makes_fail(const fault_row &r, const traced_call &c) {
    return c.name == r.call && (r.ordinal == every || r.ordinal == c.ordinal) &&
           (r.on == nullptr || c.line.find(r.on) != std::string::npos);
}

constexpr const char *second_error = "EIO";

const std::vector<const char *> open_errors = {"EINTR",  "EIO",    "ENOMEM", "EMFILE",
                                               "ENFILE", "EACCES", "ENOENT"};
const std::vector<const char *> read_errors = {"EIO", "ENOMEM", "ENODATA"};
const std::vector<const char *> close_errors = {"EINTR", "EIO"};
// An exe link that cannot be read for one of these is a process without
// one (ended, a kernel thread, not ours): skipped, not a failure.
const std::vector<const char *> no_link_errors = {"ENOENT", "EACCES",  "ESRCH",       "EPERM",
                                                  "EINVAL", "ENOTDIR", "ENAMETOOLONG"};
// The layer's look at an exe link: a process gone, or with no program (a
// zombie, a kernel thread), is none; one whose link cannot be read for
// another reason may run the program: uninspected.
const std::vector<const char *> gone_errors = {"ENOENT", "ESRCH"};
const std::vector<const char *> unreadable_link_errors = {"EACCES", "EPERM", "EIO", "ENOMEM",
                                                          "ENAMETOOLONG"};
// A file that exists and cannot be opened.
const std::vector<const char *> failed_open_errors = {"EINTR",  "EIO",    "ENOMEM",
                                                      "EMFILE", "ENFILE", "EACCES"};
const std::vector<const char *> write_errors = {"EINTR", "EIO", "ENOSPC", "EPIPE", "EBADF"};
// glibc's stdio and opendir() size their buffers with it; a failing one only
// costs a default size, or the stream.  The layer's look at a marked link's
// file fails with them too.
const std::vector<const char *> stat_errors = {"EIO", "ENOMEM", "EACCES"};
// The stat call of glibc's fstat(), the same as that of stat().
#if defined(__arm__)
constexpr const char *stat_call = "statx";
#else
constexpr const char *stat_call = "newfstatat";
#endif
const char *const stdio_stat = stat_call;
// 64-bit ARM (like every newer Linux architecture) has no readlink call,
// and no poll either.
#if defined(__aarch64__) || defined(__riscv)
constexpr const char *readlink_call = "readlinkat";
constexpr const char *poll_call = "ppoll";
#else
constexpr const char *readlink_call = "readlink";
constexpr const char *poll_call = "poll";
#endif

const fault_row fault_table[] = {
    // fileRead: open, one read, close.
    {"fileread", "openat", 1, open_errors, "r=-1;e=$;buf=;fds=0;out=;"},
    {"fileread", "read", 1, {"EINTR"}, "r=0;e=-;buf=42\\n;fds=0;out=;"},
    {"fileread", "read", 1, read_errors, "r=-1;e=$;buf=;fds=0;out=;"},
    // The value was read; the close's own failure is the result.  (A close
    // that strace fails is never made, so the descriptor stays: fds=*.)
    {"fileread", "close", 1, close_errors, "r=-1;e=$;buf=42\\n;fds=*;out=;"},
    {"fileread_empty", "openat", 1, open_errors, "r=-1;e=$;buf=;fds=0;out=;"},
    {"fileread_empty", "read", 1, {"EINTR"}, "r=0;e=-;buf=;fds=0;out=;"},
    {"fileread_empty", "read", 1, read_errors, "r=-1;e=$;buf=;fds=0;out=;"},
    {"fileread_empty", "close", 1, close_errors, "r=-1;e=$;buf=;fds=*;out=;"},
    // A read and then the close fail: errno is the read's.
    {"fileread", "read", 1, {"ENOMEM", "ENODATA"}, "r=-1;e=$;buf=;fds=*;out=;", "close"},

    // The lookup: open /proc, list it, one link read per numeric entry.
    {"findpid", "openat", 1, open_errors,
     "r=-1;e=$;count=0;ids=;list=ok;fds=0;out=cannot open /proc;"},
    {"findpid", stdio_stat, 1, stat_errors,
     "r=-1;e=$;count=0;ids=;list=ok;fds=0;out=cannot open /proc;"},
    {"findpid", "getdents64", 1, {"EIO", "ENOMEM"}, "r=-1;e=$;count=0;ids=;list=ok;fds=0;out=;"},
    // The whole directory came in the first batch: the ids stay, the
    // scan still fails.
    {"findpid", "getdents64", 2, {"EIO", "ENOMEM"}, "r=-1;e=$;count=2;ids=*;list=ok;fds=0;out=;"},
    // glibc's readdir() takes ENOENT (a directory removed while listed) for
    // its end: at once, the listing held no process, so there is no /proc.
    {"findpid",
     "getdents64",
     1,
     {"ENOENT"},
     "r=-1;e=ENOENT;count=0;ids=;list=ok;fds=0;out=cannot open /proc;"},
    {"findpid", "getdents64", 2, {"ENOENT"}, "r=0;e=-;count=2;ids=*;list=ok;fds=0;out=;"},
    // Processes that ended, and those not ours to inspect, are skipped.
    {"findpid", readlink_call, 1, no_link_errors, "r=0;e=-;count=1;ids=*;list=ok;fds=0;out=;"},
    {"findpid", readlink_call, 2, no_link_errors, "r=0;e=-;count=1;ids=*;list=ok;fds=0;out=;"},
    {"findpid", readlink_call, 1, {"ENOMEM", "EIO"}, "r=-1;e=$;count=0;ids=;list=ok;fds=0;out=;"},
    {"findpid", readlink_call, 2, {"ENOMEM", "EIO"}, "r=-1;e=$;count=1;ids=*;list=ok;fds=0;out=;"},
    {"findpid", "close", 1, close_errors, "r=0;e=-;count=2;ids=*;list=ok;fds=*;out=;"},
    {"findpid", "getdents64", 1, {"ENOMEM"}, "r=-1;e=$;count=0;ids=;list=ok;fds=*;out=;", "close"},
    {"findpid_noproc",
     "openat",
     1,
     {"EACCES", "EMFILE"},
     "r=-1;e=$;count=0;ids=;list=ok;fds=0;out=cannot open /proc;"},
    // The message cannot be written: errno still says why /proc did not open.
    {"findpid_noproc", "write", every, write_errors,
     "r=-1;e=ENOENT;count=0;ids=;list=ok;fds=0;out=;"},

    // mtd_open: the listing (open, stat, reads, close), then the device.
    {"mtd_match", "openat", 1, {"ENOENT", "ENOTDIR"}, "r=fd;e=-;opened=plain firmware;fds=0;out=;"},
    {"mtd_match",
     "openat",
     1,
     {"EINTR", "EIO", "ENOMEM", "EMFILE", "ENFILE", "EACCES"},
     "r=-1;e=$;opened=-;fds=0;out=;"},
    {"mtd_match", stdio_stat, 1, stat_errors, "r=fd;e=-;opened=device mtd3;fds=0;out=;"},
    {"mtd_match", "read", 1, {"EINTR", "EIO", "ENOMEM"}, "r=-1;e=$;opened=-;fds=0;out=;"},
    // The listing was read whole: its close changes nothing.
    {"mtd_match", "close", 1, close_errors, "r=fd;e=-;opened=device mtd3;fds=*;out=;"},
    {"mtd_match", "read", 1, {"ENOMEM"}, "r=-1;e=$;opened=-;fds=*;out=;", "close"},
    {"mtd_match", "openat", 2, open_errors, "r=-1;e=$;opened=-;fds=0;out=;"},
    {"mtd_nomatch",
     "openat",
     1,
     {"EINTR", "EIO", "ENOMEM", "EMFILE", "ENFILE", "EACCES"},
     "r=-1;e=$;opened=-;fds=0;out=;"},
    {"mtd_nomatch", stdio_stat, 1, stat_errors, "r=fd;e=-;opened=plain rootfs;fds=0;out=;"},
    // Also in the middle of the listing, and at its end: what was not read
    // may hold the partition.
    {"mtd_nomatch", "read", every, {"EINTR", "EIO", "ENOMEM"}, "r=-1;e=$;opened=-;fds=0;out=;"},
    {"mtd_nomatch", "close", 1, close_errors, "r=fd;e=-;opened=plain rootfs;fds=*;out=;"},
    {"mtd_nomatch", "openat", 2, open_errors, "r=-1;e=$;opened=-;fds=0;out=;"},
    {"mtd_nolisting", "openat", 1, {"EACCES", "EMFILE"}, "r=-1;e=$;opened=-;fds=0;out=;"},
    {"mtd_nolisting", "openat", 2, open_errors, "r=-1;e=$;opened=-;fds=0;out=;"},

    // is_emmc_blk: one stat; a failing one reads as 0, and errno says why.
    {"emmc", stat_call, 1, {"ENOENT", "EACCES", "ENOMEM", "EIO"}, "r=0;e=$;fds=0;out=;"},
    {"emmc_absent", stat_call, 1, {"EACCES", "ENOMEM", "EIO"}, "r=0;e=$;fds=0;out=;"},

    // The layer's scan: open /proc, list it, prove by /proc/self/status that
    // its ids are ours, then read each process's exe link (and stat a link
    // that ends in " (deleted)", and the path in the process's root).  An
    // error is the error of its call; an exe link that cannot be read is a
    // process that may run foo: uninspected, never a silent "none".  It
    // prints nothing.
    {"cpp_findpid", "openat", 1, open_errors, "r=error;e=$;count=-;uninspected=-;fds=0;out=;"},
    // A /proc that lists no status of the caller is another namespace's.
    {"cpp_findpid", "openat", 2, {"ENOENT"}, "r=error;e=EXDEV;count=-;uninspected=-;fds=0;out=;"},
    {"cpp_findpid", "openat", 2, failed_open_errors,
     "r=error;e=$;count=-;uninspected=-;fds=0;out=;"},
    {"cpp_findpid", "read", every, {"EINTR"}, "r=ids;e=-;count=2;uninspected=0;fds=0;out=;"},
    {"cpp_findpid", "read", every, read_errors, "r=error;e=$;count=-;uninspected=-;fds=0;out=;"},
    // A read and then the close fail: the error is the read's.
    {"cpp_findpid",
     "read",
     1,
     {"ENOMEM"},
     "r=error;e=$;count=-;uninspected=-;fds=*;out=;",
     "close"},
    // getpid() cannot fail; if it did, nothing would show the ids are ours.
    {"cpp_findpid", "getpid", 1, {"EPERM"}, "r=error;e=EXDEV;count=-;uninspected=-;fds=0;out=;"},
    {"cpp_findpid",
     "getdents64",
     every,
     {"EIO", "ENOMEM"},
     "r=error;e=$;count=-;uninspected=-;fds=0;out=;"},
    // By path, as /proc's order is its directory's.
    {"cpp_findpid", readlink_call, every, gone_errors,
     "r=ids;e=-;count=1;uninspected=0;fds=0;out=;", nullptr, "/proc/11/"},
    {"cpp_findpid", readlink_call, every, unreadable_link_errors,
     "r=ids;e=-;count=1;uninspected=1;fds=0;out=;", nullptr, "/proc/11/"},
    {"cpp_findpid", readlink_call, every, gone_errors,
     "r=ids;e=-;count=1;uninspected=0;fds=0;out=;", nullptr, "/proc/13/"},
    {"cpp_findpid", readlink_call, every, unreadable_link_errors,
     "r=ids;e=-;count=1;uninspected=1;fds=0;out=;", nullptr, "/proc/13/"},
    {"cpp_findpid", readlink_call, every, gone_errors,
     "r=ids;e=-;count=2;uninspected=0;fds=0;out=;", nullptr, "/proc/20/"},
    {"cpp_findpid", readlink_call, every, unreadable_link_errors,
     "r=ids;e=-;count=2;uninspected=1;fds=0;out=;", nullptr, "/proc/20/"},
    // The running file of a marked link that cannot be looked at may be foo.
    {"cpp_findpid", stat_call, every, stat_errors, "r=ids;e=-;count=1;uninspected=1;fds=0;out=;",
     nullptr, "/proc/13/exe"},
    {"cpp_findpid", stat_call, every, stat_errors, "r=ids;e=-;count=2;uninspected=1;fds=0;out=;",
     nullptr, "/proc/20/exe"},
    // A path that cannot be looked at in one view leaves it untold whose the
    // mark is, unless the other view shows the file: 13 may be foo, 20 is not.
    {"cpp_findpid", stat_call, every, stat_errors, "r=ids;e=-;count=1;uninspected=1;fds=0;out=;",
     nullptr, "\"x/foo (deleted)\""},
    {"cpp_findpid", stat_call, every, stat_errors, "r=ids;e=-;count=2;uninspected=0;fds=0;out=;",
     nullptr, "\"y/foo (deleted)\""},
    {"cpp_findpid", stat_call, every, stat_errors, "r=ids;e=-;count=1;uninspected=1;fds=0;out=;",
     nullptr, "/proc/13/cwd/"},
    {"cpp_findpid", stat_call, every, stat_errors, "r=ids;e=-;count=2;uninspected=1;fds=0;out=;",
     nullptr, "/proc/20/cwd/"},
    {"cpp_findpid", "close", every, close_errors, "r=ids;e=-;count=2;uninspected=0;fds=*;out=;"},
    // Handles: the scan as above, then for each match a pidfd (ESRCH: gone;
    // EINVAL, ENOENT: a thread's id; without pidfds, ENOSYS, or descriptors,
    // EMFILE and ENFILE, a handle holds the bare pid), the exe link again (a
    // process without one has ended; one that cannot be read may still run
    // foo) and a poll.
    {"cpp_handles", "openat", 1, open_errors,
     "r=error;e=$;count=-;uninspected=-;pinned=-;fds=0;out=;"},
    {"cpp_handles",
     "openat",
     2,
     {"ENOENT"},
     "r=error;e=EXDEV;count=-;uninspected=-;pinned=-;fds=0;out=;"},
    {"cpp_handles", "openat", 2, failed_open_errors,
     "r=error;e=$;count=-;uninspected=-;pinned=-;fds=0;out=;"},
    {"cpp_handles",
     "read",
     every,
     {"EINTR"},
     "r=handles;e=-;count=1;uninspected=0;pinned=yes;fds=0;out=;"},
    {"cpp_handles", "read", every, read_errors,
     "r=error;e=$;count=-;uninspected=-;pinned=-;fds=0;out=;"},
    {"cpp_handles",
     "getpid",
     1,
     {"EPERM"},
     "r=error;e=EXDEV;count=-;uninspected=-;pinned=-;fds=0;out=;"},
    {"cpp_handles",
     "getdents64",
     every,
     {"EIO", "ENOMEM"},
     "r=error;e=$;count=-;uninspected=-;pinned=-;fds=0;out=;"},
    {"cpp_handles", readlink_call, every, gone_errors,
     "r=handles;e=-;count=0;uninspected=0;pinned=-;fds=0;out=;", nullptr, "/usr/bin/foo"},
    // The scan's read and the re-check's alike: a match the re-check cannot
    // inspect is no handle, and may still run foo.
    {"cpp_handles", readlink_call, every, unreadable_link_errors,
     "r=handles;e=-;count=0;uninspected=1;pinned=-;fds=0;out=;", nullptr, "/usr/bin/foo"},
    {"cpp_handles",
     "pidfd_open",
     1,
     {"ENOSYS", "EMFILE", "ENFILE"},
     "r=handles;e=-;count=1;uninspected=0;pinned=$;fds=0;out=;"},
    {"cpp_handles",
     "pidfd_open",
     1,
     {"ESRCH", "EINVAL", "ENOENT"},
     "r=handles;e=-;count=0;uninspected=0;pinned=-;fds=0;out=;"},
    {"cpp_handles",
     "pidfd_open",
     1,
     {"ENOMEM", "EPERM"},
     "r=error;e=$;count=-;uninspected=-;pinned=-;fds=0;out=;"},
    {"cpp_handles",
     poll_call,
     1,
     {"ENOMEM", "EINVAL"},
     "r=error;e=$;count=-;uninspected=-;pinned=-;fds=0;out=;"},
    {"cpp_handles", "close", every, close_errors,
     "r=handles;e=-;count=1;uninspected=0;pinned=yes;fds=*;out=;"},
    // No eMMC only where there is none; a look that failed is its error.
    {"cpp_emmc", stat_call, 1, {"ENOENT", "ENOTDIR"}, "r=absent;fds=0;out=;"},
    {"cpp_emmc", stat_call, 1, {"EIO", "EACCES", "ELOOP", "ENOMEM"}, "r=error $;fds=0;out=;"},

    // Messages that cannot be written change no result and no buffer.
    {"escape_short", "write", every, write_errors, "buf=ab;out=;"},
    {"escape_null", "write", every, write_errors, "buf=XXXX|unterminated;out=;"},
    {"subcmd_listing", "write", every, write_errors, "r=-1;out=*;"},
    {"subcmd_usage", "write", every, write_errors, "r=-1;out=;"},
    {"subcmd_nothing", "write", every, write_errors, "r=-1;out=;"},
    {"help", "write", every, write_errors, "r=0;out=*;"},
};

// What each printing scenario prints without faults.
const std::map<std::string, std::string> clean_output = {
    {"findpid_noproc", "cannot open /proc"},
    {"escape_short", "[morv_escape_parameter]501: escape buffer is not enough.\n"},
    {"escape_null", "[morv_escape_parameter]438: parameter err.\n"},
    {"subcmd_listing", "valid subcommands:\n" +
                           morv_test::listing_line({"help", "start", "stop", "status"}) +
                           morv_test::listing_line({"restart"})},
    {"subcmd_usage", "Usage: start SERVICE\n"},
    {"subcmd_nothing", "SUBCMD - Don't know what to do?\n"},
    {"help", "Usage:\n help: help\n start: start SERVICE\n stop: stop SERVICE\n status: "
             "status\n restart: restart\n"},
};

std::string clean_expected(const scenario &s) {
    const auto out = clean_output.find(s.name);
    const std::string text = out != clean_output.end() ? out->second : "";
    return std::string(s.clean) + "out=" + shown(text.data(), text.size()) + ";";
}

// Runs fn(i) for i in [0, n) on as many threads as there are processors.
template <typename Fn> void in_parallel(std::size_t n, Fn fn) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < std::max(1U, std::thread::hardware_concurrency()); ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < n;)
                fn(i);
        });
    for (auto &w : workers)
        w.join();
}

// One case a scenario: its clean trace, the costly part under full-system
// emulation, is made once, in whichever shard runs the scenario.
class ScenarioFaults : public ::testing::TestWithParam<const scenario *> {};
void PrintTo(const scenario *s, std::ostream *os) {
    *os << s->name;
}

TEST_P(ScenarioFaults, EachSystemCallFailsInTurn) {
    MORV_REQUIRE_STRACE();
    const scenario &s = *GetParam();
    const trace base = run_traced(s.name);
    if (base.skipped)
        GTEST_SKIP() << base.why;

    // Without faults: the scenario's own outcome.
    ASSERT_EQ(base.status, 0) << base.report;
    expect_report(base.report, clean_expected(s));

    // Every call the library makes is some row's.
    for (const auto &c : base.calls) {
        const bool covered =
            std::any_of(std::begin(fault_table), std::end(fault_table), [&](const fault_row &r) {
                return s.name == std::string(r.scenario) && makes_fail(r, c);
            });
        EXPECT_TRUE(covered) << "no row makes this call fail: " << c.line;
    }

    struct job {
        const fault_row *row;
        traced_call target;
        const char *err;
        std::string then; // the second injection, if any
        trace result;
    };
    std::vector<job> jobs;
    for (const auto &row : fault_table) {
        if (s.name != std::string(row.scenario))
            continue;
        std::size_t targets = 0;
        for (const auto &c : base.calls) {
            if (!makes_fail(row, c))
                continue;
            ++targets;
            std::string then;
            if (row.then != nullptr) {
                // The first such call after the fault, in the clean trace.
                const auto after = base.calls.begin() + (&c - base.calls.data()) + 1;
                const auto second =
                    std::find_if(after, base.calls.end(),
                                 [&](const traced_call &t) { return t.name == row.then; });
                ASSERT_NE(second, base.calls.end()) << "no " << row.then << " after " << c.line;
                then = std::string(row.then) + ":error=" + second_error +
                       ":when=" + std::to_string(second->absolute);
            }
            for (const char *err : row.errors)
                jobs.push_back({&row, c, err, then, {}});
        }
        ASSERT_NE(targets, 0U) << row.scenario << ": the library makes no " << row.call << " call #"
                               << row.ordinal << (row.on != nullptr ? " on " : "")
                               << (row.on != nullptr ? row.on : "");
    }
    in_parallel(jobs.size(), [&](std::size_t i) {
        job &j = jobs[i];
        std::vector<std::string> injects = {std::string(j.row->call) + ":error=" + j.err +
                                            ":when=" + std::to_string(j.target.absolute)};
        if (!j.then.empty())
            injects.push_back(j.then);
        j.result = run_traced(j.row->scenario, injects);
    });

    for (const auto &j : jobs) {
        SCOPED_TRACE(std::string(j.row->scenario) + ": " + j.row->call + " #" +
                     std::to_string(j.target.ordinal) + " fails with " + j.err + ": " +
                     j.target.line);
        const trace &t = j.result;
        ASSERT_EQ(t.status, 0) << t.report;
        // The fault hit the library's call and nothing else.
        int injected = 0;
        for (const auto &c : t.calls)
            injected += c.line.find("(INJECTED)") != std::string::npos ? 1 : 0;
        const auto all = std::count_if(t.lines.begin(), t.lines.end(), [](const std::string &l) {
            return l.find("(INJECTED)") != std::string::npos;
        });
        const int faults = j.then.empty() ? 1 : 2;
        EXPECT_EQ(injected, faults);
        EXPECT_EQ(all, faults);
        expect_report(t.report, j.row->expected, j.err);
    }
    std::printf("%zu system calls, %zu faults injected\n", base.calls.size(), jobs.size());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioFaults, ::testing::ValuesIn([] {
                             std::vector<const scenario *> all;
                             for (const auto &s : scenarios)
                                 all.push_back(&s);
                             return all;
                         }()),
                         [](const ::testing::TestParamInfo<const scenario *> &param) {
                             return std::string(param.param->name);
                         });

// A row of a scenario that does not exist would never be tried.
TEST(Faults, EveryRowBelongsToAScenario) {
    for (const auto &row : fault_table)
        EXPECT_TRUE(
            std::any_of(std::begin(scenarios), std::end(scenarios),
                        [&](const scenario &s) { return s.name == std::string(row.scenario); }))
            << "no scenario " << row.scenario << " for the " << row.call << " row";
}

// Standard output that cannot take the messages: a full device, a closed
// descriptor, a pipe nobody reads (SIGPIPE ignored).
TEST(Faults, FailingStandardOutputChangesNoOutcome) {
    for (const char *mode : {"full", "closed", "nopipe"}) {
        for (const auto &s : scenarios) {
            if (clean_output.count(s.name) == 0) // prints nothing
                continue;
            SCOPED_TRACE(std::string(s.name) + " with stdout " + mode);
            temp_tree work;
            std::vector<std::string> args = morv_test::emulator();
            for (const auto &a : {self_path(), std::string("--probe"), std::string(s.name),
                                  work.path("root"), std::string(mode)})
                args.push_back(a);
            const morv_test::program_run r = morv_test::run_program(args);
            if (r.status == 77)
                GTEST_SKIP() << "the probe cannot chroot into its fixture tree here: " << r.out;
            ASSERT_EQ(r.status, 0) << r.out;
            expect_report(r.out, std::string(s.clean) + "out=-;");
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::string(argv[1]) == "--probe")
        return probe(argv[2], argv[3], argv[4]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
