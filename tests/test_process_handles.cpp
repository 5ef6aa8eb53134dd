// SPDX-License-Identifier: MIT
// Process handles of the C++ layer against pids reused on purpose: in a pid
// namespace of its own, process A of executable alpha is found at pid P, A
// exits, and process B of executable beta is made at P, by writing
// /proc/sys/kernel/ns_last_pid and by clone3() with set_tid.  A kill() by
// pid then hits B; a handle never does.  Under user-mode QEMU too: the
// processes it looks for are the build machine's own programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "morv/utility.hpp"
#include "programs.h"
#include "report.h"

using morv_test::errno_name;
using morv_test::open_descriptor_count;
using morv_test::runs;

namespace {

constexpr auto forever = std::chrono::hours(1);
// For a wait whose end has come (the process is gone, or sent KILL or
// TERM): a handle that misses it fails the row with its message, not the
// test at its time limit.
constexpr auto bounded = morv_test::patience;

// The tool whose stop the reuse rows ask too: MORV_TOOL (run-tests sets the
// installed one), or none.
const char *const tool_setting = std::getenv("MORV_TOOL");
const std::string tool = tool_setting != nullptr ? tool_setting : "";

// --- where the rows run ------------------------------------------------------

struct ns_run {
    bool ran = false;
    std::string skip; // why not
    std::string out;  // what the body returned
};

// Runs body as pid 1 of a new pid namespace with its own /proc: as root, or
// (unprivileged) as an unused uid inside a user namespace of its own.
ns_run in_pid_namespace(bool unprivileged, const std::function<std::string()> &body) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        return {false, "pipe", ""};
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const auto report = [&](const std::string &text, int code) {
            (void)!write(channel[1], text.data(), text.size());
            _exit(code);
        };
        if (unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
             setresuid(65534, 65534, 65534) != 0))
            report(std::string("dropping to uid 65534: ") + std::strerror(errno), 77);
        // A changed uid leaves /proc/self root's until the process is
        // dumpable again, and the id maps must be written there.
        (void)prctl(PR_SET_DUMPABLE, 1);
        std::string why;
        if (geteuid() != 0 && !morv_test::enter_user_namespace(why))
            report(why, 77);
        if (geteuid() == 0 && !unprivileged && unshare(CLONE_NEWNS) != 0)
            report(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno), 77);
        if (unshare(CLONE_NEWPID) != 0)
            report(std::string("unshare(CLONE_NEWPID): ") + std::strerror(errno), 77);
        const pid_t init = fork();
        if (init == 0) {
            if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                report(std::string("a /proc of its own: ") + std::strerror(errno), 77);
            report(body(), 0);
        }
        int status = 0;
        (void)waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(channel[1]);
    ns_run r;
    r.out = morv_test::read_all(channel[0]);
    close(channel[0]);
    int status = 0;
    (void)waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return {false, r.out, ""};
    r.ran = true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        r.out = "failed, status " + std::to_string(status) + ": " + r.out;
    return r;
}

// Whether this kernel (or what runs the program: valgrind knows no pidfds)
// gives pidfds; the handles hold bare pids otherwise, which a test of its
// own covers.
bool have_pidfds(std::string &why) {
    const long fd = syscall(morv::detail::nr_pidfd_open, getpid(), 0);
    if (fd < 0) {
        why = std::string("pidfd_open: ") + std::strerror(errno);
        return false;
    }
    close(static_cast<int>(fd));
    return true;
}

#define MORV_REQUIRE_PIDFDS()                                                                      \
    if (std::string why; !have_pidfds(why))                                                        \
    GTEST_SKIP() << "no pidfds here (" << why << "): handles hold bare pids, as "                  \
                 << "WithoutPidfdsTheyHoldTheBarePidAndSaySo tests"

// --- what a handle says ---------------------------------------------------------

// An error code as a caller compares it: "0" for the default code alone,
// an errno's name where it is generic.
std::string said(const std::error_code &e) {
    if (e == std::error_code())
        return "0";
    if (e.value() == 0 || e.category() != std::generic_category())
        return std::to_string(e.value()) + " of " + e.category().name();
    return errno_name(e.value());
}

// What a handle is, as "field value; " words.
std::string identity(const morv::process &p) {
    return "pid " + std::to_string(p.pid()) + "; pinned " + (p.pinned() ? "yes" : "no") +
           "; pidfd " + std::to_string(p.pidfd()) + "; unpinned by " + said(p.unpinned_by());
}

// What it is and what each call answers, the signals sent and the wait
// unbounded: for a handle that names no process.
std::string answers(const morv::process &p) {
    std::string out = identity(p) + "; ";
    for (const int sig : {0, SIGTERM})
        out += "signal " + std::to_string(sig) + " " + said(p.signal(sig)) + "; ";
    const auto running = p.running();
    out += "running " +
           (running.has_value() ? std::string(*running ? "yes" : "no") : said(running.error()));
    const auto waited = p.wait_for_exit(forever);
    out += "; wait " + (waited.has_value() ? std::string(*waited ? "exited" : "timed out")
                                           : said(waited.error()));
    return out;
}
const std::string names_none = "pid 0; pinned no; pidfd -1; unpinned by EBADF; signal 0 EBADF; "
                               "signal 15 EBADF; running EBADF; wait EBADF";

// --- reusing a pid -------------------------------------------------------------

// Starts path as pid `pid`, by one of two ways; -1 and why when the kernel
// will not.
using reuse_method = pid_t (*)(pid_t pid, const std::string &path, std::string &why);

pid_t exec_child(const std::string &path) {
    execl(path.c_str(), "sleep", "60", static_cast<char *>(nullptr));
    _exit(127);
}

pid_t by_ns_last_pid(pid_t pid, const std::string &path, std::string &why) {
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string last = std::to_string(pid - 1);
    if (fd < 0 || write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size())) {
        why = std::string("writing ns_last_pid: ") + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    close(fd);
    const pid_t child = fork();
    if (child == 0)
        exec_child(path);
    return child;
}

pid_t by_clone3_set_tid(pid_t pid, const std::string &path, std::string &why) {
    pid_t tid = pid;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&tid);
    args.set_tid_size = 1;
    const long child = syscall(SYS_clone3, &args, sizeof args);
    if (child == 0)
        exec_child(path);
    if (child < 0)
        why = std::string("clone3 with set_tid: ") + std::strerror(errno);
    return static_cast<pid_t>(child);
}

