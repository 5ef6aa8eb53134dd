// SPDX-License-Identifier: MIT
// The /proc scan beside a floor loop that makes the same system calls
// directly: getdents64 over /proc and one readlink per numeric entry.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morv/utility.hpp"
#include "morv_lib_utility.h"

namespace {

// Extra sleeping processes for the duration of one benchmark.
class sleepers {
  public:
    explicit sleepers(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t p = fork();
            if (p == 0) {
                pause();
                _exit(0);
            }
            if (p > 0)
                pids_.push_back(p);
        }
    }
    ~sleepers() {
        for (pid_t p : pids_)
            kill(p, SIGKILL);
        for (pid_t p : pids_)
            waitpid(p, nullptr, 0);
    }
    sleepers(const sleepers &) = delete;
    sleepers &operator=(const sleepers &) = delete;

  private:
    std::vector<pid_t> pids_;
};

void BM_find_pid_by_name(benchmark::State &state) {
    const sleepers extra(static_cast<int>(state.range(0)));
    int pids[65];
    int count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            morv_lib_find_pid_by_name("morv_no_such_program", pids, 64, &count));
    }
}
BENCHMARK(BM_find_pid_by_name)->Arg(0)->Arg(1000)->UseRealTime();

// The C++ layer's scan of the same /proc: one scan when nothing matches,
// plus its vector.
void BM_cpp_find_pids(benchmark::State &state) {
    const sleepers extra(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto found = morv::find_pids("morv_no_such_program");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_cpp_find_pids)->Arg(0)->Arg(1000)->UseRealTime();

// Every sleeper is a fork of this program, so both scans below match N + 1
// processes: the difference is what a handle costs a match (pidfd_open, the
// exe link read again, a poll, and the close when it goes).
constexpr const char *own_name = "morv_bench";

void BM_cpp_find_pids_matching(benchmark::State &state) {
    const sleepers extra(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto found = morv::find_pids(own_name);
        benchmark::DoNotOptimize(found);
    }
    state.counters["matches"] = static_cast<double>(state.range(0) + 1);
}
BENCHMARK(BM_cpp_find_pids_matching)->Arg(0)->Arg(100)->UseRealTime();

void BM_cpp_find_processes(benchmark::State &state) {
    const sleepers extra(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto found = morv::find_processes(own_name);
        benchmark::DoNotOptimize(found);
    }
    state.counters["matches"] = static_cast<double>(state.range(0) + 1);
}
BENCHMARK(BM_cpp_find_processes)->Arg(0)->Arg(100)->UseRealTime();

void BM_floor_getdents_readlink(benchmark::State &state) {
    const sleepers extra(static_cast<int>(state.range(0)));
    alignas(8) char entries[32768];
    char path[129] = "/proc/";
    char target[PATH_MAX];
    for (auto _ : state) {
        const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (long n; (n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
            for (long at = 0; at < n;) {
                // glibc's dirent64 has the kernel's linux_dirent64 layout.
                const auto *e = reinterpret_cast<const dirent64 *>(entries + at);
                at += e->d_reclen;
                if (e->d_name[0] < '1' || e->d_name[0] > '9')
                    continue;
                // The cheapest path building there is: no format, no bounds.
                const std::size_t len = std::strlen(e->d_name);
                std::memcpy(path + 6, e->d_name, len);
                std::memcpy(path + 6 + len, "/exe", 5);
                benchmark::DoNotOptimize(readlink(path, target, sizeof target));
            }
        }
        close(dir);
    }
}
BENCHMARK(BM_floor_getdents_readlink)->Arg(0)->Arg(1000)->UseRealTime();

} // namespace
