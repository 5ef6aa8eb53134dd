// SPDX-License-Identifier: MIT
// Every exported function at once from several threads, each on its own
// buffers; run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "morv_lib_utility.h"
#include "programs.h"

namespace {

// Eight threads call the library in a loop and compare each result with a value worked out
// beforehand. Buffers, tables and contexts belong to one thread each; the value file and the
// started program are shared but only read or looked up. Mismatches go into one atomic counter,
// which is examined after the threads have joined and standard output is back.
constexpr int thread_count = 8;
// Full-system emulation of the device is far slower: it sets MORV_ROUNDS.
const int rounds = [] {
    const char *set = std::getenv("MORV_ROUNDS");
    // atoi gives 0 for text that is no number, so "abc", "0" and "-5" fall back to 2000 just as an
    // unset variable does.
    return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 2000;
}();
constexpr int scan_every = 20; // a /proc scan costs far more than the rest

struct thread_ctx {
    int id;
    int calls = 0;
};

// Thread 3 must see "3" as argv[1] and then returns 103, so a context or argument from another
// thread gives -100 instead.
int count_call(int argc, char **argv, void *ctx) {
    auto *t = static_cast<thread_ctx *>(ctx);
    ++t->calls;
    return argc == 2 && std::string(argv[1]) == std::to_string(t->id) ? 100 + t->id : -100;
}

// Descriptor 1 goes to /dev/null while the threads print usage and help.
class quiet_stdout {
  public:
    quiet_stdout() : saved_(dup(STDOUT_FILENO)) {
        // Sends text buffered so far to the real output before the descriptor is switched.
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~quiet_stdout() {
        // Flushed while descriptor 1 is still /dev/null; otherwise leftover usage text would
        // appear in the test's log.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    quiet_stdout(const quiet_stdout &) = delete;
    quiet_stdout &operator=(const quiet_stdout &) = delete;

  private:
    int saved_;
};

TEST(Concurrency, EveryFunctionFromEightThreads) {
    morv_test::temp_tree dir;
    dir.write("value", "42\n");
    const std::string value_path = dir.path("value");
    morv_test::programs programs;
    const std::string program = programs.name();
    // start returns after waiting for the copy to run, so the first scan can already find it.
    const pid_t child = programs.start(programs.install(program));
    struct stat st {};
    const int emmc_expected =
        stat("/sys/class/block/mmcblk0", &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;

    std::atomic<int> failures{0};
    // Filled completely before a thread starts, because growing the vector later would move the
    // elements the threads refer to.
    std::vector<thread_ctx> ctxs;
    for (int i = 0; i < thread_count; ++i)
        ctxs.push_back(thread_ctx{i});
    {
        // Lives until the end of this block, after the joins, so the expectations below print to
        // the restored output.
        quiet_stdout quiet;
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            // t is captured by value, as the loop goes on changing it while earlier threads run.
            threads.emplace_back([&, t] {
                thread_ctx &ctx = ctxs[static_cast<std::size_t>(t)];
                const subcmd_entry table[] = {{"help", morv_lib_help, nullptr, 0, "help"},
                                              {"run", count_call, nullptr, 1, "run ID"},
                                              {nullptr, nullptr, nullptr, 0, nullptr}};
                std::string id = std::to_string(t);
                char tool[] = "tool", run[] = "run", help[] = "help";
                char *run_argv[] = {tool, run, id.data(), nullptr};
                char *short_argv[] = {tool, run, nullptr};
                char *help_argv[] = {tool, help, nullptr};
                const std::string raw = "it's " + id + " $HOME";
                const std::string escaped = "it\\'s\\ " + id + "\\ \\$HOME";
                auto check = [&](bool ok) { failures += ok ? 0 : 1; };
                for (int r = 0; r < rounds; ++r) {
                    check(subcmd(table, 3, run_argv, &ctx) == 100 + t);
                    // "run" asks for one argument and gets none. The handler must not be called
                    // here, or ctx.calls would end above rounds.
                    check(subcmd(table, 2, short_argv, &ctx) == -1);
                    // The help handler gets the table itself as its context, and the cast is
                    // needed because that parameter is a plain void pointer.
                    check(subcmd(table, 2, help_argv, const_cast<subcmd_entry *>(table)) == 0);

                    char buf[8];
                    check(fileRead(value_path.c_str(), buf, sizeof buf) == 0 &&
                          std::string(buf) == "42\n");

                    char out[64];
                    morv_escape_parameter(raw.c_str(), out, sizeof out);
                    check(escaped == out);

                    check(is_emmc_blk() == emmc_expected);

                    const int fd = mtd_open(value_path.c_str(), O_RDONLY | O_CLOEXEC);
                    char head[2] = {};
                    check(fd >= 0 && read(fd, head, 2) == 2 && head[0] == '4');
                    if (fd >= 0)
                        close(fd);

                    // Round 0 scans as well, so even a single round covers it; 2000 rounds make
                    // 100 scans a thread.
                    if (r % scan_every == 0) {
                        int pids[4] = {-1, -1, -1, -1};
                        int count = -1;
                        // The slots start at -1, so pids[1] == 0 shows that the library wrote a
                        // terminating zero after the one match. The array has a slot more than the
                        // limit of 3 for it.
                        check(morv_lib_find_pid_by_name(program.c_str(), pids, 3, &count) == 0 &&
                              count == 1 && pids[0] == child && pids[1] == 0);
                    }
                }
            });
        }
        for (auto &th : threads)
            th.join();
    }

    EXPECT_EQ(failures.load(), 0);
    // The joins make these plain counters readable here without atomics.
    for (const auto &ctx : ctxs)
        EXPECT_EQ(ctx.calls, rounds) << "thread " << ctx.id;
}

} // namespace