struct method {
    const char *name;
    reuse_method start_at;
};
const method methods[] = {{"ns_last_pid", by_ns_last_pid}, {"clone3 set_tid", by_clone3_set_tid}};

void reap(pid_t pid) {
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
}

// A child killed and reaped on every way out of the scope that started it:
// a row that fails early leaves nothing running (which would hold the
// test's output open, and with it the test, until it ended).
class reaped_child {
  public:
    explicit reaped_child(pid_t child) : pid(child) {}
    reaped_child(const reaped_child &) = delete;
    reaped_child &operator=(const reaped_child &) = delete;
    ~reaped_child() {
        if (pid > 0)
            reap(pid);
    }
    const pid_t pid;
};

// The rows of one way to reuse a pid, as text: "ROW: outcome" lines.  With
// standard input closed the first pidfd is descriptor 0, which must name
// the process as any other does (never fall back to the pid).
std::string reuse_rows(reuse_method start_at, bool pidfd_zero) {
    if (pidfd_zero)
        close(STDIN_FILENO);
    morv_test::temp_tree dir;
    const std::string alpha = dir.path("alpha"), beta = dir.path("beta");
    std::filesystem::copy_file("/bin/sleep", alpha);
    std::filesystem::copy_file("/bin/sleep", beta);
    std::string out;
    const int fds_before = open_descriptor_count();
    std::string why;

    // A handle made before the reuse.
    {
        const pid_t a = fork();
        if (a == 0)
            exec_child(alpha);
        if (!runs(a, alpha))
            return "alpha did not start";
        auto found = morv::find_processes("alpha");
        if (!found || found->size() != 1 || (*found)[0].pid() != a)
            return "alpha not found at its pid";
        // As a tool moves its handles into a list of pending ones.
        std::vector<morv::process> pending;
        pending.push_back(std::move((*found)[0]));
        const morv::process &old = (*found)[0];
        const morv::process &handle = pending[0];
        out += std::string("pinned: ") + (handle.pinned() ? "yes" : "no") + "\n";
        if (pidfd_zero)
            out += "pidfd: " + std::to_string(handle.pidfd()) + "\n";
        reap(a);
        const pid_t b = start_at(a, beta, why);
        if (b < 0)
            return "skip: " + why;
        if (b != a || !runs(b, beta))
            return "beta is not at alpha's pid";
        // A kill by pid now hits beta: the pid really went to it.
        (void)kill(a, SIGSTOP);
        int st = 0;
        out += std::string("kill(P) hits beta: ") +
               (waitpid(b, &st, WUNTRACED) == b && WIFSTOPPED(st) ? "yes" : "no") + "\n";
        (void)kill(b, SIGCONT);
        const std::error_code by_old = old.signal(SIGKILL);
        out += "moved-from signal: " + errno_name(by_old.value()) + "\n";
        const std::error_code sent = handle.signal(SIGKILL);
        out += "handle.signal: " + (sent ? errno_name(sent.value()) : std::string("sent")) +
               (sent.category() == std::generic_category() ? "" : " (not generic)") + "\n";
        const auto gone = handle.wait_for_exit(bounded);
        out += std::string("handle.wait_for_exit: ") +
               (gone.has_value() ? (*gone ? "exited" : "timed out") : gone.error().message()) +
               "\n";
        out += std::string("handle.running: ") + (handle.running() == false ? "no" : "yes") + "\n";
        out += std::string("beta untouched: ") +
               (waitpid(b, &st, WNOHANG) == 0 && kill(b, 0) == 0 ? "yes" : "no") + "\n";
        reap(b);
    }

    // A lookup whose scan saw alpha at P, the pid reused before the open.
    {
        const pid_t a = fork();
        if (a == 0)
            exec_child(alpha);
        if (!runs(a, alpha))
            return "alpha did not start";
        const auto pids = morv::find_pids("alpha");
        out += "scan: " + std::to_string(pids.has_value() ? pids->size() : 0) + " alpha\n";
        reap(a);
        const pid_t b = start_at(a, beta, why);
        if (b != a || !runs(b, beta))
            return "beta is not at alpha's pid";
        const auto handles =
            morv::detail::handles_for(pids.has_value() ? pids->matches : std::vector<int>(),
                                      morv::detail::rule_for("alpha", {}));
        out += "handles after the reuse: " +
               std::to_string(handles.has_value() ? handles->size() : 99) + "\n";
        // The installed tool's stop makes its handles the same way.
        if (!tool.empty()) {
            std::vector<std::string> words = morv_test::emulator();
            words.insert(words.end(), {tool, "stop", "alpha", "KILL", "5"});
            const int status = morv_test::run_program(words).status;
            int st = 0;
            out += "morvutil stop alpha: " + std::to_string(status) + ", beta " +
                   (waitpid(b, &st, WNOHANG) == 0 && kill(b, 0) == 0 ? "untouched" : "hit") + "\n";
        }
        reap(b);
    }
    out += std::string("descriptors: ") +
           (open_descriptor_count() == fds_before ? "all closed" : "leaked") + "\n";
    return out;
}

std::string reuse_expected(bool pidfd_zero) {
    return std::string("pinned: yes\n") + (pidfd_zero ? "pidfd: 0\n" : "") +
           "kill(P) hits beta: yes\n"
           "moved-from signal: EBADF\n"
           "handle.signal: ESRCH\n"
           "handle.wait_for_exit: exited\n"
           "handle.running: no\n"
           "beta untouched: yes\n"
           "scan: 1 alpha\n"
           "handles after the reuse: 0\n" +
           (tool.empty() ? "" : "morvutil stop alpha: 1, beta untouched\n") +
           "descriptors: all closed\n";
}

class PidReuse : public ::testing::TestWithParam<bool> {};

TEST_P(PidReuse, AHandleNeverNamesTheProcessThatTookThePid) {
    MORV_REQUIRE_PIDFDS();
    for (const auto &m : methods) {
        for (const bool pidfd_zero : {false, true}) {
            SCOPED_TRACE(std::string(m.name) + (pidfd_zero ? ", the pidfd descriptor 0" : ""));
            const ns_run r =
                in_pid_namespace(GetParam(), [&] { return reuse_rows(m.start_at, pidfd_zero); });
            if (!r.ran)
                GTEST_SKIP() << "no pid namespace of its own here: " << r.skip;
            if (r.out.rfind("skip: ", 0) == 0) {
                std::printf("[ INFO     ] %s: %s\n", m.name, r.out.c_str());
                continue; // the other way may work
            }
            EXPECT_EQ(r.out, reuse_expected(pidfd_zero));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AsRootAndUnprivileged, PidReuse, ::testing::Values(false, true),
                         [](const auto &row) { return row.param ? "unprivileged" : "root"; });

// Many processes of the name, some exiting and others starting meanwhile:
// every handle is a living process of that name, or one that has exited
// since (its pidfd says so); never another program at its pid.
TEST(ProcessHandles, UnderChurnEachHandleIsAProcessOfTheName) {
    MORV_REQUIRE_PIDFDS();
    const ns_run r = in_pid_namespace(false, [] {
        morv_test::temp_tree dir;
        const std::string alpha = dir.path("alpha"), beta = dir.path("beta");
        std::filesystem::copy_file("/bin/sleep", alpha);
        std::filesystem::copy_file("/bin/sleep", beta);
        signal(SIGCHLD, SIG_IGN); // ended ones are reaped at once, so pids come round
        const pid_t churn = fork();
        if (churn == 0) {
            // Alphas and betas in turn, each ended at once: pids are reused.
            for (int i = 0;; ++i) {
                const pid_t p = fork();
                if (p == 0)
                    exec_child(i % 2 == 0 ? alpha : beta);
                usleep(200);
                (void)kill(p, SIGKILL);
            }
        }
        std::vector<pid_t> steady;
        for (int i = 0; i < 8; ++i) {
            const pid_t p = fork();
            if (p == 0)
                exec_child(alpha);
            steady.push_back(p);
        }
        for (const pid_t p : steady)
            if (!runs(p, alpha))
                return std::string("a steady alpha did not start");
        int handles = 0, wrong = 0, steady_seen = 0;
        for (int round = 0; round < 300; ++round) {
            const auto found = morv::find_processes("alpha");
            if (!found)
                return "lookup: " + found.error().message();
            for (const auto &p : *found) {
                ++handles;
                // The link first: while the pidfd says it runs, it holds its
                // pid, so the link read before was its own.  A process that
                // is ending has let its link go already.
                const std::string link = "/proc/" + std::to_string(p.pid()) + "/exe";
                char target[4096] = {};
                const bool another = readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                                     std::string(target) != alpha;
                if (another && p.running() == true)
                    ++wrong;
            }
            steady_seen = static_cast<int>(found->size());
        }
        (void)kill(churn, SIGKILL);
        for (const pid_t p : steady)
            (void)kill(p, SIGKILL);
        return std::to_string(wrong) + " handles of another program among " +
               (handles > 300 * 8 - 1 ? "all" : "too few") +
               (steady_seen >= 8 ? "" : ", a steady alpha missing");
    });
    if (!r.ran)
        GTEST_SKIP() << "no pid namespace of its own here: " << r.skip;
    EXPECT_EQ(r.out, "0 handles of another program among all");
}

// A pid namespace without a /proc of its own: every id /proc lists is
// another namespace's, and no handle is made from one.
TEST(ProcessHandles, AProcOfAnotherPidNamespaceIsRefused) {
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    (void)sleepers.start(path);
    int channel[2];
    ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        std::string why, text;
        if (geteuid() != 0 && !morv_test::enter_user_namespace(why))
            text = "skip: " + why;
        else if (unshare(CLONE_NEWPID) != 0)
            text = std::string("skip: unshare(CLONE_NEWPID): ") + std::strerror(errno);
        else if (const pid_t inner = fork(); inner == 0) {
            const auto found = morv::find_processes(sleepers.name());
            text = found.has_value() ? "handles" : "error " + errno_name(found.error().value());
            (void)!write(channel[1], text.data(), text.size());
            _exit(0);
        } else {
            (void)waitpid(inner, nullptr, 0);
        }
        (void)!write(channel[1], text.data(), text.size());
        _exit(0);
    }
    close(channel[1]);
    const std::string out = morv_test::read_all(channel[0]);
    close(channel[0]);
    (void)waitpid(child, nullptr, 0);
    if (out.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << out;
    EXPECT_EQ(out, "error EXDEV");
}

// A process whose exe link the caller may not read (root's, to a service
// user) is no handle: nothing shows it is the one the scan matched.
TEST(ProcessHandles, AProcessWhoseLinkCannotBeReadIsNoHandle) {
    MORV_REQUIRE_PIDFDS();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, whose process a service user may not inspect";
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    const pid_t root_owned = sleepers.start(path);
    const std::string name = sleepers.name();
    const auto r = morv_test::run_in_chroot("/", [&] {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return std::string("skip: dropping to uid 65534: ") + std::strerror(errno);
        const auto handles =
            morv::detail::handles_for({root_owned}, morv::detail::rule_for(name, {}));
        return handles.has_value() ? std::to_string(handles->size()) + " handles"
                                   : "error " + errno_name(handles.error().value());
    });
    MORV_REQUIRE_CHROOT(r);
    if (r.output.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << r.output;
    EXPECT_EQ(r.output, "0 handles");
}

// --- without pidfds --------------------------------------------------------------

// A filter that answers pidfd_open with ENOSYS, as a kernel before 5.3 does.
bool refuse_pidfd_open(std::string &why) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, morv::detail::nr_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        why = std::string("seccomp: ") + std::strerror(errno);
        return false;
    }
    return true;
}

TEST(ProcessHandles, WithoutPidfdsTheyHoldTheBarePidAndSaySo) {
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    const std::string name = sleepers.name();
    const auto r = morv_test::run_in_chroot("/", [&] {
        std::string why;
        if (!refuse_pidfd_open(why))
            return "skip: " + why;
        signal(SIGCHLD, SIG_IGN); // an ended child leaves no zombie to hold its pid
        const pid_t pid = fork();
        if (pid == 0)
            exec_child(path);
        const reaped_child child(pid);
        if (!runs(pid, path))
            return std::string("did not start");
        const int before = open_descriptor_count();
        std::string out;
        {
            auto found = morv::find_processes(name);
            if (!found || found->size() != 1)
                return std::string("not found");
            const morv::process &p = (*found)[0];
            out += std::string(p.pinned() ? "pinned" : "unpinned") + " by " +
                   errno_name(p.unpinned_by().value()) + "; ";
            out += std::string("running ") + (p.running() == true ? "yes" : "no") + "; ";
            out += std::string("signal 0 ") + (p.signal(0) ? "failed" : "sent") + "; ";
            out += std::string("wait 0 ms ") +
                   (p.wait_for_exit(std::chrono::milliseconds(0)) == false ? "timed out" : "?") +
                   "; ";
            out += std::string("kill ") + (p.signal(SIGKILL) ? "failed" : "sent") + "; ";
            // Gone (reaped at once): every call says so at once.
            out += std::string(morv_test::eventually([pid] { return kill(pid, 0) != 0; })
                                   ? "gone"
                                   : "not ended by the kill") +
                   "; ";
            out +=
                std::string("wait ") + (p.wait_for_exit(bounded) == true ? "exited" : "?") + "; ";
            out += std::string("running ") + (p.running() == false ? "no" : "yes");
        }
        return out + (open_descriptor_count() == before ? "" : "; leaked");
    });
    MORV_REQUIRE_CHROOT(r);
    if (r.output.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << r.output;
    EXPECT_EQ(r.output, "unpinned by ENOSYS; running yes; signal 0 sent; wait 0 ms timed out; "
                        "kill sent; gone; wait exited; running no");
}

// A bare pid of root's process, asked about by a service user: kill()
// answers EPERM and the exe link cannot be read, which says that it runs,
// not that it has exited (only a link that is gone says that).
TEST(ProcessHandles, WithoutPidfdsAnotherUsersProcessStillRuns) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, whose process a service user may not inspect";
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    (void)sleepers.start(path);
    const std::string name = sleepers.name();
    const auto r = morv_test::run_in_chroot("/", [&] {
        std::string why;
        if (!refuse_pidfd_open(why))
            return "skip: " + why;
        const auto found = morv::find_processes(name);
        if (!found || found->size() != 1)
            return std::string("not found");
        const morv::process &p = (*found)[0];
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return std::string("skip: dropping to uid 65534: ") + std::strerror(errno);
        const auto running = p.running();
        const auto waited = p.wait_for_exit(std::chrono::milliseconds(0));
        return identity(p).substr(identity(p).find("; ") + 2) + "; running " +
               (running.has_value() ? (*running ? "yes" : "no") : said(running.error())) +
               "; signal 0 " + said(p.signal(0)) + "; wait 0 ms " +
               (waited.has_value() ? (*waited ? "exited" : "timed out") : said(waited.error()));
    });
    MORV_REQUIRE_CHROOT(r);
    if (r.output.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << r.output;
    EXPECT_EQ(r.output, "pinned no; pidfd -1; unpinned by ENOSYS; running yes; signal 0 EPERM; "
                        "wait 0 ms timed out");
}

// --- the plain case ------------------------------------------------------------------

TEST(ProcessHandles, FindSignalAndWaitForRealProcesses) {
    MORV_REQUIRE_PIDFDS();
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    std::vector<pid_t> started;
    for (int i = 0; i < 3; ++i)
        started.push_back(sleepers.start(path));
    const int before = open_descriptor_count();
    {
        auto found = morv::find_processes(sleepers.name());
        ASSERT_TRUE(found) << found.error().message();
        ASSERT_EQ(found->size(), 3u);
        EXPECT_EQ(open_descriptor_count(), before + 3) << "one pidfd a handle";
        for (auto &p : *found) {
            EXPECT_TRUE(p.pinned());
            // Success is the default code, as a caller compares it: no
            // other category's 0.
            EXPECT_EQ(p.unpinned_by(), std::error_code());
            EXPECT_EQ(fcntl(p.pidfd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_EQ(p.running(), true);
            EXPECT_EQ(p.wait_for_exit(std::chrono::milliseconds(1)), false);
            EXPECT_EQ(p.signal(0), std::error_code());
            EXPECT_EQ(p.signal(SIGTERM), std::error_code());
            ASSERT_EQ(p.wait_for_exit(bounded), true);
        }
        morv::process moved = std::move((*found)[0]);
        EXPECT_EQ(moved.running(), false);
    }
    EXPECT_EQ(open_descriptor_count(), before) << "every pidfd closed with its handle";
    EXPECT_TRUE(morv::find_processes(sleepers.name())->empty()) << "they are gone";
    EXPECT_EQ(morv::find_processes(static_cast<const char *>(nullptr)).error(),
              std::errc::invalid_argument);
}

// What a tool writes: handles moved into a list of pending ones, and moved
// about in it.  A handle moved from, by construction or by assignment,
// names no process, so no call of it reaches a pid.
TEST(ProcessHandles, AMovedFromHandleNamesNoProcess) {
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    const pid_t pid = sleepers.start(path);
    const int before = open_descriptor_count();
    {
        auto found = morv::find_processes(sleepers.name());
        ASSERT_TRUE(found && found->size() == 1) << found.error().message();
        std::vector<morv::process> pending;
        pending.push_back(std::move((*found)[0]));
        const morv::process &old = (*found)[0];
        EXPECT_EQ(answers(old), names_none) << "moved from by construction";

        morv::process &live = pending[0];
        morv::process &same = live;
        live = std::move(same); // a self-move keeps the handle
        EXPECT_EQ(live.pid(), pid);
        EXPECT_EQ(live.running(), true) << "the moved-from calls signalled nothing";
        // Moved onto, a handle lets its own process go (its pidfd closed);
        // moved back, the other one names none again.
        (*found)[0] = std::move(live);
        EXPECT_EQ(answers(live), names_none) << "moved from by assignment";
        live = std::move((*found)[0]);
        EXPECT_EQ(answers((*found)[0]), names_none) << "moved from by assignment, back";
        EXPECT_EQ(live.pid(), pid);
        EXPECT_EQ(live.running(), true);
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

// Descriptor 0 is a descriptor: a daemon started with standard input
// closed gets its first pidfd there, and that handle is pinned.
TEST(ProcessHandles, APidfdThatIsDescriptorZeroPinsItsHandle) {
    MORV_REQUIRE_PIDFDS();
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    const pid_t pid = sleepers.start(path);
    // Standard input back on every way out.
    struct stdin_closed {
        const int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        stdin_closed() { close(STDIN_FILENO); }
        ~stdin_closed() {
            (void)dup2(saved, STDIN_FILENO);
            close(saved);
        }
        stdin_closed(const stdin_closed &) = delete;
        stdin_closed &operator=(const stdin_closed &) = delete;
    };
    std::string out;
    {
        const stdin_closed closed;
        const auto found = morv::find_processes(sleepers.name());
        ASSERT_TRUE(found && found->size() == 1) << found.error().message();
        const auto running = (*found)[0].running();
        out = identity((*found)[0]) + "; running " + (running == true ? "yes" : "no");
    }
    {
        // A pid that proves to be another program's is dropped, and its
        // pidfd closed, descriptor 0 too.
        const stdin_closed closed;
        const auto none =
            morv::detail::handles_for({pid}, morv::detail::rule_for(sleepers.name("other"), {}));
        out += std::string("; another name: ") +
               (none ? std::to_string(none->size()) + " handles" : said(none.error())) +
               (fcntl(STDIN_FILENO, F_GETFD) == -1 ? "" : ", descriptor 0 left open");
    }
    EXPECT_EQ(out,
              "pid " + std::to_string(pid) +
                  "; pinned yes; pidfd 0; unpinned by 0; running yes; another name: 0 handles");
}

// A second thread of this process, running until its holder goes: on
// every way out of the test, an ASSERT that returns early too.
class second_thread {
  public:
    second_thread() {
        if (pipe2(ready_, O_CLOEXEC) != 0 || pipe2(done_, O_CLOEXEC) != 0)
            std::abort();
        thread_ = std::thread([this] {
            const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
            (void)!write(ready_[1], &tid, sizeof tid);
            char c;
            (void)!read(done_[0], &c, 1); // until the write end closes
        });
        if (read(ready_[0], &tid_, sizeof tid_) != static_cast<ssize_t>(sizeof tid_))
            std::abort();
    }
    ~second_thread() {
        close(done_[1]);
        thread_.join();
        for (const int fd : {ready_[0], ready_[1], done_[0]})
            close(fd);
    }
    second_thread(const second_thread &) = delete;
    second_thread &operator=(const second_thread &) = delete;

    pid_t tid() const { return tid_; }

  private:
    int ready_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    pid_t tid_ = 0;
    std::thread thread_;
};

// The ids a scan saw may belong to threads by the time they are opened
// (pidfd_open of a tid: EINVAL up to Linux 6, ENOENT since): such an id is
// dropped, and the processes of the name are still found.
TEST(ProcessHandles, AScannedIdNowAThreadsIsDropped) {
    MORV_REQUIRE_PIDFDS();
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    const pid_t sleeper = sleepers.start(path);
    const second_thread thread;
    const auto handles = morv::detail::handles_for({thread.tid(), sleeper},
                                                   morv::detail::rule_for(sleepers.name(), {}));
    ASSERT_TRUE(handles) << handles.error().message();
    ASSERT_EQ(handles->size(), 1u);
    EXPECT_EQ((*handles)[0].pid(), sleeper);
}

// A process that has exited but is not reaped has exited, to either kind of
// handle: not running, waited for at once, and no signal sent (ESRCH).
TEST(ProcessHandles, AZombieHasExitedToEveryCall) {
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    const std::string name = sleepers.name();
    for (const bool pinned : {true, false}) {
        SCOPED_TRACE(pinned ? "pinned" : "unpinned");
        const auto r = morv_test::run_in_chroot("/", [&] {
            std::string why;
            if (pinned && !have_pidfds(why))
                return "skip: " + why;
            if (!pinned && !refuse_pidfd_open(why))
                return "skip: " + why;
            const pid_t pid = fork();
            if (pid == 0)
                exec_child(path);
            const reaped_child child(pid);
            if (!runs(pid, path))
                return std::string("did not start");
            auto found = morv::find_processes(name);
            if (!found || found->size() != 1)
                return std::string("not found");
            const morv::process &p = (*found)[0];
            (void)kill(pid, SIGKILL);
            siginfo_t info{};
            // Until it is a zombie: exited, and not reaped (WNOWAIT).
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
                return std::string("waitid: ") + std::strerror(errno);
            std::string out = std::string(p.pinned() ? "pinned" : "unpinned") + "; ";
            out += std::string("running ") + (p.running() == false ? "no" : "yes") + "; ";
            out += std::string("wait 0 ms ") +
                   (p.wait_for_exit(std::chrono::milliseconds(0)) == true ? "exited" : "no") + "; ";
            out += "signal 0 " + errno_name(p.signal(0).value()) + "; ";
            out += "signal TERM " + errno_name(p.signal(SIGTERM).value());
            return out;
        });
        MORV_REQUIRE_CHROOT(r);
        if (r.output.rfind("skip: ", 0) == 0) {
            std::printf("[ INFO     ] %s\n", r.output.c_str());
            continue;
        }
        EXPECT_EQ(r.output, std::string(pinned ? "pinned" : "unpinned") +
                                "; running no; wait 0 ms exited; signal 0 ESRCH; "
                                "signal TERM ESRCH");
    }
}

// "Wait forever" said as the longest duration of any type: rounded up,
// saturated, never wrapped round to a deadline in the past.
TEST(ProcessHandles, AnyTimeoutIsWaitedForWithoutOverflow) {
    using morv::detail::saturated_ms;
    using namespace std::chrono;
    EXPECT_EQ(saturated_ms(milliseconds::max()), INT64_MAX);
    EXPECT_EQ(saturated_ms(seconds::max()), INT64_MAX);
    EXPECT_EQ(saturated_ms(hours::max()), INT64_MAX);
    EXPECT_EQ(saturated_ms(duration<double>(1e300)), INT64_MAX);
    EXPECT_EQ(saturated_ms(nanoseconds::max()), nanoseconds::max().count() / 1000000 + 1);
    EXPECT_EQ(saturated_ms(microseconds(1)), 1);
    EXPECT_EQ(saturated_ms(duration<double, std::milli>(1.5)), 2);
    EXPECT_EQ(saturated_ms(seconds(3)), 3000);
    EXPECT_EQ(saturated_ms(milliseconds(0)), 0);
    EXPECT_EQ(saturated_ms(milliseconds(-5)), 0);
    EXPECT_EQ(saturated_ms(milliseconds::min()), 0);
    EXPECT_EQ(saturated_ms(duration<double>(std::nan(""))), 0);
    EXPECT_EQ(morv::detail::deadline_after(INT64_MAX), INT64_MAX);
    // "Now" read between two readings of the clock, each its own statement:
    // it lies between them however slowly the three are made.
    for (const std::int64_t timeout :
         {INT64_MIN, std::int64_t{-5}, std::int64_t{0}, std::int64_t{1}, std::int64_t{1000}}) {
        SCOPED_TRACE(timeout);
        const std::int64_t before = morv::detail::monotonic_ms();
        const std::int64_t deadline = morv::detail::deadline_after(timeout);
        const std::int64_t after = morv::detail::monotonic_ms();
        const std::int64_t wait = timeout > 0 ? timeout : 0;
        EXPECT_LE(before + wait, deadline);
        EXPECT_LE(deadline, after + wait);
    }

    // A real wait with each: it lasts until the process is gone.
    MORV_REQUIRE_PIDFDS();
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    const auto wait_with = [&](auto timeout) {
        const pid_t pid = sleepers.start(path);
        auto found = morv::find_processes(sleepers.name());
        if (!found || found->size() != 1)
            return std::string("not found");
        // Exited either way: the kill comes most likely within the wait,
        // 100 ms after its call, or before it, at valgrind's speed.
        std::atomic<bool> calling{false};
        std::thread killer([pid, &calling] {
            while (!calling)
                std::this_thread::yield();
            std::this_thread::sleep_for(milliseconds(100));
            (void)kill(pid, SIGKILL);
        });
        calling = true;
        const auto gone = (*found)[0].wait_for_exit(timeout);
        killer.join();
        return gone.has_value() ? (*gone ? std::string("exited") : std::string("timed out"))
                                : gone.error().message();
    };
    EXPECT_EQ(wait_with(milliseconds::max()), "exited");
    EXPECT_EQ(wait_with(hours::max()), "exited");
    EXPECT_EQ(wait_with(duration<double>(1e300)), "exited");
}

// A signal caught while the wait blocks, by a handler without SA_RESTART,
// interrupts its poll(): the wait goes on, and ends when the process does.
// The handler counts the signals that came once the wait was called; the
// process is ended after a few of them, so the wait was interrupted first.
std::atomic<int> caught_in_wait{0};
std::atomic<bool> wait_called{false};
TEST(ProcessHandles, ACaughtSignalDoesNotEndTheWait) {
    MORV_REQUIRE_PIDFDS();
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    const pid_t pid = sleepers.start(path);
    const auto found = morv::find_processes(sleepers.name());
    ASSERT_TRUE(found && found->size() == 1) << found.error().message();
    struct handler_set {
        struct sigaction previous {};
        handler_set() {
            struct sigaction caught {};
            caught.sa_handler = [](int) {
                if (wait_called)
                    ++caught_in_wait;
            };
            sigemptyset(&caught.sa_mask);
            caught.sa_flags = 0; // no SA_RESTART
            (void)sigaction(SIGALRM, &caught, &previous);
        }
        ~handler_set() { (void)sigaction(SIGALRM, &previous, nullptr); }
        handler_set(const handler_set &) = delete;
        handler_set &operator=(const handler_set &) = delete;
    } const handler;
    caught_in_wait = 0;
    wait_called = false;
    std::atomic<bool> returned{false};
    const pthread_t waiter = pthread_self();
    std::thread interrupter([&] {
        while (caught_in_wait < 5 && !returned) {
            (void)pthread_kill(waiter, SIGALRM);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        (void)kill(pid, SIGKILL);
    });
    wait_called = true;
    const auto gone = (*found)[0].wait_for_exit(bounded);
    returned = true;
    interrupter.join();
    EXPECT_GE(caught_in_wait, 5) << "the wait ended before it was interrupted";
    EXPECT_EQ(gone.has_value() ? (*gone ? "exited" : "timed out") : said(gone.error()),
              std::string("exited"));
}

// --- one rule for every lookup ---------------------------------------------

// The ids find_pids() and find_processes() give for name, as text: the two
// must agree, as pidof and stop do.
std::string both_answers(const std::string &name, const morv::find_options &options = {}) {
    const auto pids = morv::find_pids(name, options);
    const auto handles = morv::find_processes(name, options);
    if (!pids || !handles)
        return "error " + errno_name((pids ? handles.error() : pids.error()).value());
    std::vector<int> pinned;
    for (const auto &p : *handles)
        pinned.push_back(p.pid());
    return pids->matches == pinned ? std::to_string(pids->size()) + " found"
                                   : "pids and handles differ";
}

// The kernel's " (deleted)" is no part of a name where the link's path no
// longer names the running file, however that came about; a file really
// called "NAME (deleted)" is another name, and so is "NAME x".
TEST(ProcessHandles, OneProcessHasOneAnswerWhateverBecameOfItsFile) {
    MORV_REQUIRE_PIDFDS();
    struct row {
        const char *what;
        const char *file; // the file started, NAME for the name looked up
        void (*after)(const std::string &path, morv_test::programs &);
        const char *expected;
    };
    const row rows[] = {
        {"removed, another hard link keeps it", "a/NAME",
         [](const std::string &path, morv_test::programs &) {
             ASSERT_EQ(link(path.c_str(), (path + ".kept").c_str()), 0);
             ASSERT_EQ(unlink(path.c_str()), 0);
         },
         "1 found"},
        {"removed, its last link", "b/NAME",
         [](const std::string &path, morv_test::programs &) { ASSERT_EQ(unlink(path.c_str()), 0); },
         "1 found"},
        {"replaced by a rename", "c/NAME",
         [](const std::string &path, morv_test::programs &sleepers) {
             const std::string other = sleepers.install("c/other");
             ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
         },
         "1 found"},
        {"a file named with the mark", "d/NAME (deleted)", nullptr, "0 found"},
        {"a file named with the mark, then removed", "e/NAME (deleted)",
         [](const std::string &path, morv_test::programs &) { ASSERT_EQ(unlink(path.c_str()), 0); },
         "0 found"},
        {"a file named NAME and more after a space", "f/NAME x", nullptr, "0 found"},
        // With the mark the name is too long to be a file's: the kernel's.
        {"removed, a name the mark makes too long for a file", "g/NAMELONG",
         [](const std::string &path, morv_test::programs &) { ASSERT_EQ(unlink(path.c_str()), 0); },
         "1 found"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        morv_test::programs sleepers;
        std::string file = r.file;
        std::string name = sleepers.name();
        if (file.find("NAMELONG") != std::string::npos) {
            name.resize(250, 'n'); // NAME_MAX less 5
            file.replace(file.find("NAMELONG"), 8, name);
        } else {
            file.replace(file.find("NAME"), 4, name);
        }
        const std::string path = sleepers.install(file);
        (void)sleepers.start(path);
        if (r.after != nullptr)
            r.after(path, sleepers);
        EXPECT_EQ(both_answers(name), r.expected);
    }
}

// A process whose main thread has ended while another runs is running: its
// own exe link is gone, its live thread's is not.
TEST(ProcessHandles, ADaemonWhoseMainThreadEndedIsFoundThroughItsThreads) {
    int hold[2];
    int ready[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        close(ready[0]);
        std::thread([&] {
            char c;
            (void)!read(hold[0], &c, 1); // until the test is done
            _exit(0);
        }).detach();
        (void)!write(ready[1], "r", 1);
        // The main thread alone ends; pthread_exit() would unwind into the
        // test framework's catch.
        (void)syscall(SYS_exit, 0);
    }
    close(hold[0]);
    close(ready[1]);
    const auto release = [&] {
        close(hold[1]);
        (void)waitpid(child, nullptr, 0);
    };
    char c = 0;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    char target[4096];
    const std::string link = "/proc/" + std::to_string(child) + "/exe";
    // The main thread's link goes once it has ended.
    if (!morv_test::eventually([&] { return readlink(link.c_str(), target, sizeof target) < 0; })) {
        release();
        GTEST_SKIP() << "the main thread's exe link stays here (an emulator's own threads)";
    }
    const std::string task = "/proc/" + std::to_string(child) + "/task";
    std::string name;
    for (const auto &entry : std::filesystem::directory_iterator(task)) {
        const ssize_t n = readlink((entry.path() / "exe").c_str(), target, sizeof target);
        if (n > 0)
            name = std::filesystem::path(std::string(target, static_cast<std::size_t>(n)))
                       .filename()
                       .string();
    }
    const auto pids = morv::find_pids(name);
    const auto handles = morv::find_processes(name);
    bool listed = false, handled = false, running = false;
    if (pids)
        listed = std::find(pids->begin(), pids->end(), child) != pids->end();
    if (handles)
        for (const auto &p : *handles)
            if (p.pid() == child) {
                handled = true;
                running = p.running().value_or(false);
            }
    // By bare pid too: an unpinned handle asks pid_exited().
    const int exited = morv::detail::pid_exited(child);
    release();
    EXPECT_FALSE(name.empty()) << "no live thread's link";
    EXPECT_TRUE(listed) << "find_pids(" << name << ")";
    EXPECT_TRUE(handled) << "find_processes(" << name << ")";
    EXPECT_TRUE(running);
    EXPECT_EQ(exited, 0);
}

// A caller who could not look at every process says so beside the
// matches; limited to one user's processes, "none" is certain again.
TEST(ProcessHandles, WhatCouldNotBeInspectedIsCountedBesideTheMatches) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, whose process a service user may not inspect";
    morv_test::programs sleepers;
    const std::string name = sleepers.name();
    (void)sleepers.start(sleepers.install(name));
    // A uid no other process has, so that its own processes are only this one.
    constexpr uid_t service = 64997;
    const auto r = morv_test::run_in_chroot("/", [&] {
        if (setgroups(0, nullptr) != 0 || setresgid(service, service, service) != 0 ||
            setresuid(service, service, service) != 0)
            return std::string("skip: dropping to a service uid: ") + std::strerror(errno);
        (void)prctl(PR_SET_DUMPABLE, 1);
        const auto text = [](const auto &found) {
            if (!found)
                return "error " + errno_name(found.error().value());
            return std::to_string(found->size()) + " found, " +
                   (found->complete() ? "complete" : "some uninspected");
        };
        morv::find_options mine;
        mine.user = service;
        morv::find_options roots;
        roots.user = 0;
        // A kernel thread runs no program, though its link is refused too.
        std::string kernel_thread;
        if (const auto stat = morv::read_value("/proc/2/stat");
            stat && stat->find("(kthreadd)") != std::string::npos) {
            morv::detail::match_rule rule;
            rule.name = name;
            kernel_thread = morv::detail::examine(2, rule) == morv::detail::seen::other
                                ? ""
                                : "; kthreadd counted as uninspected";
        }
        return text(morv::find_pids(name)) + "; " + text(morv::find_processes(name)) +
               "; own: " + text(morv::find_pids(name, mine)) +
               "; root's: " + text(morv::find_pids(name, roots)) + kernel_thread;
    });
    MORV_REQUIRE_CHROOT(r);
    if (r.output.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << r.output;
    EXPECT_EQ(r.output, "0 found, some uninspected; 0 found, some uninspected; "
                        "own: 0 found, complete; root's: 0 found, some uninspected");
    // Root may look: the same lookups find it, and root's own are all there.
    morv::find_options roots;
    roots.user = 0;
    const auto as_root = morv::find_pids(name, roots);
    ASSERT_TRUE(as_root) << as_root.error().message();
    EXPECT_EQ(as_root->size(), 1u);
}

// With applets_and_scripts, busybox applets and scripts of the name are
// found; without it, and for exec -a of an ordinary program, never.
TEST(ProcessHandles, AppletsAndScriptsOnlyWhenAskedFor) {
    morv::find_options x;
    x.applets_and_scripts = true;
    const auto has = [](const morv::result<morv::found<int>> &found, pid_t pid) {
        return found && std::find(found->begin(), found->end(), pid) != found->end();
    };
    {
        SCOPED_TRACE("exec -a NAME of sleep");
        morv_test::programs sleepers;
        const pid_t pid = sleepers.start(sleepers.install(sleepers.name("-real")), sleepers.name());
        EXPECT_FALSE(has(morv::find_pids(sleepers.name(), x), pid));
    }
    const char *const box = "/usr/bin/busybox";
    if (access(box, X_OK) == 0) {
        SCOPED_TRACE("a busybox applet, by argv[0] and after busybox's own name");
        morv_test::programs by_link(box, {"60"});
        const pid_t linked = by_link.start(by_link.install("bin/busybox"), "sleep");
        morv_test::programs by_word(box, {"sleep", "60"});
        const pid_t worded = by_word.start(by_word.install("bin/busybox"), "busybox");
        // The exe link names the new file a moment before exec() has set
        // the command line.
        EXPECT_TRUE(
            morv_test::eventually([&] { return has(morv::find_pids("sleep", x), linked); }));
        EXPECT_TRUE(
            morv_test::eventually([&] { return has(morv::find_pids("sleep", x), worded); }));
        EXPECT_FALSE(has(morv::find_pids("sleep"), linked));
        const auto handles = morv::find_processes("sleep", x);
        ASSERT_TRUE(handles) << handles.error().message();
        EXPECT_TRUE(std::any_of(handles->begin(), handles->end(),
                                [&](const morv::process &p) { return p.pid() == linked; }));
    }
    struct script {
        const char *interpreter; // its #! line's
        const char *needs;
        const char *body;
        bool relative;      // started as ./NAME from its directory
        const char *runner; // another program given the script, or null
        bool found;
    };
    const script scripts[] = {
        {"#!/bin/sh", "/bin/sh", "while :; do sleep 1; done\n", false, nullptr, true},
        {"#!/usr/bin/env python3", "/usr/bin/python3", "import time\ntime.sleep(60)\n", false,
         nullptr, true},
        // Its path no longer leads to it; the shell holds it open.
        {"#!/bin/sh", "/bin/sh", "cd /\nwhile :; do sleep 1; done\n", true, nullptr, true},
        // A program that reads a script is not its interpreter.
        {"#!/bin/sh", "/usr/bin/tail", "", false, "/usr/bin/tail", false},
    };
    for (const script &s : scripts) {
        SCOPED_TRACE(std::string(s.interpreter) + " " + s.body + (s.relative ? " as ./NAME" : "") +
                     (s.runner != nullptr ? std::string(" under ") + s.runner : ""));
        if (access(s.needs, X_OK) != 0)
            continue; // no python3 on this board
        morv_test::temp_tree dir;
        const std::string name = "morv-script-" + std::to_string(getpid());
        const std::string path = dir.path(name);
        {
            std::ofstream file(path);
            file << s.interpreter << "\n" << s.body;
        }
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            if (s.runner != nullptr)
                execl(s.runner, "tail", "-f", path.c_str(), static_cast<char *>(nullptr));
            else if (s.relative && chdir(dir.root().c_str()) == 0)
                execl(("./" + name).c_str(), name.c_str(), static_cast<char *>(nullptr));
            else
                execl(path.c_str(), name.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        bool found = false;
        if (s.found) {
            found = morv_test::eventually([&] { return has(morv::find_pids(name, x), pid); });
        } else {
            (void)runs(pid, s.runner);
            found = has(morv::find_pids(name, x), pid);
        }
        const bool without = has(morv::find_pids(name), pid);
        (void)kill(pid, SIGKILL);
        (void)waitpid(pid, nullptr, 0);
        EXPECT_EQ(found, s.found);
        EXPECT_FALSE(without);
    }
}

// At the descriptor limit a match becomes a bare pid's handle, or one it
// could not look at again: never silently none.
TEST(ProcessHandles, AtTheDescriptorLimitNoMatchIsLostUnsaid) {
    const char *const box = "/usr/bin/busybox";
    if (access(box, X_OK) != 0)
        GTEST_SKIP() << "no busybox here";
    morv::find_options x;
    x.applets_and_scripts = true;
    morv_test::programs boxes(box, {"60"});
    const std::string copy = boxes.install("bin/busybox");
    std::vector<pid_t> ours;
    for (int i = 0; i < 4; ++i)
        ours.push_back(boxes.start(copy, "sleep"));
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    for (int i = 0; i < 2 && !held.empty(); ++i) {
        close(held.back());
        held.pop_back();
    }
    std::size_t handled = 0;
    int uninspected = 0;
    bool looked = false;
    std::string error;
    {
        const auto found = morv::find_processes("sleep", x);
        looked = found.has_value();
        if (found) {
            uninspected = found->uninspected;
            for (const auto &p : *found)
                handled += static_cast<std::size_t>(std::count(ours.begin(), ours.end(), p.pid()));
        } else {
            error = found.error().message();
        }
    }
    for (const int fd : held)
        close(fd);
    ASSERT_TRUE(looked) << error;
    EXPECT_GE(handled + static_cast<std::size_t>(uninspected), ours.size());
}

// A pid namespace whose /proc is its parent's, at an id that is the same in
// both: /proc/self is getpid(), and still every id is the parent's.
TEST(ProcessHandles, AProcOfAnotherNamespaceIsRefusedWhereTheIdsCoincide) {
    if (geteuid() != 0)
        GTEST_SKIP() << "clone3 set_tid in two namespaces needs root";
    int channel[2];
    ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        std::string text;
        if (unshare(CLONE_NEWPID) != 0) {
            text = std::string("skip: unshare(CLONE_NEWPID): ") + std::strerror(errno);
        } else {
            // The first child of the new namespace is its pid 1; set_tid
            // names an id in the namespace and one in its parent's.
            pid_t ids[2] = {0, 0};
            const auto most = morv::read_value("/proc/sys/kernel/pid_max");
            const pid_t pid_max = most ? static_cast<pid_t>(std::atoi(most->c_str())) : 32768;
            for (pid_t id = pid_max / 2 + getpid() % (pid_max / 4); id < pid_max; id += 7)
                if (access(("/proc/" + std::to_string(id)).c_str(), F_OK) != 0) {
                    ids[0] = ids[1] = id;
                    break;
                }
            const pid_t init = fork(); // pid 1 of the namespace
            if (init == 0) {
                clone_args args{};
                args.exit_signal = SIGCHLD;
                args.set_tid = reinterpret_cast<std::uintptr_t>(ids);
                args.set_tid_size = 2;
                const long same = syscall(SYS_clone3, &args, sizeof args);
                if (same == 0) {
                    const auto pids = morv::find_pids("sleep");
                    const auto handles = morv::find_processes("sleep");
                    const std::string out =
                        "getpid " + std::string(getpid() == ids[0] ? "is" : "is not") +
                        " /proc/self's id; " +
                        (pids ? "ids" : "error " + errno_name(pids.error().value())) + ", " +
                        (handles ? "handles" : "error " + errno_name(handles.error().value()));
                    (void)!write(channel[1], out.data(), out.size());
                    _exit(0);
                }
                if (same < 0) {
                    const std::string out =
                        std::string("skip: clone3 with set_tid: ") + std::strerror(errno);
                    (void)!write(channel[1], out.data(), out.size());
                }
                (void)waitpid(static_cast<pid_t>(same), nullptr, 0);
                _exit(0);
            }
            (void)waitpid(init, nullptr, 0);
        }
        (void)!write(channel[1], text.data(), text.size());
        _exit(0);
    }
    close(channel[1]);
    const std::string out = morv_test::read_all(channel[0]);
    close(channel[0]);
    (void)waitpid(child, nullptr, 0);
    if (out.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << out;
    EXPECT_EQ(out, "getpid is /proc/self's id; error EXDEV, error EXDEV");
}

} // namespace
